// The buffer cache of an archive engine: chunk buffers and compression scratch space are taken
// from it and given back, so that streaming a file reuses a few buffers instead of allocating per
// chunk. CCoCFSCacheAllocator hands out buffers of exactly the size asked for; CCoCFSAutoCache
// gives one back when its scope ends. Buffers are freed only when the cache goes.
// No locks: one cache per engine, used by the engine's one thread at a time.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32/types.h"

namespace velmora::cfs {

class CCoCFSCacheAllocator {
public:
    CCoCFSCacheAllocator() = default;
    CCoCFSCacheAllocator(const CCoCFSCacheAllocator&) = delete;
    CCoCFSCacheAllocator& operator=(const CCoCFSCacheAllocator&) = delete;

    // A buffer of exactly `size` bytes, marked in use: the first listed free one of that size,
    // else a new one. Its contents are whatever its last user left. Null when there is no memory.
    BYTE* Acquire(DWORD size);
    // Marks a buffer from Acquire free again; nothing for null or an address it did not hand out.
    void Return(BYTE* buffer);
    // Buffers listed (in use or not), for tests.
    size_t Count() const { return buffers_.size(); }

private:
    struct Buffer {
        std::unique_ptr<BYTE[]> bytes;
        DWORD size = 0;
        bool inUse = false;
    };
    std::vector<Buffer> buffers_;
};

// Gives one buffer back to its cache when it goes out of scope (nothing for null).
class CCoCFSAutoCache {
public:
    CCoCFSAutoCache(CCoCFSCacheAllocator* cache, BYTE* buffer) : cache_(cache), buffer_(buffer) {}
    ~CCoCFSAutoCache() { cache_->Return(buffer_); }
    CCoCFSAutoCache(const CCoCFSAutoCache&) = delete;
    CCoCFSAutoCache& operator=(const CCoCFSAutoCache&) = delete;
    BYTE* Get() const { return buffer_; }

private:
    CCoCFSCacheAllocator* cache_;
    BYTE* buffer_;
};

}  // namespace velmora::cfs
