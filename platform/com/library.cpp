/*
 * Forwards COM library loading and freeing to LoadLibraryW and FreeLibrary, skipping null modules.
 */
#include "platform/com/library.h"

#include "platform/win32/module.h"

extern "C" {

HINSTANCE CoLoadLibrary(LPOLESTR name, BOOL /*autoFree*/) { return LoadLibraryW(name); }

void CoFreeLibrary(HINSTANCE library) {
    if (library != nullptr) FreeLibrary(library);
}

}
