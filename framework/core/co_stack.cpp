// CCoStack: the block list, the write block and the spare buffer under the stream's lock; the
// byte count is an atomic, read without it.
#include "framework/core/co_stack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/base/published.h"

namespace velmora {

// Keeps a byte stream in equal-sized pool blocks that circulate through a ring. Write fills the
// block at write_ and continues behind it; Read and PopBlock empty the front block, and
// RotateFront sends it to the back for reuse. Blocks with data therefore come first and read-empty
// ones follow, so a reader stops at the first block of length zero. Write stores nothing until
// Init or InitWith has succeeded.
CCoStack::CCoStack() { InitializeCriticalSection(&lock_); }

CCoStack::~CCoStack() { DeleteCriticalSection(&lock_); }

void CCoStack::FinalRelease() {
    // Must come before pool_ is released: ClearLocked can give the blocks back only while pool_ is
    // set.
    Clear();
    pool_.Reset();
    utility_.Reset();
}

HRESULT CCoStack::Init(DWORD blockSize, ICoPool* pool, DWORD maxBlocks) {
    return InitWith(blockSize, pool, maxBlocks, HoldPublished(&PublishedServices::utility).Get());
}

HRESULT CCoStack::InitWith(DWORD blockSize, ICoPool* pool, DWORD maxBlocks, ICoUtility* utility) {
    // Offsets and lengths within a block are uint16_t, hence the limit of 65535. At that size
    // 32768 blocks pass the product check below (2147450880 bytes) and 32769 do not.
    if (maxBlocks < 2 || blockSize < 4 || blockSize > 65535) return E_INVALIDARG;
    // Capacities and lengths are ints.
    if (static_cast<ULONGLONG>(blockSize) * maxBlocks > 0x7FFFFFFFull) return E_INVALIDARG;
    if (utility == nullptr) return E_FAIL;
    plat::com::ComPtr<ICoPool> held;
    if (pool != nullptr) {
        if (pool->GetElementSize() != blockSize) return E_INVALIDARG;
        held = plat::com::ComPtr<ICoPool>(pool);
    } else {
        ICoMisc* misc = utility->GetMisc();
        if (misc == nullptr) return E_FAIL;
        // Without a pool from the caller, the stack asks for its own, with chunks sized for 128
        // blocks: 131072 bytes for blocks of 1024.
        const HRESULT hr = misc->CreatePool(held.ReleaseAndGetAddressOf(), blockSize * 128, blockSize);
        if (FAILED(hr)) return hr;
        if (held == nullptr) return E_FAIL;
    }
    SectionLock hold(lock_);
    // Every check is behind us, so a failed call leaves an earlier set-up intact. The old blocks
    // must go back before pool_ is replaced, since they belong to the old pool.
    ClearLocked();
    utility_ = plat::com::ComPtr<ICoUtility>(utility);
    pool_ = std::move(held);
    blockSize_ = static_cast<int>(blockSize);
    maxBlocks_ = static_cast<int>(maxBlocks);
    return S_OK;
}

bool CCoStack::EnsureRoom(size_t blocks) {
    if (blocks <= ring_.size()) return true;
    try {
        // Grows to twice the size plus four, capped at maxBlocks_ unless more is asked for: with a
        // high limit an empty ring gets 4 slots, then 12. The nodes are copied in stream order, so
        // the front lands in slot 0. If the allocation throws, the old ring is still untouched.
        std::vector<CoStackNode> grown(std::max(blocks, std::min(ring_.size() * 2 + 4, static_cast<size_t>(maxBlocks_))));
        for (size_t i = 0; i < size_; ++i) grown[i] = At(i);
        ring_.swap(grown);
        head_ = 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CCoStack::Append(BYTE* buffer, uint16_t length) {
    // The caller made room.
    ++size_;
    CoStackNode& node = At(size_ - 1);
    node.buffer = buffer;
    node.offset = 0;
    node.length = length;
}

void CCoStack::RotateFront() {
    if (size_ < 2) return;
    // With unused slots in the ring, the front node is copied to the slot just past the last
    // block. In a full ring, advancing head_ alone makes the old front the last one.
    if (size_ < ring_.size()) At(size_) = ring_[head_];
    if (++head_ == ring_.size()) head_ = 0;
    // The blocks behind the front move up by one; a front write block hands its role to the
    // new front block.
    if (write_ > 0) --write_;
}

// Takes up to `wanted` bytes across blocks and lowers count_ by what it took. The caller holds
// lock_ and provides space for `wanted` bytes.
int CCoStack::TakeFront(BYTE* destination, int wanted) {
    int total = 0;
    while (wanted > 0 && size_ > 0) {
        CoStackNode& node = At(0);
        if (node.length == 0) break;
        const int n = std::min(wanted, static_cast<int>(node.length));
        std::memcpy(destination + total, node.buffer + node.offset, static_cast<size_t>(n));
        node.offset = static_cast<uint16_t>(node.offset + n);
        node.length = static_cast<uint16_t>(node.length - n);
        total += n;
        wanted -= n;
        if (node.length == 0) {
            // A drained block starts over at offset 0, so its whole size can be written again. A
            // lone block stays where it is and remains the write block.
            node.offset = 0;
            if (size_ < 2) break;
            RotateFront();
        }
    }
    count_.fetch_sub(total, std::memory_order_acq_rel);
    return total;
}

int CCoStack::Read(void* buffer, int length) {
    if (length <= 0 || buffer == nullptr || count_.load(std::memory_order_acquire) == 0) return 0;
    SectionLock hold(lock_);
    return TakeFront(static_cast<BYTE*>(buffer), length);
}

int CCoStack::Peek(void* buffer, int length) {
    if (length <= 0 || buffer == nullptr || count_.load(std::memory_order_acquire) == 0) return 0;
    SectionLock hold(lock_);
    BYTE* out = static_cast<BYTE*>(buffer);
    int total = 0;
    // Walks the blocks without rotating or changing them, so a later Read returns the same bytes.
    for (size_t i = 0; i < size_ && total < length; ++i) {
        const CoStackNode& node = At(i);
        if (node.length == 0) break;
        const int n = std::min(length - total, static_cast<int>(node.length));
        std::memcpy(out + total, node.buffer + node.offset, static_cast<size_t>(n));
        total += n;
    }
    return total;
}

int CCoStack::GetCapacity() {
    SectionLock hold(lock_);
    // Read-empty blocks count too, but the spare does not: three blocks of 1024 give 3072.
    // InitWith bounded the product, so it fits an int.
    return blockSize_ * static_cast<int>(size_);
}

HRESULT CCoStack::PopBlock(void** data, int* length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    if (data == nullptr || length == nullptr) return E_POINTER;
    if (count_.load(std::memory_order_acquire) == 0) return E_FAIL;
    SectionLock hold(lock_);
    // Another thread may have drained the stream between the test of count_ and the lock.
    if (size_ == 0 || At(0).length == 0) return E_FAIL;
    CoStackNode& front = At(0);
    BYTE* const buffer = front.buffer;
    const int offset = front.offset;
    int taken = front.length;
    count_.fetch_sub(taken, std::memory_order_acq_rel);
    // The popped block is exchanged for the spare, so no bytes are copied when it was unread. The
    // caller gets a pointer into what becomes spare_: it does not own it, and the next PopBlock
    // puts that buffer back in the list, where Write may overwrite it. Clear returns it to the
    // pool.
    front.buffer = spare_;
    front.offset = 0;
    front.length = 0;
    RotateFront();
    spare_ = buffer;
    if (offset > 0) {
        // A block read in part: its bytes go to the start of the buffer, and the bytes that
        // follow in the stream fill it up to one block.
        std::memmove(buffer, buffer + offset, static_cast<size_t>(taken));
        // With blocks of 1024 and 100 bytes already read, 924 remain and up to 100 come from the
        // next block, which then starts at offset 100.
        taken += TakeFront(buffer + taken, blockSize_ - taken);
    }
    *data = buffer;
    *length = taken;
    return S_OK;
}

int CCoStack::Write(const void* data, int length) {
    if (length <= 0 || data == nullptr) return 0;
    SectionLock hold(lock_);
    if (pool_ == nullptr) return 0;
    // First write, or the first after Clear. The spare is obtained along with the first block
    // because PopBlock needs a buffer to leave in place of the one it hands out.
    if (write_ < 0) {
        // The spare first; a spare kept from a try whose first block failed is used again.
        if (spare_ == nullptr) spare_ = static_cast<BYTE*>(pool_->Alloc());
        if (spare_ == nullptr || !EnsureRoom(1)) return 0;
        BYTE* first = static_cast<BYTE*>(pool_->Alloc());
        if (first == nullptr) return 0;
        Append(first, 0);
        write_ = 0;
    }
    const BYTE* source = static_cast<const BYTE*>(data);
    const int blockSize = blockSize_;
    int rest = length;

    CoStackNode& current = At(static_cast<size_t>(write_));
    // Bytes already read still occupy the start of the block, so free space begins after offset
    // plus length. A full block gives fits = 0 and everything goes to the blocks behind.
    const int used = current.offset + current.length;
    const int fits = std::min(rest, blockSize - used);
    std::memcpy(current.buffer + used, source, static_cast<size_t>(fits));
    current.length = static_cast<uint16_t>(current.length + fits);
    int stored = fits;
    rest -= fits;

    if (rest > 0) {
        // Rounded up to whole blocks. With blocks of 1024, 1000 used and 3000 bytes to write, 24
        // fit here and 2976 need 3 blocks; one empty block behind leaves 2 to allocate. If
        // maxBlocks_ permits fewer, only part is stored and the return value tells how much.
        const size_t needed = (static_cast<size_t>(rest) + blockSize - 1) / blockSize;
        // Read-empty blocks behind the write block are filled in place; the rest need new
        // buffers, no more than the maximum number of blocks can place.
        const size_t empties = size_ - 1 - static_cast<size_t>(write_);
        const size_t reused = std::min(needed, empties);
        const size_t room = static_cast<size_t>(maxBlocks_) - size_;
        const size_t fresh = std::min(needed - reused, room);
        BYTE** buffers = scratch_;
        // This can replace the ring's storage, so `current` must not be used from here on.
        bool ready = EnsureRoom(size_ + fresh);
        if (ready && fresh > kScratchRecords) {
            try {
                // Grown when too short and never shrunk here, so later large writes can reuse it.
                if (largeScratch_.size() < fresh) largeScratch_.resize(fresh);
                buffers = largeScratch_.data();
            } catch (const std::bad_alloc&) {
                ready = false;
            }
        }
        // Every new buffer before any byte is placed: an exhausted pool leaves no half-placed
        // block behind.
        for (size_t i = 0; ready && i < fresh; ++i) {
            buffers[i] = static_cast<BYTE*>(pool_->Alloc());
            if (buffers[i] == nullptr) {
                // Only the buffers obtained in this call go back. The write then ends with what
                // fitted in the write block, and even the reusable empty blocks stay unfilled.
                for (size_t k = 0; k < i; ++k) pool_->Free(buffers[k]);
                ready = false;
            }
        }
        if (ready) {
            for (size_t i = 0; i < reused; ++i) {
                CoStackNode& node = At(static_cast<size_t>(write_) + 1 + i);
                const int n = std::min(rest, blockSize);
                std::memcpy(node.buffer, source + stored, static_cast<size_t>(n));
                node.offset = 0;
                node.length = static_cast<uint16_t>(n);
                stored += n;
                rest -= n;
            }
            for (size_t i = 0; i < fresh; ++i) {
                const int n = std::min(rest, blockSize);
                std::memcpy(buffers[i], source + stored, static_cast<size_t>(n));
                Append(buffers[i], static_cast<uint16_t>(n));
                stored += n;
                rest -= n;
            }
            // The last block filled becomes the write block, even when it is exactly full.
            write_ += static_cast<std::ptrdiff_t>(reused + fresh);
        }
    }
    count_.fetch_add(stored, std::memory_order_acq_rel);
    return stored;
}

void CCoStack::ClearLocked() {
    if (pool_ != nullptr) {
        // Read-empty blocks are freed as well, since they hold pool buffers too. The caller must
        // hold lock_.
        for (size_t i = 0; i < size_; ++i) pool_->Free(At(i).buffer);
        if (spare_ != nullptr) pool_->Free(spare_);
    }
    spare_ = nullptr;
    size_ = 0;
    head_ = 0;
    write_ = -1;
    count_.store(0, std::memory_order_release);
}

HRESULT CCoStack::Clear() {
    SectionLock hold(lock_);
    ClearLocked();
    return S_OK;
}

HRESULT CCoStack::Reset() {
    SectionLock hold(lock_);
    for (size_t i = 0; i < size_; ++i) {
        At(i).offset = 0;
        At(i).length = 0;
    }
    // Unlike Clear, this keeps all blocks and the spare for reuse. As every block is now empty,
    // writing can restart at the front.
    write_ = size_ > 0 ? 0 : -1;
    count_.store(0, std::memory_order_release);
    return S_OK;
}

HRESULT CreateCoStack(ICoPool* pool, DWORD maxBlocks, DWORD blockSize, ICoStack** out) {
    *out = nullptr;
    CCoStack* stack = nullptr;
    if (FAILED(plat::com::CreateObject(&stack))) return E_OUTOFMEMORY;
    // The two DWORD arguments come in a different order here than in this function's own
    // parameters; swapping them would still compile.
    const HRESULT hr = stack->Init(blockSize, pool, maxBlocks);
    if (FAILED(hr)) {
        // Drops the reference from CreateObject, which on success passes to the caller through
        // *out.
        stack->Release();
        return hr;
    }
    *out = stack;
    return S_OK;
}

}  // namespace velmora
