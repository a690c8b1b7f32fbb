// Test support: a memory service over malloc that counts the blocks it hands out and gives
// back, and refuses blocks on demand. Thread-safe. It lives on the test's stack: references
// are counted but never delete it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "framework/core/chunk_allocator.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/com_ptr.h"

namespace velmora::testing {

class CountingMemory final : public ICoMemory {
public:
    ~CountingMemory() { FreeLeftovers(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        std::lock_guard<std::mutex> hold(mutex_);
        return --refs_;
    }

    void* STDMETHODCALLTYPE Alloc(UINT size) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++asked_;
        if (refuseAfter_ == 0) return nullptr;
        if (refuseAfter_ > 0) --refuseAfter_;
        void* block = nullptr;
        if (nextPlace_ < places_.size()) {
            block = arena_ + places_[nextPlace_++];
            placed_.insert(block);
        } else {
            block = std::malloc(size == 0 ? 1 : size);
        }
        if (block != nullptr) {
            live_.insert(block);
            ++allocations_;
        }
        return block;
    }
    void STDMETHODCALLTYPE Free(void* block) override {
        if (block == nullptr) return;
        std::lock_guard<std::mutex> hold(mutex_);
        // A block this service did not hand out, or one given back twice, is a fault of the
        // caller: counted, and not passed to free.
        if (live_.erase(block) == 0) {
            ++strayFrees_;
            return;
        }
        if (placed_.erase(block) == 0) std::free(block);
    }
    void STDMETHODCALLTYPE Copy(void* destination, const void* source, UINT length) override {
        std::memcpy(destination, source, length);
    }
    FLOAT STDMETHODCALLTYPE Available() override { return 0; }
    FLOAT STDMETHODCALLTYPE Total() override { return 0; }
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile** out, UINT) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile** out, void*, UINT) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage** out, INT, INT, INT, INT, void*) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    UINT STDMETHODCALLTYPE GetSize(void*) override { return 0; }
    void* STDMETHODCALLTYPE Realloc(void*, UINT) override { return nullptr; }

    // Hands out the next blocks at these offsets of `arena` (the test keeps it) instead of
    // allocating them, so that a test decides where chunks lie; then allocates again.
    void PlaceAt(BYTE* arena, std::vector<size_t> offsets) {
        std::lock_guard<std::mutex> hold(mutex_);
        arena_ = arena;
        places_ = std::move(offsets);
        nextPlace_ = 0;
    }
    // Hands out `count` more blocks, then refuses every request (negative: never refuses).
    void RefuseAfter(int count) {
        std::lock_guard<std::mutex> hold(mutex_);
        refuseAfter_ = count;
    }
    // Blocks handed out and not given back.
    size_t Live() {
        std::lock_guard<std::mutex> hold(mutex_);
        return live_.size();
    }
    // Blocks handed out in all.
    size_t Allocations() {
        std::lock_guard<std::mutex> hold(mutex_);
        return allocations_;
    }
    // Requests, refused ones included.
    size_t Asked() {
        std::lock_guard<std::mutex> hold(mutex_);
        return asked_;
    }
    size_t StrayFrees() {
        std::lock_guard<std::mutex> hold(mutex_);
        return strayFrees_;
    }
    ULONG Refs() {
        std::lock_guard<std::mutex> hold(mutex_);
        return refs_;
    }

private:
    // Whatever the test leaves behind is given back, so that a failed check leaks nothing.
    void FreeLeftovers() {
        for (void* block : live_)
            if (placed_.count(block) == 0) std::free(block);
    }

    std::mutex mutex_;
    std::set<void*> live_;
    std::set<void*> placed_;  // blocks of the arena among live_
    BYTE* arena_ = nullptr;
    std::vector<size_t> places_;
    size_t nextPlace_ = 0;
    size_t allocations_ = 0;
    size_t asked_ = 0;
    size_t strayFrees_ = 0;
    int refuseAfter_ = -1;
    ULONG refs_ = 0;
};

// A pool or a list made as the factory does, with its chunks from `memory`; S_OK expected.
template <class D>
plat::com::ComPtr<D> MakeChunkedOn(void (D::*setSize)(UINT), UINT size, UINT chunkRequest, CountingMemory& memory) {
    D* made = nullptr;
    EXPECT_EQ(MakeChunked(setSize, size, [&](D* object) { return object->InitWith(chunkRequest, &memory); }, &made),
              S_OK);
    plat::com::ComPtr<D> held;
    held.Attach(made);
    return held;
}

}  // namespace velmora::testing
