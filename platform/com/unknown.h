// IUnknown: the root of every interface. QueryInterface hands out one new reference on success
// and stores null with E_NOINTERFACE otherwise; AddRef and Release return the new count, which
// is for diagnostics only. Interfaces have no virtual destructor: an object is destroyed by its
// own Release.
#pragma once

#include "platform/com/guid.h"
#include "platform/win32/errors.h"

// {00000000-0000-0000-C000-000000000046}
VELMORA_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00000001-0000-0000-C000-000000000046}
VELMORA_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
// {00000002-0000-0000-C000-000000000046}
VELMORA_GUID(IID_IMalloc, 0x00000002, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// Creates objects of one class. CreateInstance with a non-null outer asks for aggregation: the
// new object then delegates its IUnknown to the outer and only IID_IUnknown may be asked for.
// LockServer(TRUE/FALSE) keeps the serving module loaded without a live object.
struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// The task allocator. GetSize returns the exact size asked for at Alloc or Realloc, and -1 for
// a null pointer; DidAlloc answers 1 for its own blocks, 0 otherwise, -1 when it cannot tell.
struct IMalloc : IUnknown {
    virtual void* STDMETHODCALLTYPE Alloc(SIZE_T cb) = 0;
    virtual void* STDMETHODCALLTYPE Realloc(void* pv, SIZE_T cb) = 0;
    virtual void STDMETHODCALLTYPE Free(void* pv) = 0;
    virtual SIZE_T STDMETHODCALLTYPE GetSize(void* pv) = 0;
    virtual int STDMETHODCALLTYPE DidAlloc(void* pv) = 0;
    virtual void STDMETHODCALLTYPE HeapMinimize() = 0;
};
typedef IMalloc* LPMALLOC;

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
