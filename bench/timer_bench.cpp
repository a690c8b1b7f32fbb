// The timers' GetTime, which sits on a game's frame path, beside a direct monotonic clock read
// with the same division (the reference), on the real clock.
#include <benchmark/benchmark.h>
#include <time.h>

#include "framework/core/utility.h"
#include "platform/com/com_ptr.h"

namespace {

using plat::com::ComPtr;

// Reference: clock_gettime(CLOCK_MONOTONIC) turned into 100-ns counts and divided by the
// frequency, as a timer's GetTime does.
void BM_ReferenceMonotonicSeconds(benchmark::State& state) {
    const long long start = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
    }();
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const long long now = ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
        benchmark::DoNotOptimize(static_cast<double>(now - start) / 1e7);
    }
}
BENCHMARK(BM_ReferenceMonotonicSeconds);

ComPtr<ICoUtility> MakeUtility() {
    ComPtr<ICoUtility> utility;
    if (FAILED(velmora::CCoUtility::Create(utility.ReleaseAndGetAddressOf()))) return {};
    static_cast<velmora::CCoUtility*>(utility.Get())->Init();
    return utility;
}

void BM_CpuTimerGetTime(benchmark::State& state) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ICoTimer* timer = utility->GetTimer();
    for (auto _ : state) benchmark::DoNotOptimize(timer->GetTime());
}
BENCHMARK(BM_CpuTimerGetTime);

// A clock timer on the performance-counter clock (no sound device).
void BM_ClockTimerGetTime(benchmark::State& state) {
    ComPtr<ICoUtility> utility = MakeUtility();
    ComPtr<ICoTimer> timer;
    if (FAILED(utility->GetMisc()->CreateClockTimer(timer.ReleaseAndGetAddressOf()))) {
        state.SkipWithError("no clock timer");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(timer->GetTime());
}
BENCHMARK(BM_ClockTimerGetTime);

}  // namespace
