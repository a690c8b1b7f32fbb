// Error info: a description of the last failure that a thread's COM calls report beside the
// HRESULT. Each thread holds at most one error object; SetErrorInfo stores it and GetErrorInfo
// takes it out. The slot of one thread is invisible to every other thread and gives its object
// back when the thread ends. Error objects themselves are thread-safe to reference count; their
// texts are set by one thread before they are handed on.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/win32/types.h"

// {1CF2B120-547D-101B-8E65-08002B2BD119}
VELMORA_GUID(IID_IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);
// {22F03340-547D-101B-8E65-08002B2BD119}
VELMORA_GUID(IID_ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// Reads an error object. Each text getter stores a new BSTR in *out (the caller frees it; null
// when the text was never set) and answers S_OK; a null out gives E_INVALIDARG.
struct IErrorInfo : IUnknown {
    // The interface id of the interface that reported the error (GUID_NULL when not set).
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* out) = 0;
    // The name of the component that reported the error.
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* out) = 0;
    // What went wrong, for people.
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) = 0;
    // The help file and the topic in it.
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* out) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* out) = 0;
};

// Fills an error object. Each setter copies its text (null clears it) and answers S_OK, or
// E_OUTOFMEMORY with the old value kept.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD helpContext) = 0;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

extern "C" {

// A new, empty error object in *out (one reference); it also answers IID_IErrorInfo. S_OK;
// E_INVALIDARG for a null out; E_OUTOFMEMORY with *out null.
PLAT_API HRESULT CreateErrorInfo(ICreateErrorInfo** out);

// Makes `info` (which gets a reference of its own; null clears) the calling thread's error
// object, giving back the one held before. `reserved` must be 0, else E_INVALIDARG.
PLAT_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);

// Hands the calling thread's error object to the caller (its reference moves into *out) and
// clears the thread's slot: S_OK. S_FALSE with *out null when the thread holds none.
// E_INVALIDARG for a non-zero `reserved` or a null out.
PLAT_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

}
