// The framework's memory service: blocks of the COM task allocator, a tuned memory copy,
// physical-memory figures, memory files and in-memory images over caller pixels. Every method
// may be called from any thread; the objects it makes are for one thread at a time.
#pragma once

#include "framework/include/velmora/base.h"
#include "framework/include/velmora/file.h"
#include "framework/include/velmora/image.h"

// {993B81B4-A9A5-409D-89BA-20D74D301AD9}
VELMORA_GUID(IID_ICoMemory, 0x993B81B4, 0xA9A5, 0x409D, 0x89, 0xBA, 0x20, 0xD7, 0x4D, 0x30, 0x1A, 0xD9);

struct ICoMemory : IUnknown {
    // A block of `size` bytes from the task allocator (CoTaskMemAlloc), or null. Give it back
    // with Free.
    virtual void* STDMETHODCALLTYPE Alloc(UINT size) = 0;

    // The physical memory available now, in megabytes with fractions; 0.0 when the system cannot
    // tell.
    virtual FLOAT STDMETHODCALLTYPE Available() = 0;

    // Copies `length` bytes from `source` to `destination`; the ranges must not overlap.
    virtual void STDMETHODCALLTYPE Copy(void* destination, const void* source, UINT length) = 0;

    // Stores in *out (null first) a new memory file of `size` bytes whose contents start on a
    // 16-byte boundary and are not cleared; it grows as it is written past its end. Its time is
    // the creation time in seconds since 1970. E_OUTOFMEMORY when the buffer cannot be had.
    virtual HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile** out, UINT size) = 0;

    // Stores in *out a memory file over the caller's `size` bytes at `buffer`: it never grows
    // and never frees them, so every operation that would need more than `size` bytes fails with
    // E_FAIL. The caller keeps the buffer alive while the file lives. Its time is 0. A null
    // buffer gives the same as CreateMemFile.
    virtual HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile** out, void* buffer, UINT size) = 0;

    // Gives back a block from Alloc or Realloc (CoTaskMemFree); null is ignored.
    virtual void STDMETHODCALLTYPE Free(void* block) = 0;

    // Stores in *out (null first) a one-frame image over the caller's pixels: `pitch` bytes from
    // row to row as given, a negative `height` for rows stored bottom-up, a format chosen from
    // `bitsPerPixel` (8, 16, 24 or 32; other depths give GUID_NULL). The image never frees the
    // pixels; the caller keeps them alive while the image lives.
    virtual HRESULT STDMETHODCALLTYPE CreateImage(ICoImage** out, INT width, INT height, INT pitch,
                                                  INT bitsPerPixel, void* bits) = 0;

    // The size of a block from Alloc or Realloc as asked for, 0 when the allocator cannot tell.
    virtual UINT STDMETHODCALLTYPE GetSize(void* block) = 0;

    // Resizes a block as CoTaskMemRealloc does: the (possibly moved) block, or null on failure,
    // in which case the old block stays valid.
    virtual void* STDMETHODCALLTYPE Realloc(void* block, UINT size) = 0;

    // The total physical memory in megabytes with fractions; 0.0 when the system cannot tell.
    virtual FLOAT STDMETHODCALLTYPE Total() = 0;
};
