// The framework's containers, made by the object factory (ICoMisc::CreatePool, CreateList,
// CreateStack): pools of fixed-size elements carved from large chunks, doubly linked lists that
// any number of iterators walk at once, and first-in first-out byte streams kept in recycled
// blocks. Every method may be called from any thread; each object serialises its changes with
// one lock of its own. Elements and payloads handed out are the caller's to guard.
#pragma once

#include "framework/include/velmora/base.h"

// {D38BB880-F96F-40A4-A81A-74AA8B0E8C4F}
VELMORA_GUID(IID_ICoPool, 0xD38BB880, 0xF96F, 0x40A4, 0xA8, 0x1A, 0x74, 0xAA, 0x8B, 0x0E, 0x8C, 0x4F);
// {715E956D-9D97-4A40-B2E0-2AFCB5154292}
VELMORA_GUID(IID_ICoList, 0x715E956D, 0x9D97, 0x4A40, 0xB2, 0xE0, 0x2A, 0xFC, 0xB5, 0x15, 0x42, 0x92);
// {D4D1547E-4CDB-419F-9027-C0ECB5D8254E}
VELMORA_GUID(IID_ICoStack, 0xD4D1547E, 0x4CDB, 0x419F, 0x90, 0x27, 0xC0, 0xEC, 0xB5, 0xD8, 0x25, 0x4E);

// A list's element handle: the element's address (its payload starts 8 bytes after it).
typedef void* CoListElement;
// A list's iterator handle: the address of the list's record of the iterator.
typedef void* CoListIterator;

// Fixed-size elements (a multiple of 16 bytes, 16-aligned) from chunks of the memory service.
// Chunks are kept until Purge or the pool's release.
struct ICoPool : IUnknown {
    // A free element from the first chunk (in creation order) that has one, adding a chunk when
    // none has. Null when no chunk can be had. The content is undefined.
    virtual void* STDMETHODCALLTYPE Alloc() = 0;

    // Gives an element back. E_INVALIDARG for null; E_FAIL, changing nothing, for an address that
    // is not an element of this pool handed out now (not an element start, given back already,
    // another pool's, or an element from before a Purge).
    virtual HRESULT STDMETHODCALLTYPE Free(void* element) = 0;

    // The number of chunks.
    virtual UINT STDMETHODCALLTYPE GetChunkCount() = 0;

    // The chunk size in bytes (a whole number of elements).
    virtual UINT STDMETHODCALLTYPE GetChunkSize() = 0;

    // The number of elements handed out now.
    virtual UINT STDMETHODCALLTYPE GetCount() = 0;

    // The element size in bytes.
    virtual UINT STDMETHODCALLTYPE GetElementSize() = 0;

    // Gives every chunk back; elements still handed out become invalid. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Purge() = 0;
};

// A doubly linked list of fixed-size payloads. An iterator walks it while others change it: an
// iterator that has run past the end returns to the first element when an element is inserted
// or removed, and one standing on a removed element moves to its successor.
struct ICoList : IUnknown {
    // A new iterator standing on the first element (past the end for an empty list); null when
    // its record cannot be made.
    virtual CoListIterator STDMETHODCALLTYPE CreateIterator() = 0;

    // Frees an iterator. E_HANDLE for null or a handle this list did not make or freed already.
    virtual HRESULT STDMETHODCALLTYPE DestroyIterator(CoListIterator iterator) = 0;

    // The number of chunks.
    virtual UINT STDMETHODCALLTYPE GetChunkCount() = 0;

    // The chunk size in bytes (a whole number of elements).
    virtual UINT STDMETHODCALLTYPE GetChunkSize() = 0;

    // The number of elements in the list.
    virtual UINT STDMETHODCALLTYPE GetCount() = 0;

    // The element stride in bytes: 8 bytes of links and the payload, rounded up to 16.
    virtual UINT STDMETHODCALLTYPE GetElementSize() = 0;

    // Appends an element and copies `size` bytes of `data` to its payload (nothing is copied for
    // null data). Null, changing nothing, when no chunk can be had or `size` is larger than the
    // payload (stride - 8).
    virtual CoListElement STDMETHODCALLTYPE Insert(const void* data, UINT size) = 0;

    // Stores the payload of the iterator's element in *payload (null first) and moves the
    // iterator on: S_OK; past the end E_FAIL. E_HANDLE for an unknown iterator.
    virtual HRESULT STDMETHODCALLTYPE Next(CoListIterator iterator, void** payload) = 0;

    // Gives every chunk back and empties the list: S_OK; E_FAIL, changing nothing, while any
    // iterator exists.
    virtual HRESULT STDMETHODCALLTYPE Purge() = 0;

    // Unlinks an element and gives it back. E_INVALIDARG for null; E_FAIL, changing nothing, for
    // a handle that is not an element in this list now.
    virtual HRESULT STDMETHODCALLTYPE Remove(CoListElement element) = 0;

    // Puts the iterator on the first element. E_HANDLE for an unknown iterator.
    virtual HRESULT STDMETHODCALLTYPE Reset(CoListIterator iterator) = 0;
};

// A first-in first-out byte stream in blocks of a pool. Read-empty blocks are kept behind the
// data and filled again, so a stream in steady use allocates nothing.
struct ICoStack : IUnknown {
    // Gives every block's buffer and the spare buffer back and empties the stream. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Clear() = 0;

    // Moves up to `length` bytes from the front into `buffer`; the number moved. 0 for a length
    // of 0 or less, a null buffer or an empty stream.
    virtual int STDMETHODCALLTYPE Read(void* buffer, int length) = 0;

    // Block size × the number of blocks held.
    virtual int STDMETHODCALLTYPE GetCapacity() = 0;

    // The number of bytes stored.
    virtual int STDMETHODCALLTYPE GetLength() = 0;

    // The block size in bytes.
    virtual int STDMETHODCALLTYPE GetBlockSize() = 0;

    // As Read, leaving the bytes in the stream.
    virtual int STDMETHODCALLTYPE Peek(void* buffer, int length) = 0;

    // Hands out the front block's bytes without copying them: *data and *length describe up to
    // one block of consecutive stream bytes, which leave the stream. The bytes stay valid until
    // the next PopBlock, Clear or the stream's release. E_FAIL for an empty stream; E_POINTER
    // (nothing taken) for a null out-pointer.
    virtual HRESULT STDMETHODCALLTYPE PopBlock(void** data, int* length) = 0;

    // Appends up to `length` bytes; the number stored (less when the pool is exhausted or the
    // maximum number of blocks is reached; never part of a block's worth that was not placed).
    virtual int STDMETHODCALLTYPE Write(const void* data, int length) = 0;

    // Marks every block empty and keeps it. S_OK.
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
};
