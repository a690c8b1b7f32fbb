// The timers' GetTime, which sits on a game's frame path, and the sound clock's read, beside a
// direct monotonic clock read with the same division (the reference), on the real clock; and the
// clock thread's wake-up (a framework thread's timed wait) beside a timerfd read on a plain
// thread.
#include <benchmark/benchmark.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "framework/core/co_thread.h"
#include "framework/core/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/clock.h"
#include "platform/win32/waitable.h"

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

// --- The framework clock on the sound device, and the clock thread's wake-up -------------------

long long MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// GetClockCounter with the DirectSound stand-in switched on: one position read under the clock's
// lock per call (the reference is BM_ReferenceMonotonicSeconds above).
void BM_SoundClockCounter(benchmark::State& state) {
    plat::SetBuiltinModuleEnabled("dsound.dll", true);
    {
        ComPtr<ICoUtility> utility = MakeUtility();
        ICoInfo* info = utility->GetInfo();
        if (!static_cast<velmora::CCoInfo*>(info)->Clock().OnSound()) {
            state.SkipWithError("the sound clock did not start");
        } else {
            for (auto _ : state) benchmark::DoNotOptimize(info->GetClockCounter());
        }
    }
    plat::ResetBuiltinModules();
}
BENCHMARK(BM_SoundClockCounter);

// Lateness of 2000 wake-ups in microseconds: median and 99th percentile as counters.
void Report(benchmark::State& state, std::vector<double>& late) {
    std::sort(late.begin(), late.end());
    state.counters["median_late_us"] = late[late.size() / 2];
    state.counters["p99_late_us"] = late[late.size() * 99 / 100];
}

constexpr int kWakeUps = 2000;

// Ours: a framework thread woken by the time-out of its wake-event wait, 1 ms each time, as the
// clock thread waits (at a shorter period); lateness past each wait's deadline.
void BM_ThreadWaitWakeLateness(benchmark::State& state) {
    for (auto _ : state) {
        ComPtr<ICoThread> thread;
        if (FAILED(velmora::CreateCoThread(thread.ReleaseAndGetAddressOf()))) {
            state.SkipWithError("no thread");
            return;
        }
        std::vector<double> late;
        late.reserve(kWakeUps);
        const HRESULT hr = velmora::StartThread(
            thread.Get(), nullptr, &late,
            [](void* context, ICoThread* self, void*) -> DWORD {
                auto* out = static_cast<std::vector<double>*>(context);
                self->SetPriority(15);
                for (int i = 0; i < kWakeUps; ++i) {
                    const long long before = MonotonicNs();
                    if (FAILED(self->Wait(nullptr, 1))) break;
                    out->push_back(static_cast<double>(MonotonicNs() - before - 1000000) / 1000.0);
                }
                return 0;
            },
            false, 0);
        if (FAILED(hr)) {
            state.SkipWithError("the thread did not start");
            return;
        }
        WaitForSingleObject(thread->GetHandle(), INFINITE);
        thread.Reset();
        if (late.size() != static_cast<size_t>(kWakeUps)) {
            state.SkipWithError("a wait failed");
            return;
        }
        Report(state, late);
    }
}
BENCHMARK(BM_ThreadWaitWakeLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reference: a timerfd on CLOCK_MONOTONIC with a 1 ms period, read in a loop on a plain thread;
// lateness past each expiry.
void BM_ReferenceTimerfdWakeLateness(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> late;
        late.reserve(kWakeUps);
        bool ok = true;
        std::thread reader([&] {
            const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
            if (fd < 0) {
                ok = false;
                return;
            }
            itimerspec spec{};
            spec.it_value.tv_nsec = 1000000;
            spec.it_interval.tv_nsec = 1000000;
            const long long start = MonotonicNs();
            timerfd_settime(fd, 0, &spec, nullptr);
            unsigned long long expiries = 0;
            while (late.size() < static_cast<size_t>(kWakeUps)) {
                uint64_t count = 0;
                if (read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
                    ok = false;
                    break;
                }
                expiries += count;
                const long long due = start + static_cast<long long>(expiries) * 1000000;
                late.push_back(static_cast<double>(MonotonicNs() - due) / 1000.0);
            }
            close(fd);
        });
        reader.join();
        if (!ok) {
            state.SkipWithError("timerfd failed");
            return;
        }
        Report(state, late);
    }
}
BENCHMARK(BM_ReferenceTimerfdWakeLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
