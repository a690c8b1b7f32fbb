// The memory bounds of untrusted scripts: the resident ceiling stops scripts whose memory grows
// outside the collected heap (typed arrays, long strings), also when the watchdog's sampling
// runs on the manual clock; the system stays usable afterwards.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "framework/script/script_test_support.h"
#include "platform/win32/clock.h"
#include "platform/win32/settings.h"
#include "platform/win32/wait_testing.h"

namespace velmora::script {
namespace {

unsigned long long ResidentMb() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%llu %llu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) >> 20;
}

class ScriptLimits : public testing::ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        limitMb_ = ResidentMb() + 256;
        plat::SetSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS", "0");
        plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", std::to_string(limitMb_));
    }
    void TearDown() override {
        plat::ClockSetManual(false);
        plat::ClearSettingOverride("VELMORA_SCRIPT_TIMEOUT_MS");
        plat::ClearSettingOverride("VELMORA_SCRIPT_MEMORY_MB");
        ScriptFixture::TearDown();
    }
    // Runs `text`, which must be stopped for memory, and checks the one line and that the
    // system goes on.
    void ExpectMemoryStop(const std::string& text) {
        EXPECT_EQ(Eval(text, "grow.js"), E_FAIL) << text;
        const std::string line = TakeLog();
        EXPECT_EQ(line.rfind("Script: grow.js(", 0), 0u) << line;
        EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        // What the script kept is still resident: lift the ceiling while it lets go of it.
        plat::SetSettingOverride("VELMORA_SCRIPT_MEMORY_MB", "0");
        Check("keep = null; var after = 1;");
        system_->Host()->Collect();
    }
    unsigned long long limitMb_ = 0;
};

TEST_F(ScriptLimits, TypedArraysFilledPastTheCeilingAreStopped) {
    ExpectMemoryStop("var keep = []; for (;;) { var a = new Float64Array(1 << 22); a.fill(1.5); keep.push(a); }");
}

TEST_F(ScriptLimits, LongStringsEndInOutOfMemory) {
    // String characters live outside the collected heap: the ceiling ends them. charCodeAt makes
    // each string flat, so its characters are really there.
    ExpectMemoryStop("var keep = []; for (;;) { var s = 'x'.repeat(1 << 20) + keep.length; s.charCodeAt(7); "
                     "keep.push(s); }");
}

TEST_F(ScriptLimits, TheCeilingIsSampledOnTheManualClock) {
    plat::ClockSetManual(true);
    std::atomic<bool> done{false};
    // Each sampling wait of the watchdog is ended by advancing the clock past it.
    std::thread advance([&] {
        while (!done.load()) {
            if (plat::PendingTimedWaits() > 0) plat::ClockAdvance(plat::kClockTicksPerSecond / 50);
            sched_yield();
        }
    });
    ExpectMemoryStop("var keep = []; for (;;) { var a = new Array(1 << 20); a.fill(1.5); keep.push(a); }");
    done = true;
    advance.join();
}

}  // namespace
}  // namespace velmora::script
