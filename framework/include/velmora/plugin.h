// The plug-in library contract: what a shared library offers so that the framework can register
// it and create its classes. The framework makes these calls under one lock, one at a time, and
// may unload the library between them whenever its DllCanUnloadNow answers S_OK.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/clsid.h"

struct IVelmora;  // the framework object, framework/include/velmora/velmora.h

// {7DBF3F7F-F174-44C0-8BAB-46BE65E55FDF}
VELMORA_GUID(IID_ICoRegister, 0x7DBF3F7F, 0xF174, 0x44C0, 0x8B, 0xAB, 0x46, 0xBE, 0x65, 0xE5, 0x5F, 0xDF);
// {24B4B7C1-A3B1-4456-8246-F7EBD6FB280B}
VELMORA_GUID(IID_ICoPluginSite, 0x24B4B7C1, 0xA3B1, 0x4456, 0x82, 0x46, 0xF7, 0xEB, 0xD6, 0xFB, 0x28, 0x0B);
// {A731D63C-EBC5-43F1-BB14-587FA841EC94}
VELMORA_GUID(IID_ICoPluginInit, 0xA731D63C, 0xEBC5, 0x43F1, 0xBB, 0x14, 0x58, 0x7F, 0xA8, 0x41, 0xEC, 0x94);

// Plug-in kinds. A class that a library lists under one of these interface ids is a codec: it
// is created as soon as its library registers and handed to the framework's image, media or
// music codec host. The codec interfaces themselves are declared with the codec hosts
// (framework/include/velmora/codec.h).
// {E980BC79-53D3-43E1-83AC-A07105ADF02D}
VELMORA_GUID(IID_ICoImagePlugin, 0xE980BC79, 0x53D3, 0x43E1, 0x83, 0xAC, 0xA0, 0x71, 0x05, 0xAD, 0xF0, 0x2D);
// {614324F4-C4CE-49CE-9F5D-D5DABA2BD4D5}
VELMORA_GUID(IID_ICoMediaPlugin, 0x614324F4, 0xC4CE, 0x49CE, 0x9F, 0x5D, 0xD5, 0xDA, 0xBA, 0x2B, 0xD4, 0xD5);
// {B08AA72E-BFDC-4B6B-A434-F95FB65F0EEC}
VELMORA_GUID(IID_ICoMusicPlugin, 0xB08AA72E, 0xBFDC, 0x4B6B, 0xA4, 0x34, 0xF9, 0x5F, 0xB6, 0x5F, 0x0E, 0xEC);

// The description a registration object gives of its library. The strings belong to the
// plug-in; the framework copies them while the library is loaded. Any of them may be null.
struct CoPluginInfo {
    const WCHAR* description;
    const WCHAR* product;
    const WCHAR* copyright;  // the rights notice
    const WCHAR* company;
    const WCHAR* version;
    const WCHAR* author;
};

// One registered module as the framework reports it: the six strings of its CoPluginInfo (the
// framework's own copies, valid as long as the framework object lives) and its module id.
struct CoModuleInfo {
    const WCHAR* description;
    const WCHAR* product;
    const WCHAR* copyright;
    const WCHAR* company;
    const WCHAR* version;
    const WCHAR* author;
    GUID moduleId;
};

// The registration object of a plug-in library. A plug-in library exports DllGetClassObject and
// DllCanUnloadNow (base.h); the framework takes the factory for CLSID_CoRegister from it, makes
// this object (no outer object), asks it for the library's description, module id and classes,
// and releases it before it frees the library again. Each listed class is then made through the
// library's factory for its class id and asked for its listed interface.
struct ICoRegister : IUnknown {
    // Stores the class id of the index-th class the library serves and the interface id that
    // class is created for. The framework asks for index 0, 1, 2, ... and stops at the first
    // failure, so a library with no classes fails index 0 (and is then not registered).
    virtual HRESULT STDMETHODCALLTYPE GetClass(CLSID* classId, IID* interfaceId, int index) = 0;

    // The module id of the library. The GUID must stay readable while the library is loaded.
    virtual const GUID* STDMETHODCALLTYPE GetId() = 0;

    // Fills *out with the library's description strings. A failure leaves the library
    // unregistered.
    virtual HRESULT STDMETHODCALLTYPE GetInfo(CoPluginInfo* out) = 0;
};

// Optional face of a plug-in object: the framework calls Attach once, right after it has made
// the object and before Initialize.
struct ICoPluginSite : IUnknown {
    // Hands the object the framework object that created it. No reference comes with the
    // pointer: an object that keeps it takes its own. The result is ignored.
    virtual HRESULT STDMETHODCALLTYPE Attach(IVelmora* framework) = 0;
};

// Optional face of a plug-in object: initialisation once the object is made and attached.
struct ICoPluginInit : IUnknown {
    // A failure makes the creation fail: the framework releases the object and returns the
    // failure to its caller.
    virtual HRESULT STDMETHODCALLTYPE Initialize() = 0;
};
