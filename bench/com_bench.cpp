// BSTR and task-memory costs beside the standard library doing the same job: a BSTR made and
// freed against a std::u16string made and destroyed, a task block against plain malloc/free,
// and an object's AddRef/Release pair against a std::shared_ptr copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/com/task_memory.h"

namespace {

// Builds the source text ahead of the timed loops, so both string benchmarks copy from the same
// kind of buffer.
std::u16string Text(size_t length) { return std::u16string(length, u'x'); }

void BM_SysAllocStringLen(benchmark::State& state) {
    const std::u16string text = Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The length counts UTF-16 units, not bytes: 64 means 128 bytes of text.
        BSTR s = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        benchmark::DoNotOptimize(s);
        SysFreeString(s);
    }
}
BENCHMARK(BM_SysAllocStringLen)->Arg(8)->Arg(64)->Arg(1024);

void BM_Reference_U16String(benchmark::State& state) {
    const std::u16string text = Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Built from pointer and length like the BSTR, and destroyed at the end of each pass,
        // which stands for SysFreeString. Depending on the library, the shortest text may fit
        // inside the string object without an allocation.
        std::u16string s(text.data(), text.size());
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_Reference_U16String)->Arg(8)->Arg(64)->Arg(1024);

// Allocation and release are timed as a pair; the block's contents are never touched, here or in
// the malloc reference.
void BM_CoTaskMemAlloc(benchmark::State& state) {
    const auto size = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state) {
        void* p = CoTaskMemAlloc(size);
        benchmark::DoNotOptimize(p);
        CoTaskMemFree(p);
    }
}
BENCHMARK(BM_CoTaskMemAlloc)->Arg(16)->Arg(256)->Arg(65536);

void BM_Reference_Malloc(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_Reference_Malloc)->Arg(16)->Arg(256)->Arg(65536);

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// Adds no methods to IUnknown, so Thing has nothing but its reference counting to measure.
struct IThing : IUnknown {};
VELMORA_GUID(IID_IThing, 0x2F6C1E0A, 0x52B4, 0x4F7D, 0x9E, 0x31, 0x0C, 0x7A, 0x64, 0xD2, 0x18, 0x95);
class Thing final : public plat::com::Object<Thing, plat::com::Entry<IThing, IID_IThing>> {};

void BM_AddRefRelease(benchmark::State& state) {
    Thing* thing = nullptr;
    plat::com::CreateObject(&thing);
    for (auto _ : state) {
        // The creation reference is held throughout, so Release here never drops the last one and
        // destruction stays out of the timing.
        thing->AddRef();
        benchmark::DoNotOptimize(thing->Release());
    }
    // Gives back the reference from CreateObject.
    thing->Release();
}
BENCHMARK(BM_AddRefRelease);

void BM_Reference_SharedPtrCopy(benchmark::State& state) {
    auto shared = std::make_shared<int>(1);
    for (auto _ : state) {
        // The copy raises the count from 1 to 2 and its end of scope lowers it again, matching one
        // AddRef/Release pair.
        std::shared_ptr<int> copy = shared;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_Reference_SharedPtrCopy);

}  // namespace
