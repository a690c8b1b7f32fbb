// Creation of objects by class id. The only in-process servers a process of the system reaches
// this way are the built-in stand-in modules (builtin_modules.h): each that serves classes has a
// "DllGetClassObject" export, asked in the module table's order. A module switched off serves
// nothing, so its classes are not registered. Thread-safe.
#pragma once

#include "platform/com/unknown.h"

// Server contexts a caller accepts. Only in-process servers exist.
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID iid, void** out);

extern "C" {

// Makes one object of class `clsid` (inside `outer` when it is given) and stores its `iid` face
// in *out with one reference. *out is null first and on every failure. E_POINTER for a null
// out; REGDB_E_CLASSNOTREG when `context` does not accept in-process servers or no switched-on
// built-in module serves the class; otherwise the answer of the class factory's CreateInstance.
PLAT_API HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out);

}
