// ICoFSInfo: the header values and the tags of an open archive, answered by the archive storage
// next to its ICoStorage. Texts and the identifier returned point into the archive object and
// stay valid until that tag is removed or replaced, or the storage is destroyed. Every change is
// kept in memory and written by the archive's next Commit; a read-only archive refuses all of
// them with E_ACCESSDENIED. One thread at a time, like the storage.
#pragma once

#include "framework/include/velmora/base.h"

// {85E1DE5F-6A08-4EBF-BE9A-6EDB80B90EE9}
VELMORA_GUID(IID_ICoFSInfo, 0x85E1DE5F, 0x6A08, 0x4EBF, 0xBE, 0x9A, 0x6E, 0xDB, 0x80, 0xB9, 0x0E, 0xE9);

struct ICoFSInfo : IUnknown {
    // The value of the tag "AUTHOR", null when there is none.
    virtual const WCHAR* STDMETHODCALLTYPE GetAuthor() = 0;
    // The chunk size of the archive's files (65520).
    virtual DWORD STDMETHODCALLTYPE GetChunkSize() = 0;
    // The size of the header area (512).
    virtual DWORD STDMETHODCALLTYPE GetHeaderSize() = 0;
    // The value of the tag "COPYRIGHT", null when there is none.
    virtual const WCHAR* STDMETHODCALLTYPE GetCopyright() = 0;
    // The allocation block size the archive was created with (512 for saved, 16 for compact).
    virtual DWORD STDMETHODCALLTYPE GetBlockSize() = 0;
    // The value of the tag "PRODUCT", null when there is none.
    virtual const WCHAR* STDMETHODCALLTYPE GetProduct() = 0;
    // The allocation unit (16).
    virtual DWORD STDMETHODCALLTYPE GetUnitSize() = 0;
    // The 16-byte identifier of the archive.
    virtual const BYTE* STDMETHODCALLTYPE GetId() = 0;
    // Set the tags "AUTHOR", "COPYRIGHT" and "PRODUCT" (see SetTag).
    virtual HRESULT STDMETHODCALLTYPE SetAuthor(const WCHAR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetCopyright(const WCHAR* text) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetProduct(const WCHAR* text) = 0;
    // Copies 16 bytes into the identifier. S_OK; E_POINTER for null.
    virtual HRESULT STDMETHODCALLTYPE SetId(const BYTE* id) = 0;
    // Value and name of the tag at `index` of the list (in the order the tags were set); null past
    // the end.
    virtual const WCHAR* STDMETHODCALLTYPE GetTagValue(DWORD index) = 0;
    virtual const WCHAR* STDMETHODCALLTYPE GetTagName(DWORD index) = 0;
    // The value of the tag `name` (the case of A to Z ignored), null when there is none.
    virtual const WCHAR* STDMETHODCALLTYPE GetTag(const WCHAR* name) = 0;
    // Removes the tag `name`; E_FAIL when there is none.
    virtual HRESULT STDMETHODCALLTYPE RemoveTag(const WCHAR* name) = 0;
    // Sets a tag: a tag of that name goes and the new one is appended to the list. E_INVALIDARG
    // for a name or value over 255 characters; E_OUTOFMEMORY (nothing changes) when the tags would
    // not fit the archive's tag area; E_POINTER for null.
    virtual HRESULT STDMETHODCALLTYPE SetTag(const WCHAR* name, const WCHAR* value) = 0;
};
