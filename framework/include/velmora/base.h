// What every framework header and every plug-in library builds on: HRESULTs and their tests,
// GUIDs with IUnknown, IClassFactory and IMalloc, the export macro for a library's C entry
// points and the entry points that every plug-in library offers. Declarations only, no state.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win32/errors.h"

// Marks a C entry point of a library as exported (visible to dlsym). The framework library and
// plug-in libraries are built with hidden visibility, so only names marked this way are found:
//     VELMORA_EXPORT HRESULT DllCanUnloadNow() { ... }
#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

// Every plug-in library exports these two by name; the framework looks them up when it loads
// the library and calls nothing else in it directly.

// Hands out the class factory (or another interface of it) of the class `clsid`: sets *out to
// null first, then stores one reference on success. CLASS_E_CLASSNOTAVAILABLE for a class the
// library does not serve; E_POINTER for a null out.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);

// S_OK when no object of the library and no LockServer call holds it, so it may be unloaded;
// S_FALSE otherwise.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE DllCanUnloadNow();

// The two entry points as looked up by name.
typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID iid, void** out);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();
