#include "framework/core/timers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/core/module.h"
#include "framework/core/utility.h"
#include "framework/include/velmora/clsid.h"
#include "platform/com/com_ptr.h"
#include "platform/com/factory.h"
#include "platform/win32/clock.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

constexpr LONGLONG kSecond = 10000000;  // counts of the 10 MHz counter

// Every test runs on the manual clock, and leaves it.
class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        plat::ClockSetManual(true);
        plat::ClockSetCounter(1000 * kSecond);
        ASSERT_EQ(CCoUtility::Create(utility_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(static_cast<CCoUtility*>(utility_.Get())->Init(), S_OK);
    }
    void TearDown() override {
        utility_.Reset();
        plat::ClockSetManual(false);
    }
    static void Advance(double seconds) { plat::ClockAdvance(static_cast<LONGLONG>(std::llround(seconds * kSecond))); }

    // The three kinds: the utility's timer, a clock timer, and a child of a clock timer.
    struct Kind {
        const char* name;
        ComPtr<ICoTimer> timer;
    };
    std::vector<Kind> AllKinds() {
        std::vector<Kind> kinds;
        kinds.push_back({"cpu", ComPtr<ICoTimer>(utility_->GetTimer())});
        ComPtr<ICoTimer> clock;
        EXPECT_EQ(utility_->GetMisc()->CreateClockTimer(clock.ReleaseAndGetAddressOf()), S_OK);
        ComPtr<ICoTimer> child;
        EXPECT_EQ(clock->CreateSubTimer(child.ReleaseAndGetAddressOf()), S_OK);
        kinds.push_back({"clock", clock});
        kinds.push_back({"child", child});
        for (Kind& k : kinds) k.timer->Reset();
        return kinds;
    }
    // Runs `body` on each kind of timer, reset first.
    template <class Body>
    void ForEachKind(Body body) {
        for (Kind& k : AllKinds()) {
            SCOPED_TRACE(k.name);
            k.timer->Reset();
            body(std::string(k.name), k.timer.Get());
        }
    }
    // Resets `t` and brings its time to `time`; a negative time by a reset while paused.
    static void SetTime(ICoTimer* t, double time) {
        t->Reset();
        if (time >= 0) {
            Advance(time);
        } else {
            t->Pause();
            Advance(-time);
            t->Reset();
        }
    }
    ComPtr<ICoUtility> utility_;
};

TEST_F(Timers, PauseResumeAndResetWhilePaused) {
    ForEachKind([&]([[maybe_unused]] const std::string& kind, ICoTimer* t) {
        Advance(1.0);
        EXPECT_DOUBLE_EQ(t->GetTime(), 1.0);
        t->Pause();
        Advance(2.0);
        t->Pause();  // a second pause keeps the first mark
        Advance(0.5);
        EXPECT_DOUBLE_EQ(t->GetTime(), 1.0);
        t->Resume();
        EXPECT_DOUBLE_EQ(t->GetTime(), 1.0);
        Advance(0.25);
        EXPECT_DOUBLE_EQ(t->GetTime(), 1.25);
        t->Resume();  // running: nothing
        EXPECT_DOUBLE_EQ(t->GetTime(), 1.25);

        // Reset d = 0.75 s after a pause: -d until resumed, then on from -d.
        t->Pause();
        Advance(0.75);
        t->Reset();
        EXPECT_DOUBLE_EQ(t->GetTime(), -0.75);
        Advance(1.0);
        EXPECT_DOUBLE_EQ(t->GetTime(), -0.75);
        t->Resume();
        Advance(0.5);
        EXPECT_DOUBLE_EQ(t->GetTime(), -0.25);
    });
}

TEST_F(Timers, RelativeTimeStartsAtTheFirstCallAfterReset) {
    ForEachKind([&]([[maybe_unused]] const std::string& kind, ICoTimer* t) {
        // At time 0 exactly: the base is taken all the same.
        EXPECT_EQ(t->GetRelativeTime(), 0.0);
        Advance(1.0);
        EXPECT_DOUBLE_EQ(t->GetRelativeTime(), 1.0);
        Advance(2.0);
        t->Reset();
        Advance(0.5);
        EXPECT_EQ(t->GetRelativeTime(), 0.0);
        Advance(1.0);
        EXPECT_DOUBLE_EQ(t->GetRelativeTime(), 1.0);
    });
}

TEST_F(Timers, FrameIndexAndCycleTime) {
    ComPtr<ICoTimer> t(utility_->GetTimer());
    struct Index {
        double time;
        FLOAT rate;
        INT count;
        INT expected;
    };
    const Index indices[] = {
        {1.0, 30, 10, 0}, {1.02, 30, 10, 1}, {-0.4, 30, 10, -1},  // truncation, the dividend's sign
        {1.0, 30, 0, 0},  {1.0, 30, -1, 0},  {1.0, 1e30f, 10, 0},  // out of range
        {2.0, 30, 7, 4},  // 60.5 truncates to 60
    };
    for (const Index& c : indices) {
        SetTime(t.Get(), c.time);
        EXPECT_EQ(t->GetFrameIndex(c.rate, c.count), c.expected) << c.time << " " << c.rate << " " << c.count;
        t->Resume();
    }
    struct Cycle {
        double time;
        double period;
        double expected;
    };
    const Cycle cycles[] = {
        {1.2, 0.5, 0.2},  {-1.2, 0.5, -0.2}, {1.2, 0.0, 0.0},  {1.2, std::nan(""), 0.0},
        {1.2, 1e300, 1.2}, {1.2, -0.5, 0.2},
    };
    for (const Cycle& c : cycles) {
        SetTime(t.Get(), c.time);
        EXPECT_NEAR(t->GetCycleTime(c.period), c.expected, 1e-9) << c.time << " " << c.period;
        t->Resume();
    }
}

TEST_F(Timers, FrameRateCountsCallsPerSecondOrSecondsPerCall) {
    ForEachKind([&]([[maybe_unused]] const std::string& kind, ICoTimer* t) {
        FLOAT rate = 0;
        // 60 calls a manual second; the 60th lands on the second.
        for (int i = 1; i <= 60; ++i) {
            plat::ClockAdvance(kSecond / 60 + (i == 60 ? kSecond % 60 : 0));
            rate = t->GetFrameRate(1.0f);
            if (i < 60) {
                EXPECT_EQ(rate, 0.0f) << i;
            }
        }
        if (kind == "child") {
            EXPECT_NEAR(rate, 1.0 / 60, 1e-6);
        } else {
            // frequency / whole counts per call
            EXPECT_FLOAT_EQ(rate, static_cast<FLOAT>(1e7 / (kSecond / 60)));
        }
        // Paused: the stored value, nothing counted.
        t->Pause();
        plat::ClockAdvance(5 * kSecond);
        EXPECT_EQ(t->GetFrameRate(1.0f), rate);
        t->Resume();
    });
}

TEST_F(Timers, FrameRateWithoutTimePassingMeasuresNothing) {
    ForEachKind([&]([[maybe_unused]] const std::string& kind, ICoTimer* t) {
        // The clock stands still: interval 0 is reached at once, but there is nothing to divide.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(t->GetFrameRate(0.0f), 0.0f);
        // More calls than counts: one count for 5 calls.
        plat::ClockAdvance(1);
        const FLOAT rate = t->GetFrameRate(0.0f);
        if (kind == "child") {
            EXPECT_NEAR(rate, 1e-7 / 6, 1e-12);
        } else {
            EXPECT_FLOAT_EQ(rate, 6 * 1e7f);
        }
    });
}

TEST_F(Timers, ChildrenReadTheirParentAndKeepItAlive) {
    ComPtr<ICoTimer> clock;
    ASSERT_EQ(utility_->GetMisc()->CreateClockTimer(clock.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoTimer> child, grandchild;
    ASSERT_EQ(clock->CreateSubTimer(child.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(child->CreateSubTimer(grandchild.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(child->CreateSubTimer(nullptr), E_POINTER);
    EXPECT_EQ(clock->CreateSubTimer(nullptr), E_POINTER);
    EXPECT_EQ(utility_->GetTimer()->CreateSubTimer(nullptr), E_POINTER);

    Advance(2.0);
    EXPECT_DOUBLE_EQ(grandchild->GetTime(), 2.0);
    EXPECT_DOUBLE_EQ(grandchild->GetAbsoluteTime(), clock->GetAbsoluteTime());
    // A child's absolute time is its parent's; pausing the parent does not stop it.
    clock->Pause();
    Advance(1.0);
    EXPECT_DOUBLE_EQ(child->GetTime(), 3.0);

    // The parents and the utility released first: the chain still reads the clock.
    clock.Reset();
    child.Reset();
    utility_.Reset();
    Advance(1.0);
    EXPECT_DOUBLE_EQ(grandchild->GetTime(), 4.0);
}

TEST_F(Timers, TimersFromTheClassMapHaveNoSourceAndReadZero) {
    for (const GUID* clsid : {&CLSID_CoTimer, &CLSID_CoCrossTimer}) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(DllGetClassObject(*clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
                  S_OK);
        // Alone: refused.
        IUnknown* alone = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoTimer, reinterpret_cast<void**>(&alone)), E_FAIL);
        EXPECT_EQ(alone, nullptr);
        // Inside an outer object (the utility stands in for one): a timer without a source.
        ComPtr<IUnknown> inner;
        ASSERT_EQ(factory->CreateInstance(utility_.Get(), IID_IUnknown, reinterpret_cast<void**>(inner.ReleaseAndGetAddressOf())),
                  S_OK);
        ComPtr<ICoTimer> timer;
        ASSERT_EQ(inner->QueryInterface(IID_ICoTimer, reinterpret_cast<void**>(timer.ReleaseAndGetAddressOf())), S_OK);
        timer->Reset();
        Advance(1.0);
        EXPECT_EQ(timer->GetTime(), 0.0);
        EXPECT_EQ(timer->GetAbsoluteTime(), 0.0);
        EXPECT_EQ(timer->GetRelativeTime(), 0.0);
        EXPECT_EQ(timer->GetFrameRate(0.0f), 0.0f);
        EXPECT_EQ(timer->GetFrameIndex(30, 10), 0);
        EXPECT_EQ(timer->GetCycleTime(0.5), 0.0);
        timer->Pause();
        timer->Resume();
        EXPECT_EQ(timer->GetTime(), 0.0);
        timer.Reset();
    }
}

TEST_F(Timers, ClockTimerFollowsTheCounterWithoutASoundDevice) {
    ComPtr<ICoTimer> clock;
    ASSERT_EQ(utility_->GetMisc()->CreateClockTimer(clock.ReleaseAndGetAddressOf()), S_OK);
    plat::ClockAdvance(12345);
    EXPECT_DOUBLE_EQ(clock->GetTime(), 12345 / 1e7);
    EXPECT_EQ(utility_->GetInfo()->GetClockCounter(), static_cast<ULONGLONG>(1000 * kSecond + 12345));
}

}  // namespace
}  // namespace velmora
