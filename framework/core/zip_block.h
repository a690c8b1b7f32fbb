// CCoZIP (ICoZIP), the utility's compressed blocks: zlib streams in self-describing blocks from
// the framework memory service, or between the caller's buffers. It lives as a member of its
// owner (the utility) and has no identity of its own. It holds one reference on the memory
// service its blocks come from, bound once while the owner is set up, before the helper is
// handed out; after that every method may be called from any thread, on different blocks at
// once.
#pragma once

#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/zip.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

class CCoZIP final : public plat::com::SubObject<ICoZIP> {
public:
    explicit CCoZIP(IUnknown* owner) : SubObject(owner) {}

    // Binds the memory service blocks are allocated from and freed to: takes a reference on
    // `memory` and drops the one it replaces (null just drops it). Blocks made before a change
    // must be freed before it, through the service that made them.
    void BindMemory(ICoMemory* memory);

    // The bound memory service (no reference added), or null.
    ICoMemory* Memory() const { return memory_.Get(); }

    // The size of the first allocation of Compress for `length` bytes: enough for zlib's worst
    // case after the 16-byte header, rounded down to a multiple of 4. More than 32 bits for
    // lengths close to 4 GB, which Compress then refuses.
    static ULONGLONG FirstAllocation(UINT length);

    // ICoZIP (see framework/include/velmora/zip.h). Without a bound memory service Compress
    // answers E_OUTOFMEMORY and FreeBlock leaves the block alone. Where the memory service can
    // tell a block's size, an allocation too small for the header counts as no block (E_HANDLE,
    // length and size 0) and Decompress refuses a packed length that runs past the allocation;
    // a block it cannot size (memory the caller laid out itself) is trusted as it stands.
    HRESULT STDMETHODCALLTYPE Compress(CoZipBlock** out, const void* source, UINT length) override;
    HRESULT STDMETHODCALLTYPE Decompress(CoZipBlock* block, void* destination) override;
    HRESULT STDMETHODCALLTYPE FreeBlock(CoZipBlock* block) override;
    UINT STDMETHODCALLTYPE GetLength(CoZipBlock* block) override;
    UINT STDMETHODCALLTYPE GetSize(CoZipBlock* block) override;
    UINT STDMETHODCALLTYPE CompressBuffer(void* destination, UINT capacity, const void* source,
                                          UINT sourceLength) override;
    UINT STDMETHODCALLTYPE DecompressBuffer(void* destination, UINT capacity, const void* source,
                                            UINT sourceLength) override;

private:
    // The size of `block`'s allocation as the memory service tells it; 0 when it cannot tell
    // (no service bound, or memory the service did not hand out).
    UINT KnownSize(CoZipBlock* block) const;
    // True when `block` is not null, holds a whole header as far as its size is known, and
    // starts with the magic.
    bool HasHeader(CoZipBlock* block) const;

    plat::com::ComPtr<ICoMemory> memory_;
};

}  // namespace velmora
