// The DirectX diagnostic stand-in "dxdiagn.dll": the diagnostic provider class, made through
// CoCreateInstance (create_instance.h) while the module is switched on (it is off by default,
// builtin_modules.cpp). It reports the level of the system's Direct3D 9 stand-in: a root
// container with one child, "DxDiag_SystemInfo", whose properties are "dwDirectXVersionMajor"
// 9 and "dwDirectXVersionMinor" 0 (VT_UI4) and "szDirectXVersionLetter" "c" (VT_BSTR). Tests
// change, retype or remove each property, or the child. Thread-safe.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/win32/types.h"

// The header version a caller states in its initialisation block.
#define DXDIAG_DX9_SDK_VERSION 111

// The provider's initialisation block. dwSize must be sizeof(DXDIAG_INIT_PARAMS) of this
// (64-bit) layout.
struct DXDIAG_INIT_PARAMS {
    DWORD dwSize;
    DWORD dwDxDiagHeaderVersion;
    BOOL bAllowWHQLChecks;
    LPVOID pReserved;
};
static_assert(sizeof(DXDIAG_INIT_PARAMS) == 24);

// Ids of this stand-in; nothing outside the process depends on their values.
// {3D0B8E52-7A16-4C95-B1F3-0E6A2C9D4871}
VELMORA_GUID(CLSID_DxDiagProvider, 0x3D0B8E52, 0x7A16, 0x4C95, 0xB1, 0xF3, 0x0E, 0x6A, 0x2C, 0x9D, 0x48, 0x71);
// {9F41C6A3-2E58-4B07-8D1C-57A0E3B96F24}
VELMORA_GUID(IID_IDxDiagProvider, 0x9F41C6A3, 0x2E58, 0x4B07, 0x8D, 0x1C, 0x57, 0xA0, 0xE3, 0xB9, 0x6F, 0x24);
// {C2E7059B-4D83-4A6E-9F20-B8163D5A7C0E}
VELMORA_GUID(IID_IDxDiagContainer, 0xC2E7059B, 0x4D83, 0x4A6E, 0x9F, 0x20, 0xB8, 0x16, 0x3D, 0x5A, 0x7C, 0x0E);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// A container of named child containers and named properties.
struct IDxDiagContainer : IUnknown {
    // The child container `name` in *out (one reference). E_POINTER for a null name or out,
    // E_INVALIDARG when there is no such child; *out null on failure.
    virtual HRESULT STDMETHODCALLTYPE GetChildContainer(LPCWSTR name, IDxDiagContainer** out) = 0;
    // Copies the property `name` into *value, which must hold a VARIANT made by VariantInit (it
    // is cleared first). E_POINTER for a null name or value, E_INVALIDARG when there is no such
    // property (*value then VT_EMPTY).
    virtual HRESULT STDMETHODCALLTYPE GetProp(LPCWSTR name, VARIANT* value) = 0;
};

// The provider: initialised once, then it hands out its root container.
struct IDxDiagProvider : IUnknown {
    // E_POINTER for a null block; E_INVALIDARG for a block whose dwSize is not
    // sizeof(DXDIAG_INIT_PARAMS) or whose header version is not DXDIAG_DX9_SDK_VERSION.
    virtual HRESULT STDMETHODCALLTYPE Initialize(DXDIAG_INIT_PARAMS* params) = 0;
    // The root container (one reference). E_POINTER for a null out; CO_E_NOTINITIALIZED before
    // a successful Initialize; *out null on failure.
    virtual HRESULT STDMETHODCALLTYPE GetRootContainer(IDxDiagContainer** out) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace plat {

// The module's class-object entry, what its "DllGetClassObject" export answers: the provider's
// class factory for CLSID_DxDiagProvider (asked for IID_IClassFactory or IID_IUnknown), else
// CLASS_E_CLASSNOTAVAILABLE. E_POINTER for a null out.
PLAT_API HRESULT STDMETHODCALLTYPE DxDiagGetClassObject(REFCLSID clsid, REFIID iid, void** out);

// Test switches. The containers made afterwards see the change.
// Sets the system-information property `name` to a copy of `value`, or removes it (null).
// False when the copy fails.
PLAT_API bool DxDiagSetProperty(const WCHAR* name, const VARIANT* value);
// Whether the root has its "DxDiag_SystemInfo" child.
PLAT_API void DxDiagSetSystemInfoPresent(bool present);
// Puts back the default child and properties.
PLAT_API void DxDiagResetProperties();
// How many providers and containers live now.
PLAT_API int DxDiagLiveObjects();

}  // namespace plat
