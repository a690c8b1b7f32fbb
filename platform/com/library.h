// Loading of in-process servers (plug-in libraries) the COM way, over the module loader of
// platform/win32/module.h: the same names, the same load counting. Thread-safe.
#pragma once

#include "platform/win32/types.h"

extern "C" {

// Loads the library `name` as LoadLibraryW does and returns its module, or null (with the last
// error of LoadLibraryW) when it cannot be loaded. `autoFree` is accepted and has no effect:
// nothing frees libraries behind the caller's back, so each load is taken back with
// CoFreeLibrary.
PLAT_API HINSTANCE CoLoadLibrary(LPOLESTR name, BOOL autoFree);

// Takes back one load of a library loaded with CoLoadLibrary, as FreeLibrary does. A null or
// unknown module changes nothing.
PLAT_API void CoFreeLibrary(HINSTANCE library);

}
