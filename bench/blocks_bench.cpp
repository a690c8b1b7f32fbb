// The hardware blocks against the cabinet-link calls they make, in the same run:
// - one engine Process that runs the 13 hardware blocks of "Quandel" with every input active
//   (getters, coin calls, SetOutputs and SendAxes to a pseudo-terminal whose far end is drained);
// - the reference: the same CMotion calls made directly in a loop on the same link.
// The link is alive (one frame received), so SetOutputs writes as SendAxes does.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/engine/engine_control.h"
#include "platform/win32/clock.h"
#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "player/cabinet/motion.h"
#include "player/cabinet/plugin.h"
#include "tools/cabsim/wire.h"

namespace {

const char* const kHardwareBlocks[] = {
    "UserBB Reader",         "UserBB Coins",          "UserBB Coins Gun",  "UserBB Internal Coins",
    "UserBB Internal Coins Dec A", "UserBB Internal Coins Dec B", "UserBB Gun Error", "UserBB Gun Status",
    "UserBB Gun Vibrate",    "UserBB Stereo",         "UserBB HardWare Plat Control",
    "UserBB HardWare Axis Distance", "UserBB HardWare Wheel"};
constexpr int kBlockCount = 13;

// A live link on a pty with a thread that reads away whatever the link writes.
class LiveLink {
public:
    LiveLink() {
        plat::SetSettingOverride("VELMORA_COM1", pty_.path());
        CreateMotionLink();
        ok_ = pty_.ok() && g_Motion->Start();
        cabsim::InputFrame f = cabsim::EncodeInput(cabsim::InputState{});
        pty_.Send(f.data(), f.size());
        while (ok_ && !g_Motion->LinkAlive()) std::this_thread::yield();
        drain_ = std::thread([this] {
            unsigned char buffer[4096];
            while (!stop_.load()) {
                struct pollfd p = {pty_.master(), POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && read(pty_.master(), buffer, sizeof buffer) <= 0) break;
            }
        });
    }
    ~LiveLink() {
        stop_.store(true);
        drain_.join();
        DestroyMotionLink();
        plat::ClearSettingOverride("VELMORA_COM1");
    }
    bool ok() const { return ok_; }

private:
    plat::testing::Pty pty_;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread drain_;
};

void ReportPerBlock(benchmark::State& state) {
    state.counters["per_block"] =
        benchmark::Counter(kBlockCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ProcessThirteenHardwareBlocks(benchmark::State& state) {
    EngineTestBench bench({PlatformPluginRegisterBehaviors});
    plat::ClockSetManual(false);  // the link starts on the real clock
    LiveLink link;
    if (!link.ok()) {
        state.SkipWithError("no pseudo-terminal link");
        return;
    }
    std::vector<EngineBehavior*> blocks;
    for (const char* name : kHardwareBlocks)
        for (EngineDeclaration* d : EngineControlDeclarations(bench.Context()))
            if (d->name == name) blocks.push_back(bench.CreateBehavior(d->guid, CKCID_3DENTITY));
    for (EngineBehavior* b : blocks)
        if (!b) {
            state.SkipWithError("a block could not be placed");
            return;
        }
    for (auto _ : state) {
        for (EngineBehavior* b : blocks)
            for (int i = 0; i < BehaviorGetInputCount(b); ++i) bench.Activate(b, i);
        bench.Process();
    }
    ReportPerBlock(state);
}
BENCHMARK(BM_ProcessThirteenHardwareBlocks);

void BM_ReferenceDirectLinkCalls(benchmark::State& state) {
    LiveLink link;
    if (!link.ok()) {
        state.SkipWithError("no pseudo-terminal link");
        return;
    }
    CMotion* m = g_Motion;
    BYTE aux[32];
    int v[8];
    for (auto _ : state) {
        m->GetAuxiliary(aux, 32);
        benchmark::DoNotOptimize(m->TakeCoin());
        benchmark::DoNotOptimize(m->TakeCoinA());
        benchmark::DoNotOptimize(m->TakeCoinB());
        benchmark::DoNotOptimize(m->GetCoinsA());
        benchmark::DoNotOptimize(m->GetCoinsB());
        m->DecCoinsA(0);
        m->DecCoinsB(0);
        m->GetGunError(&v[0]);
        m->GetGunAButtons(&v[0]);
        m->GetGunAX(&v[1]);
        m->GetGunAY(&v[2]);
        m->GetGunBButtons(&v[3]);
        m->GetGunBX(&v[4]);
        m->GetGunBY(&v[5]);
        m->SetOutputs(0xFF);
        m->Set3DMode(1);
        m->Set3DMode(0);
        m->SendAxes(0, 0, 0, 0);
        m->GetAxisRange(v);
        m->GetWheel(&v[0], &v[1]);
        benchmark::DoNotOptimize(aux);
        benchmark::DoNotOptimize(v);
    }
    ReportPerBlock(state);
}
BENCHMARK(BM_ReferenceDirectLinkCalls);

}  // namespace
