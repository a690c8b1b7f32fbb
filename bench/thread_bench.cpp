// Thread objects against the standard library. References: std::binary_semaphore for a ping-pong
// between two threads (the thread object's events and waits do the same hand-off through the
// platform's wait layer), and std::thread for starting a thread and joining it (the thread object
// starts on release-joins).
#include <benchmark/benchmark.h>

#include <semaphore>
#include <thread>

#include "framework/core/co_thread.h"
#include "platform/win32/clock.h"

namespace {

struct PingPong {
    HANDLE ping = nullptr;
    HANDLE pong = nullptr;
};

// The partner: waits for ping, answers pong, until a wait fails at the release.
DWORD Partner(void* context, ICoThread* thread, void*) {
    auto* p = static_cast<PingPong*>(context);
    while (thread->Wait(p->ping, INFINITE) == S_OK) thread->SetEvent(p->pong);
    return 0;
}

// One round trip through a thread object's events: set ping, wait for pong.
void BM_CoThreadEventPingPong(benchmark::State& state) {
    ICoThread* thread = nullptr;
    if (FAILED(velmora::CreateCoThread(&thread))) {
        state.SkipWithError("no thread object");
        return;
    }
    PingPong p{thread->CreateEvent(false, false), thread->CreateEvent(false, false)};
    if (FAILED(velmora::StartThread(thread, nullptr, &p, Partner, false, 0))) {
        state.SkipWithError("thread not started");
        thread->Release();
        return;
    }
    for (auto _ : state) {
        thread->SetEvent(p.ping);
        thread->Wait(p.pong, INFINITE);
    }
    thread->Release();  // the partner's wait fails, it returns and is joined
}
BENCHMARK(BM_CoThreadEventPingPong)->UseRealTime();

void BM_Reference_BinarySemaphorePingPong(benchmark::State& state) {
    std::binary_semaphore ping{0}, pong{0};
    bool stop = false;
    std::thread partner([&] {
        for (;;) {
            ping.acquire();
            if (stop) break;
            pong.release();
        }
    });
    for (auto _ : state) {
        ping.release();
        pong.acquire();
    }
    stop = true;
    ping.release();
    partner.join();
}
BENCHMARK(BM_Reference_BinarySemaphorePingPong)->UseRealTime();

DWORD ReturnAtOnce(void*, ICoThread*, void*) { return 0; }

// Make a thread object, start a routine that returns at once, release (joins the thread).
void BM_CoThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        ICoThread* thread = nullptr;
        if (FAILED(velmora::CreateCoThread(&thread))) {
            state.SkipWithError("no thread object");
            return;
        }
        velmora::StartThread(thread, nullptr, nullptr, ReturnAtOnce, false, 0);
        thread->Release();
    }
}
BENCHMARK(BM_CoThreadStartJoin)->UseRealTime();

void BM_Reference_StdThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] { benchmark::ClobberMemory(); });
        t.join();
    }
}
BENCHMARK(BM_Reference_StdThreadStartJoin)->UseRealTime();

}  // namespace
