// The framework object: the one object a host program creates from the framework library (with
// VelmoraCreate) and the owner of every service in it. It creates plug-in objects by class id or
// interface id, lists the registered plug-in modules and registers plug-in files; QueryInterface
// on it hands out the services. Every method may be called from any thread.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/plugin.h"

// {413669B4-1483-406E-9F0D-9A0BADDFF182}
VELMORA_GUID(IID_IVelmora, 0x413669B4, 0x1483, 0x406E, 0x9F, 0x0D, 0x9A, 0x0B, 0xAD, 0xDF, 0xF1, 0x82);
// {7FDCAAB2-784C-4B17-943A-D7622697740B}
VELMORA_GUID(IID_IVelmoraSink, 0x7FDCAAB2, 0x784C, 0x4B17, 0x94, 0x3A, 0xD7, 0x62, 0x26, 0x97, 0x74, 0x0B);

// The framework's version, 3.2.0.2: the major version in the top byte, the minor in the next.
inline constexpr UINT VELMORA_VERSION = 0x03020002;

// The framework object's primary face. QueryInterface also answers IVelmoraSink and the
// interface of each built-in service (memory, file system, options, log, utility, script system
// and the three codec hosts); a service comes back as the service object's own interface, with
// a reference on the service, so asking it for IVelmora fails. A service that does not exist
// gives E_NOINTERFACE.
//
// Plug-in classes are looked up in the registered modules in registration order, and inside a
// module in its class map's order: ascending by interface id, where GUIDs compare as four
// little-endian 32-bit words from the last to the first, and among classes of one interface id
// the one listed last comes first.
struct IVelmora : IUnknown {
    // Creates an object of the first registered class with class id `clsid` that can be made
    // and stores in *out the interface the class was registered for (one reference for the
    // caller; cast it to that interface). Frees unused plug-in libraries first. Stores null and
    // returns E_NOINTERFACE when no class has that id, or the last failure when none could be
    // made.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, IUnknown** out) = 0;

    // The same for the classes registered for interface id `iid`: tries them in order until one
    // is made and stores that interface in *out.
    virtual HRESULT STDMETHODCALLTYPE CreateInterface(REFIID iid, void** out) = 0;

    // Stores in *out the interface id of the index-th class (class map order) of the first
    // registered module whose module id is *moduleId. E_NOINTERFACE for a null or unknown module
    // id and for an index past the end. Class ids are never reported.
    virtual HRESULT STDMETHODCALLTYPE GetClassEntry(const GUID* moduleId, UINT index, IID* out) = 0;

    // Copies the record of the index-th registered module (registration order) into *out.
    // E_NOINTERFACE when index is at or past the number of modules.
    virtual HRESULT STDMETHODCALLTYPE GetModuleInfo(CoModuleInfo* out, UINT index) = 0;

    // The home directory: the directory of the framework library's own file, ending with a path
    // separator. The string belongs to the framework object.
    virtual const WCHAR* STDMETHODCALLTYPE GetStartupPath() = 0;

    // VELMORA_VERSION.
    virtual UINT STDMETHODCALLTYPE GetVersion() = 0;

    // Frees every loaded plug-in library whose DllCanUnloadNow answers S_OK; the next creation of
    // one of its classes loads it again. Always S_OK.
    virtual HRESULT STDMETHODCALLTYPE FreeUnusedModules() = 0;

    // Registers every file that matches `pattern` (a path whose last component may hold the
    // wildcards * and ?) as a plug-in module; directories and names beginning with '.' are
    // skipped, and files that are no plug-in library leave no entry. S_OK when at least one
    // module was registered, E_NOINTERFACE when none was, E_INVALIDARG when the pattern's
    // directory cannot be formed. Registering a file twice makes two entries.
    virtual HRESULT STDMETHODCALLTYPE RegisterPlugins(const WCHAR* pattern) = 0;
};

// A second face of the framework object with no defined use.
struct IVelmoraSink : IUnknown {
    // Does nothing and returns S_OK.
    virtual HRESULT STDMETHODCALLTYPE Notify(DWORD value) = 0;
};

// The framework library's creation export. Sets *out to null, creates and starts the framework
// object and on success stores it in *out with one reference for the caller. E_POINTER for a null
// out, E_OUTOFMEMORY when the object cannot be made, otherwise the failure of its start-up (the
// half-built object is then torn down). Releasing the last reference stops the framework's
// own threads and releases every service.
VELMORA_EXPORT HRESULT STDMETHODCALLTYPE VelmoraCreate(IVelmora** out);

// VelmoraCreate as looked up by name in a loaded framework library.
typedef HRESULT(STDMETHODCALLTYPE* LPFNVELMORACREATE)(IVelmora** out);
