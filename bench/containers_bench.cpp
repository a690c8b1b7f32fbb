// Pools, lists and block streams beside plain references in the same run:
// - pool Alloc+Free against a free-list pool over malloc'd chunks guarded by a std::mutex per
//   call, the same pool with ICoPool's give-back check (an in-use bit per element, chunk starts
//   kept sorted), and plain malloc/free; with one chunk, 10^3 and 10^4 chunks (random
//   give-backs);
// - list Insert at the end + Remove from the front against std::list with a std::mutex per call
//   and std::deque; walking with Next against std::list walked with a lock per step, and plain
//   std::vector and std::deque walks;
// - stream Write/Read in 64 B, 4 KB and 64 KB pieces against a preallocated ring buffer with a
//   std::mutex per call and std::deque<uint8_t>; PopBlock of whole blocks against Read of the
//   same bytes. The streams report "service_allocs": memory-service allocations during the
//   timed loop (steady use must show 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "framework/core/co_list.h"
#include "framework/core/co_pool.h"
#include "framework/core/co_stack.h"
#include "framework/core/memory_service.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"

namespace {

using plat::com::ComPtr;
using velmora::CCoList;
using velmora::CCoPool;
using velmora::CCoStack;

// The framework's memory service, counting the blocks it hands out.
class CountedMemory final : public ICoMemory {
public:
    // Nothing can be measured without the real service, so a failure ends the program.
    CountedMemory() {
        if (FAILED(velmora::CCoMemory::Create(real_.ReleaseAndGetAddressOf()))) std::abort();
    }
    // Offers no interface at all, not even IUnknown; the output is cleared so that a caller
    // doesn't keep an old pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The one instance is a static, so its lifetime doesn't depend on references. AddRef and
    // Release return fixed non-zero values and keep no count, and holders may call them without
    // ever destroying the object.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void* STDMETHODCALLTYPE Alloc(UINT size) override {
        // Counts the request before passing it on, so a failed one is counted too. Relaxed order
        // is enough because no other data is published through this number.
        allocations.fetch_add(1, std::memory_order_relaxed);
        return real_->Alloc(size);
    }
    // Frees are not counted: the benchmarks only ask whether new blocks were requested.
    void STDMETHODCALLTYPE Free(void* block) override { real_->Free(block); }
    void STDMETHODCALLTYPE Copy(void* d, const void* s, UINT n) override { real_->Copy(d, s, n); }
    FLOAT STDMETHODCALLTYPE Available() override { return 0; }
    FLOAT STDMETHODCALLTYPE Total() override { return 0; }
    // The file and image makers below are refused as well, each with its output set to null.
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
    UINT STDMETHODCALLTYPE GetSize(void* block) override { return real_->GetSize(block); }
    // Passed on without touching `allocations`, so a block that grows this way doesn't show in
    // "service_allocs".
    void* STDMETHODCALLTYPE Realloc(void* block, UINT size) override { return real_->Realloc(block, size); }

    // Runs on for the whole program and is never reset; a benchmark reads it before and after its
    // loop and reports the difference.
    std::atomic<size_t> allocations{0};

private:
    ComPtr<ICoMemory> real_;
};

// Built on first use and shared by every pool and list made here. Being static, it outlives the
// pools and lists, which are locals of the benchmark functions.
CountedMemory& Memory() {
    static CountedMemory memory;
    return memory;
}

constexpr UINT kElement = 64;

// `chunkSize` is in bytes, not elements: 64 and 1024 ask for chunks of 16 elements' worth of
// memory. The element size is set before InitWith.
ComPtr<CCoPool> MakePool(UINT elementSize, UINT chunkSize) {
    CCoPool* pool = nullptr;
    if (FAILED(plat::com::CreateObject(&pool))) std::abort();
    pool->SetElementSize(elementSize);
    if (FAILED(pool->InitWith(chunkSize, &Memory()))) std::abort();
    ComPtr<CCoPool> held;
    // Takes over the creation reference without adding one, so the ComPtr's release is the last
    // one unless someone else holds the pool.
    held.Attach(pool);
    return held;
}

// The reference pool: a free list threaded through malloc'd chunks, one mutex per call.
class MutexPool {
public:
    // `elementSize` must be at least the size of a pointer, because a free element stores the link
    // to the next one in its own first bytes. No chunk is allocated until the first Alloc.
    MutexPool(size_t elementSize, size_t chunkSize) : element_(elementSize), chunk_(chunkSize) {}
    ~MutexPool() {
        // Chunks are freed whole, so elements still handed out become invalid with them.
        for (void* chunk : chunks_) std::free(chunk);
    }
    void* Alloc() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (free_ == nullptr) {
            char* chunk = static_cast<char*>(std::malloc(chunk_));
            chunks_.push_back(chunk);
            // Cuts the chunk into elements and links each in front of the last. With 64 and 1024,
            // `at` runs from 0 to 960, giving 16 elements; a tail too short for a whole element is
            // left out. The element at 960 is linked last and so handed out first.
            for (size_t at = 0; at + element_ <= chunk_; at += element_) {
                *reinterpret_cast<void**>(chunk + at) = free_;
                free_ = chunk + at;
            }
        }
        void* element = free_;
        // The link has to be read before the element leaves the pool, as the caller will write
        // over it.
        free_ = *static_cast<void**>(element);
        return element;
    }
    // The element goes to the head of the list, so the next Alloc returns it again. The address is
    // taken as given, which keeps this the cheapest locked reference.
    void Free(void* element) {
        std::lock_guard<std::mutex> hold(mutex_);
        *static_cast<void**>(element) = free_;
        free_ = element;
    }

private:
    std::mutex mutex_;
    size_t element_;
    size_t chunk_;
    // Null means that every element is handed out, and the next Alloc adds a chunk.
    void* free_ = nullptr;
    std::vector<void*> chunks_;
};

// A second reference with the same give-back check as ICoPool: one in-use bit per element, the
// chunk of a given-back address found among the chunk starts kept sorted (std::map), and an
// address that is not a handed-out element start refused. A free element carries its chunk's
// number, so a take sets its bit without a search. One mutex per call.
class CheckedMutexPool {
public:
    // The division rounds down, so chunks hold whole elements only: 1024 / 64 = 16. An element
    // must have room for a FreeElement, that is a pointer and a size_t.
    CheckedMutexPool(size_t elementSize, size_t chunkSize)
        : element_(elementSize), perChunk_(chunkSize / elementSize) {}
    ~CheckedMutexPool() {
        for (const Chunk& chunk : chunks_) std::free(chunk.data);
    }
    void* Alloc() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (free_ == nullptr) {
            char* data = static_cast<char*>(std::malloc(element_ * perChunk_));
            // The index the new chunk is about to get. Chunks are never removed, so the number
            // stays valid even when the vector moves its contents as it grows.
            const size_t number = chunks_.size();
            chunks_.push_back({data, std::vector<bool>(perChunk_, false)});
            byStart_.emplace(reinterpret_cast<std::uintptr_t>(data), number);
            // Counts down so that element 0 is pushed last and handed out first. The test comes
            // before the decrement takes effect in the body, which lets an unsigned index reach 0
            // and stop.
            for (size_t i = perChunk_; i-- > 0;) Push(data + i * element_, number);
        }
        FreeElement* element = free_;
        free_ = element->next;
        // The chunk number is still readable because the caller hasn't got the element yet. It
        // saves the map search that Free needs.
        Chunk& chunk = chunks_[element->chunk];
        // Distance from the chunk start divided by the element size gives the bit: with 64-byte
        // elements, 192 bytes in is element 3.
        chunk.used[static_cast<size_t>(reinterpret_cast<char*>(element) - chunk.data) / element_] = true;
        return element;
    }
    // Returns false and changes nothing for an address that isn't a handed-out element start; on
    // true the element is back at the head of the free list.
    bool Free(void* element) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto address = reinterpret_cast<std::uintptr_t>(element);
        // Finds the first chunk that starts after the address, so the one before it is the only
        // chunk that could contain it. If there is none before, the address lies below every chunk
        // or the pool is still empty.
        auto at = byStart_.upper_bound(address);
        if (at == byStart_.begin()) return false;
        --at;
        const std::uintptr_t offset = address - at->first;
        // Refuses addresses past the chunk's end and those inside an element. With 16 elements of
        // 64 bytes, offset 128 is element 2, offset 100 is refused, and so is offset 1024.
        if (offset >= element_ * perChunk_ || offset % element_ != 0) return false;
        Chunk& chunk = chunks_[at->second];
        const size_t index = offset / element_;
        // A clear bit means the element is already free, so giving it back twice is refused before
        // the free list is touched.
        if (!chunk.used[index]) return false;
        chunk.used[index] = false;
        Push(static_cast<char*>(element), at->second);
        return true;
    }

private:
    // Lives in the element's own memory while it is free, so the list needs no storage of its own.
    struct FreeElement {
        FreeElement* next;
        size_t chunk;
    };
    struct Chunk {
        // Freed by the pool's destructor and not by Chunk itself, since Chunk objects are moved or
        // copied when the vector grows.
        char* data;
        std::vector<bool> used;
    };
    void Push(char* element, size_t chunk) {
        // The initialiser reads the old head before the assignment replaces it, so the new element
        // links to the former first one.
        free_ = new (element) FreeElement{free_, chunk};
    }
    std::mutex mutex_;
    size_t element_;
    size_t perChunk_;
    FreeElement* free_ = nullptr;
    std::vector<Chunk> chunks_;
    // Maps a chunk's start address to its index in `chunks_`; the sorted keys make the search in
    // Free possible.
    std::map<std::uintptr_t, size_t> byStart_;
};

// --- Pools: Alloc + Free pairs --------------------------------------------------------------

// state.range(0): chunks held (1, 10^3 or 10^4); with more than one, each pair gives back a
// random held element and takes one.
constexpr UINT kPerChunk = 16;

// Runs the same load on every pool through two callables. With one chunk nothing is held, and each
// pass takes an element and gives it straight back. With more, chunks * 16 elements are taken
// first, for example 16,000 for 1000 chunks, and each pass swaps one of them.
template <class Take, class Give>
void PoolPairs(benchmark::State& state, Take take, Give give) {
    const size_t chunks = static_cast<size_t>(state.range(0));
    std::vector<void*> held;
    if (chunks > 1) {
        for (size_t i = 0; i < chunks * kPerChunk; ++i) held.push_back(take());
    }
    std::mt19937 random(7);
    // The random picks are drawn before the loop, so the generator isn't timed. The fixed seed
    // gives each pool the same sequence.
    std::vector<size_t> picks(4096);
    for (size_t& pick : picks) pick = held.empty() ? 0 : random() % held.size();
    size_t n = 0;
    for (auto _ : state) {
        if (held.empty()) {
            void* element = take();
            benchmark::DoNotOptimize(element);
            give(element);
        } else {
            // 4096 is a power of two, so the mask wraps the counter: pick 4096 is pick 0 again.
            const size_t pick = picks[n++ & 4095];
            // Giving back before taking keeps the number of elements in use from rising above the
            // initial fill. The two reference pools hand out the element just returned, as their
            // free lists are last in, first out.
            give(held[pick]);
            held[pick] = take();
        }
    }
    // Everything goes back before the caller's pool is destroyed; for plain malloc this is what
    // frees the blocks.
    for (void* element : held) give(element);
    // One item is one give and take pair, not a single call.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CoPool_AllocFree(benchmark::State& state) {
    ComPtr<CCoPool> pool = MakePool(kElement, kElement * kPerChunk);
    PoolPairs(state, [&] { return pool->Alloc(); }, [&](void* e) { pool->Free(e); });
}
BENCHMARK(BM_CoPool_AllocFree)->Arg(1)->Arg(1000)->Arg(10000);

void BM_Ref_MutexPool_AllocFree(benchmark::State& state) {
    MutexPool pool(kElement, kElement * kPerChunk);
    PoolPairs(state, [&] { return pool.Alloc(); }, [&](void* e) { pool.Free(e); });
}
BENCHMARK(BM_Ref_MutexPool_AllocFree)->Arg(1)->Arg(1000)->Arg(10000);

void BM_Ref_CheckedMutexPool_AllocFree(benchmark::State& state) {
    CheckedMutexPool pool(kElement, kElement * kPerChunk);
    PoolPairs(state, [&] { return pool.Alloc(); }, [&](void* e) {
        // A refused give-back would make the measurement meaningless, so it stops the run.
        if (!pool.Free(e)) std::abort();
    });
}
BENCHMARK(BM_Ref_CheckedMutexPool_AllocFree)->Arg(1)->Arg(1000)->Arg(10000);

// There are no chunks here; the argument only sets how many blocks stay allocated, up to 160,000.
void BM_Ref_Malloc_Free(benchmark::State& state) {
    PoolPairs(state, [] { return std::malloc(kElement); }, [](void* e) { std::free(e); });
}
BENCHMARK(BM_Ref_Malloc_Free)->Arg(1)->Arg(1000)->Arg(10000);

// --- Lists: Insert at the end + Remove from the front (1000 elements held) ------------------

constexpr size_t kQueued = 1000;
struct Payload {
    char bytes[24];
};

// Pool chunks are sized as 256 strides. The stride is set before InitWith, and the same value is
// used for both, so they can't disagree.
ComPtr<CCoList> MakeList() {
    CCoList* list = nullptr;
    if (FAILED(plat::com::CreateObject(&list))) std::abort();
    UINT stride = 0;
    // Turns the payload size into the distance between list elements.
    CCoList::StrideFor(sizeof(Payload), &stride);
    list->SetStride(stride);
    if (FAILED(list->InitWith(stride * 256, &Memory()))) std::abort();
    ComPtr<CCoList> held;
    held.Attach(list);
    return held;
}

void BM_CoList_InsertRemove(benchmark::State& state) {
    ComPtr<CCoList> list = MakeList();
    const Payload payload{};
    // Keeps the handle of each element, because Remove takes a handle and not a position.
    std::vector<CoListElement> ring(kQueued);
    for (CoListElement& handle : ring) handle = list->Insert(&payload, sizeof payload);
    size_t front = 0;
    for (auto _ : state) {
        // `front` marks the oldest handle. Its element is removed and the new one's handle takes
        // the slot, which thereby becomes the newest. The list returns to 1000 elements after each
        // pass.
        list->Remove(ring[front]);
        ring[front] = list->Insert(&payload, sizeof payload);
        // Steps to the next oldest handle, from 999 back to 0; the comparison avoids a division in
        // the timed loop.
        front = front + 1 == kQueued ? 0 : front + 1;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CoList_InsertRemove);

void BM_Ref_MutexStdList_PushPop(benchmark::State& state) {
    std::mutex mutex;
    std::list<Payload> list(kQueued);
    const Payload payload{};
    for (auto _ : state) {
        {
            // Scoped on its own so that the pop and the push each lock once, like two separate
            // calls on a shared list.
            std::lock_guard<std::mutex> hold(mutex);
            list.pop_front();
        }
        std::lock_guard<std::mutex> hold(mutex);
        list.push_back(payload);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ref_MutexStdList_PushPop);

// No lock at all: the lower bound for a queue of this payload.
void BM_Ref_StdDeque_PushPop(benchmark::State& state) {
    std::deque<Payload> queue(kQueued);
    const Payload payload{};
    for (auto _ : state) {
        queue.pop_front();
        queue.push_back(payload);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Ref_StdDeque_PushPop);

// --- Lists: walking 10^4 elements -----------------------------------------------------------

constexpr size_t kWalked = 10000;

void BM_CoList_WalkNext(benchmark::State& state) {
    ComPtr<CCoList> list = MakeList();
    Payload payload{};
    for (size_t i = 0; i < kWalked; ++i) {
        // The value is cut to one byte, so it repeats every 256 elements; it only gives the walk
        // something to add up.
        payload.bytes[0] = static_cast<char>(i);
        list->Insert(&payload, sizeof payload);
    }
    CoListIterator it = list->CreateIterator();
    for (auto _ : state) {
        // One iterator serves all passes. Without the rewind, it would still stand at the end
        // after the first pass and later walks would visit nothing.
        list->Reset(it);
        void* p = nullptr;
        int sum = 0;
        while (list->Next(it, &p) == S_OK) sum += static_cast<Payload*>(p)->bytes[0];
        benchmark::DoNotOptimize(sum);
    }
    // Destroyed while the list it belongs to is still held.
    list->DestroyIterator(it);
    // Items are elements visited, so the reported rate is per step and not per walk.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalked));
}
BENCHMARK(BM_CoList_WalkNext);

template <class C>
C Filled() {
    // Parentheses and not braces, to ask for kWalked value-initialised elements.
    C c(kWalked);
    size_t i = 0;
    for (Payload& p : c) p.bytes[0] = static_cast<char>(i++);
    return c;
}

void BM_Ref_StdList_WalkLocked(benchmark::State& state) {
    std::list<Payload> list = Filled<std::list<Payload>>();
    std::mutex mutex;
    for (auto _ : state) {
        int sum = 0;
        auto it = list.begin();
        for (;;) {
            // The lock covers the end test, the read and the step, and is dropped on each turn. A
            // walk locks 10,001 times, the last time only to find the end.
            std::lock_guard<std::mutex> hold(mutex);
            if (it == list.end()) break;
            sum += it->bytes[0];
            ++it;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalked));
}
BENCHMARK(BM_Ref_StdList_WalkLocked);

// The walk without locks, shared by the vector and the deque so that only the container differs.
template <class C>
void PlainWalk(benchmark::State& state) {
    C c = Filled<C>();
    for (auto _ : state) {
        int sum = 0;
        for (const Payload& p : c) sum += p.bytes[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalked));
}
void BM_Ref_StdVector_Walk(benchmark::State& state) { PlainWalk<std::vector<Payload>>(state); }
void BM_Ref_StdDeque_Walk(benchmark::State& state) { PlainWalk<std::deque<Payload>>(state); }
BENCHMARK(BM_Ref_StdVector_Walk);
BENCHMARK(BM_Ref_StdDeque_Walk);

// --- Streams: Write n / Read n --------------------------------------------------------------

constexpr DWORD kBlock = 4096;
// Together with the block size this limits a stream to 4 MB, which is also the capacity given to
// the reference ring.
constexpr DWORD kMaxBlocks = 1024;

ComPtr<CCoStack> MakeStack(ICoPool* pool) {
    CCoStack* stack = nullptr;
    if (FAILED(plat::com::CreateObject(&stack))) std::abort();
    // The utility is only held: any non-null one serves; the framework object gives it.
    static ComPtr<IVelmora> framework;
    // Static like the framework object, so both are made on the first call only and shared by all
    // later stacks.
    static ComPtr<ICoUtility> utility;
    if (!framework) {
        if (FAILED(VelmoraCreate(framework.ReleaseAndGetAddressOf()))) std::abort();
        if (FAILED(framework.As(IID_ICoUtility, &utility))) std::abort();
    }
    // The stack gets its blocks from the caller's pool, so that pool must be ready before this
    // call.
    if (FAILED(stack->InitWith(kBlock, pool, kMaxBlocks, utility.Get()))) std::abort();
    ComPtr<CCoStack> held;
    held.Attach(stack);
    return held;
}

void BM_CoStack_WriteRead(benchmark::State& state) {
    const int piece = static_cast<int>(state.range(0));
    // Declared before the stack, so it is destroyed after it. Each chunk has the size of 128
    // blocks, 512 KB.
    ComPtr<CCoPool> pool = MakePool(kBlock, kBlock * 128);
    ComPtr<CCoStack> stack = MakeStack(pool.Get());
    std::vector<char> in(static_cast<size_t>(piece), 'x'), out(static_cast<size_t>(piece));
    // Warm up: the blocks exist before the timed loop.
    stack->Write(in.data(), piece);
    // Empties the stream again, so every timed pass starts from the same state.
    stack->Read(out.data(), piece);
    const size_t before = Memory().allocations.load();
    for (auto _ : state) {
        stack->Write(in.data(), piece);
        benchmark::DoNotOptimize(stack->Read(out.data(), piece));
    }
    // The total for the whole loop, not per pass, so a single allocation would show as 1.
    state.counters["service_allocs"] = static_cast<double>(Memory().allocations.load() - before);
    // Each byte is counted once although it is copied in and out again.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}
BENCHMARK(BM_CoStack_WriteRead)->Arg(64)->Arg(4096)->Arg(65536);

// The reference stream: one preallocated ring buffer, memcpy, a mutex per call.
class MutexRing {
public:
    // All memory is taken here, so later calls only copy. The capacity must not be 0, because
    // positions are reduced modulo it.
    explicit MutexRing(size_t capacity) : bytes_(capacity) {}
    // Stores what fits and returns that count, which may be less than asked. The copy splits at
    // the end of the buffer: with capacity 10, start 6 and size 2, writing 5 bytes gives end 8 and
    // first 2, so two bytes go to 8 and 9 and three to 0 to 2.
    int Write(const char* data, int length) {
        std::lock_guard<std::mutex> hold(mutex_);
        const size_t n = std::min(static_cast<size_t>(length), bytes_.size() - size_);
        size_t end = (start_ + size_) % bytes_.size();
        const size_t first = std::min(n, bytes_.size() - end);
        std::memcpy(&bytes_[end], data, first);
        std::memcpy(&bytes_[0], data + first, n - first);
        size_ += n;
        return static_cast<int>(n);
    }
    // Returns at most what is stored, 0 when empty. Continuing that example, start 6 and size 7:
    // reading 7 copies four bytes from 6 to 9 and three from 0 to 2, then start becomes 13 % 10 =
    // 3 and size 0.
    int Read(char* data, int length) {
        std::lock_guard<std::mutex> hold(mutex_);
        const size_t n = std::min(static_cast<size_t>(length), size_);
        const size_t first = std::min(n, bytes_.size() - start_);
        std::memcpy(data, &bytes_[start_], first);
        std::memcpy(data + first, &bytes_[0], n - first);
        start_ = (start_ + n) % bytes_.size();
        size_ -= n;
        return static_cast<int>(n);
    }

private:
    std::mutex mutex_;
    std::vector<char> bytes_;
    // Position of the oldest byte. The write position is derived from it and `size_`, so a full
    // ring and an empty one can be told apart.
    size_t start_ = 0;
    size_t size_ = 0;
};

void BM_Ref_MutexRing_WriteRead(benchmark::State& state) {
    const int piece = static_cast<int>(state.range(0));
    // Start moves on by one piece per pass, so the copies travel through the whole 4 MB and don't
    // stay on the same few cache lines.
    MutexRing ring(static_cast<size_t>(kBlock) * kMaxBlocks);
    std::vector<char> in(static_cast<size_t>(piece), 'x'), out(static_cast<size_t>(piece));
    for (auto _ : state) {
        ring.Write(in.data(), piece);
        benchmark::DoNotOptimize(ring.Read(out.data(), piece));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}
BENCHMARK(BM_Ref_MutexRing_WriteRead)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Ref_StdDequeBytes_WriteRead(benchmark::State& state) {
    const int piece = static_cast<int>(state.range(0));
    std::deque<char> bytes;
    std::vector<char> in(static_cast<size_t>(piece), 'x'), out(static_cast<size_t>(piece));
    for (auto _ : state) {
        // The deque has no call that moves bytes out, so a read is a copy from the front followed
        // by an erase; the deque is empty again after each pass.
        bytes.insert(bytes.end(), in.begin(), in.end());
        std::copy(bytes.begin(), bytes.begin() + piece, out.begin());
        bytes.erase(bytes.begin(), bytes.begin() + piece);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * piece);
}
BENCHMARK(BM_Ref_StdDequeBytes_WriteRead)->Arg(64)->Arg(4096)->Arg(65536);

// --- Streams: 64 KB written, taken out as whole blocks or read in block-sized pieces --------

void BM_CoStack_PopBlock(benchmark::State& state) {
    ComPtr<CCoPool> pool = MakePool(kBlock, kBlock * 128);
    ComPtr<CCoStack> stack = MakeStack(pool.Get());
    std::vector<char> in(65536, 'x');
    stack->Write(in.data(), 65536);
    // The warm-up empties the stream once with Clear and once with PopBlock, so both have run
    // before the allocations are counted.
    stack->Clear();
    stack->Write(in.data(), 65536);
    while (true) {
        void* data;
        int length;
        if (stack->PopBlock(&data, &length) != S_OK) break;
    }
    const size_t before = Memory().allocations.load();
    for (auto _ : state) {
        stack->Write(in.data(), 65536);
        void* data;
        int length;
        // Adding the last byte of each block makes the loop touch the data it was handed; this
        // needs a length of at least 1.
        int64_t sum = 0;
        while (stack->PopBlock(&data, &length) == S_OK) sum += static_cast<char*>(data)[length - 1];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["service_allocs"] = static_cast<double>(Memory().allocations.load() - before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_CoStack_PopBlock);

// The counterpart of the PopBlock run: the same 64 KB leave in 16 reads of 4096 bytes, each copied
// into `out`.
void BM_CoStack_ReadBlocks(benchmark::State& state) {
    ComPtr<CCoPool> pool = MakePool(kBlock, kBlock * 128);
    ComPtr<CCoStack> stack = MakeStack(pool.Get());
    std::vector<char> in(65536, 'x'), out(kBlock);
    stack->Write(in.data(), 65536);
    // Drains the warm-up data; Read returning 0 or less ends the loop.
    while (stack->Read(out.data(), kBlock) > 0) {
    }
    const size_t before = Memory().allocations.load();
    for (auto _ : state) {
        stack->Write(in.data(), 65536);
        int64_t sum = 0;
        int n;
        while ((n = stack->Read(out.data(), kBlock)) > 0) sum += out[static_cast<size_t>(n) - 1];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["service_allocs"] = static_cast<double>(Memory().allocations.load() - before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_CoStack_ReadBlocks);

}  // namespace
