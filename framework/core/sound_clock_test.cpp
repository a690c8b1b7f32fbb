#include "framework/core/sound_clock.h"

#include <gtest/gtest.h>
#include <sched.h>

#include "framework/core/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/media/dsound.h"
#include "platform/win32/builtin_modules.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/wait_testing.h"

namespace velmora {
namespace {

using plat::com::ComPtr;

constexpr LONGLONG kSecond = plat::kClockTicksPerSecond;

// Clock ticks after which the looping buffer has played at least `bytes` bytes.
LONGLONG TicksFor(ULONGLONG bytes) {
    // Rounds up, so the position has reached `bytes` and not the byte before. At 10,000,000 ticks
    // a second one byte lasts 226.76 ticks: 227 ticks give position 1, while 226 would still give
    // 0.
    return static_cast<LONGLONG>((bytes * kSecond + SoundClock::kSoundRate - 1) / SoundClock::kSoundRate);
}

// The framework clock with the DirectSound stand-in switched on, on the manual clock. Each test
// makes its utility with MakeUtility, after setting up the failures it wants.
class SoundClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::ClockSetManual(true);
        // Must equal start_, since PlayTo measures from there. The counter may not move between
        // this line and Init, or every expected position shifts.
        plat::ClockSetCounter(500 * kSecond);
        ASSERT_TRUE(plat::SetBuiltinModuleEnabled("dsound.dll", true));
        // Both baselines are taken before a utility exists, so later checks compare against them
        // and not against zero.
        live_ = plat::DirectSoundLiveObjects();
        timedWaits_ = plat::PendingTimedWaits();
    }
    void TearDown() override {
        // The utility goes first, because its release stops the clock; only then can the object
        // count and the module lookup show that everything was let go.
        utility_.Reset();
        EXPECT_EQ(plat::DirectSoundLiveObjects(), live_) << "the clock's objects are gone";
        EXPECT_EQ(GetModuleHandleW(u"dsound.dll"), nullptr) << "the library is freed";
        plat::DirectSoundClearFailures();
        plat::ResetBuiltinModules();
        plat::ClockSetManual(false);
    }
    void MakeUtility() {
        ASSERT_EQ(CCoUtility::Create(utility_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(static_cast<CCoUtility*>(utility_.Get())->Init(), S_OK);
    }
    SoundClock& Clock() { return static_cast<CCoInfo*>(utility_->GetInfo())->Clock(); }
    // The play start is the counter when Init ran; this sets the clock to `bytes` played.
    void PlayTo(ULONGLONG bytes) { ASSERT_TRUE(plat::ClockSetCounter(start_ + TicksFor(bytes))); }
    // Spins until the clock thread waits with its time-out again.
    void UntilClockThreadWaits() { plat::testing::SpinUntilPendingTimedWaits(timedWaits_ + 1); }

    ComPtr<ICoUtility> utility_;
    int live_ = 0;
    // Timed waits already pending before the test; the clock thread's own wait is the one above
    // this number.
    int timedWaits_ = 0;
    LONGLONG start_ = 500 * kSecond;
};

TEST_F(SoundClockTest, CountIsWrapsTimesTheBufferPlusThePosition) {
    MakeUtility();
    ASSERT_TRUE(Clock().OnSound());
    EXPECT_EQ(Clock().Frequency(), 44100.0);
    // The thread has to be waiting before the clock moves, so that its first deadline is counted
    // from the play start.
    UntilClockThreadWaits();
    ICoInfo* info = utility_->GetInfo();
    EXPECT_EQ(info->GetClockCounter(), 0u) << "the buffer plays from 0";
    // 170000 is still inside the first pass of 176400 bytes, so this read sets a high last
    // position for the next one to fall below.
    PlayTo(170000);
    EXPECT_EQ(info->GetClockCounter(), 170000u);
    PlayTo(176400 + 100);
    EXPECT_EQ(info->GetClockCounter(), 176400u + 100) << "a lower position is one wrap";
    // A second read at the same position must not add a wrap.
    EXPECT_EQ(info->GetCounter(), 176400u + 100);
    EXPECT_EQ(Clock().Wraps(), 1u);
    // Two more passes, read every second.
    for (ULONGLONG bytes = 176400 + 44100; bytes <= 3 * 176400 + 5; bytes += 44100) {
        // Steps of 44100 bytes run from 220500 to 529200. The reads at 352800 and 529200 land on
        // position 0 and bring the second and third wrap, so the read after the loop finds
        // position 5 with three wraps.
        PlayTo(bytes);
        EXPECT_EQ(info->GetClockCounter(), bytes);
    }
    PlayTo(3 * 176400 + 5);
    EXPECT_EQ(info->GetClockCounter(), 3u * 176400 + 5);
    EXPECT_EQ(Clock().Wraps(), 3u);
}

TEST_F(SoundClockTest, ClockTimersCountAt44100) {
    MakeUtility();
    ComPtr<ICoTimer> timer;
    ASSERT_EQ(utility_->GetMisc()->CreateClockTimer(timer.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoTimer> child;
    ASSERT_EQ(timer->CreateSubTimer(child.ReleaseAndGetAddressOf()), S_OK);
    PlayTo(44100);
    EXPECT_EQ(timer->GetAbsoluteTime(), 1.0);
    EXPECT_EQ(timer->GetTime(), 1.0);
    EXPECT_EQ(child->GetTime(), 1.0);
    // 198450 counts divided by 44100 are 4.5 seconds; the position drops from 44100 to 22050,
    // which adds the wrap.
    PlayTo(176400 + 22050);
    EXPECT_EQ(timer->GetTime(), 4.5) << "across a wrap";

    // 60 calls a second, 735 counts apart: exactly 60 calls per second at the first full second.
    timer->Reset();
    const ULONGLONG base = 176400 + 22050;
    for (int call = 1; call <= 60; ++call) {
        PlayTo(base + 735ull * call);
        const FLOAT rate = timer->GetFrameRate(1.0f);
        // After 59 calls 43365 counts have passed, short of a second, so the rate is still 0. The
        // 60th call reaches 44100.
        if (call < 60) {
            ASSERT_EQ(rate, 0.0f) << "call " << call;
        } else {
            EXPECT_EQ(rate, 60.0f);
        }
    }
}

TEST_F(SoundClockTest, AFailedPositionReadGivesTheLastCountAndChangesNothing) {
    MakeUtility();
    ICoInfo* info = utility_->GetInfo();
    // Moving the clock past the thread's deadline wakes it to read too: let it read and wait
    // again (its next deadline lies beyond every later move), so only the test reads from here.
    UntilClockThreadWaits();
    const long long reads = plat::DirectSoundPositionReads();
    // This is about 3.85 seconds, past the thread's one-second deadline. Its next deadline lies
    // near 4.85 seconds, beyond the 4.002 seconds of the later move.
    PlayTo(170000);
    while (plat::DirectSoundPositionReads() == reads) sched_yield();
    UntilClockThreadWaits();
    ASSERT_EQ(info->GetClockCounter(), 170000u);
    PlayTo(176400 + 100);
    // Armed only while the thread is waiting; otherwise the thread's read could use up the single
    // failure.
    plat::DirectSoundFailPositionReads(1);
    EXPECT_EQ(info->GetClockCounter(), 170000u) << "the last count";
    EXPECT_EQ(Clock().Wraps(), 0u) << "no wrap taken from a failed read";
    // The failed read left the last position at 170000, so position 100 is still recognised as
    // lower.
    EXPECT_EQ(info->GetClockCounter(), 176400u + 100) << "the next read sees the wrap";
}

TEST_F(SoundClockTest, ClockThreadReadsOncePerSecond) {
    MakeUtility();
    UntilClockThreadWaits();
    for (int second = 1; second <= 3; ++second) {
        const long long before = plat::DirectSoundPositionReads();
        plat::ClockAdvance(kSecond);
        while (plat::DirectSoundPositionReads() == before) sched_yield();
        UntilClockThreadWaits();
        // Checked once the thread waits again, when any extra read from this wake-up would already
        // have been counted.
        EXPECT_EQ(plat::DirectSoundPositionReads(), before + 1) << "second " << second;
    }
    // One wait ends once, however far the clock jumps.
    const long long before = plat::DirectSoundPositionReads();
    plat::ClockAdvance(3 * kSecond);
    while (plat::DirectSoundPositionReads() == before) sched_yield();
    UntilClockThreadWaits();
    EXPECT_EQ(plat::DirectSoundPositionReads(), before + 1);
    // The thread read the wraps too: 6 seconds played, one wrap.
    EXPECT_EQ(Clock().Wraps(), 1u);
}

TEST_F(SoundClockTest, AnyFailingStepLeavesThePerformanceCounterAndNothingElse) {
    struct Step {
        const char* what;
        const char* operation;  // the failing call of the stand-in, or null
        // Which call of that name fails: the first CreateSoundBuffer makes the primary buffer, the
        // second the looping one.
        int nth;
    };
    // The rows follow the order of the steps in Start. The first two fail by switching off the
    // module or its export, so they name no operation.
    const Step steps[] = {
        {"library", nullptr, 0},
        {"entry", nullptr, 0},
        {"device", "DirectSoundCreate8", 1},
        {"cooperative level", "SetCooperativeLevel", 1},
        {"primary buffer", "CreateSoundBuffer", 1},
        {"format", "SetFormat", 1},
        {"looping buffer", "CreateSoundBuffer", 2},
        {"play", "Play", 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (std::string(step.what) == "library") plat::SetBuiltinModuleEnabled("dsound.dll", false);
        if (std::string(step.what) == "entry") plat::SetBuiltinExportEnabled("dsound.dll", "DirectSoundCreate8", false);
        if (step.operation != nullptr) {
            ASSERT_TRUE(plat::DirectSoundFailCall(step.operation, step.nth, E_OUTOFMEMORY));
        }
        // Init still answers S_OK in every row: a clock that cannot use the sound device does not
        // fail the utility.
        MakeUtility();
        EXPECT_FALSE(Clock().OnSound());
        // Matters most in the "play" row, where the thread was already running when the step
        // failed.
        EXPECT_FALSE(Clock().ThreadRunning());
        EXPECT_EQ(Clock().Frequency(), 1e7);
        EXPECT_EQ(plat::DirectSoundLiveObjects(), live_);
        EXPECT_EQ(GetModuleHandleW(u"dsound.dll"), nullptr);
        EXPECT_EQ(utility_->GetInfo()->GetClockCounter(), static_cast<ULONGLONG>(plat::ClockCounter()));
        utility_.Reset();
        plat::DirectSoundClearFailures();
        plat::ResetBuiltinModules();
        // The reset brings back the defaults, in which the module is off, so it is switched on
        // again for the next row.
        plat::SetBuiltinModuleEnabled("dsound.dll", true);
    }
}

TEST_F(SoundClockTest, AFailingLockOnlySkipsTheFill) {
    ASSERT_TRUE(plat::DirectSoundFailCall("Lock", 1, E_FAIL));
    MakeUtility();
    EXPECT_TRUE(Clock().OnSound());
    EXPECT_TRUE(Clock().ThreadRunning());
    PlayTo(1234);
    EXPECT_EQ(utility_->GetInfo()->GetClockCounter(), 1234u);
}

TEST_F(SoundClockTest, AThreadThatCannotStartReleasesWhatWasMade) {
    // A clock of its own without a utility; the context can be null because the routine is never
    // run.
    SoundClock clock;
    int asked = 0;
    const HRESULT hr = clock.Start(
        [&](void*, CoThreadRoutine routine, ICoThread** out) {
            ++asked;
            EXPECT_EQ(routine, &SoundClockLoop);
            *out = nullptr;
            return E_OUTOFMEMORY;
        },
        nullptr);
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(clock.OnSound());
    // The clock object still exists here, so Start itself must have released these, not the
    // destructor.
    EXPECT_EQ(plat::DirectSoundLiveObjects(), live_);
    EXPECT_EQ(GetModuleHandleW(u"dsound.dll"), nullptr);
}

TEST_F(SoundClockTest, TheUtilitysLastReleaseStopsTheClock) {
    MakeUtility();
    ASSERT_TRUE(Clock().ThreadRunning());
    EXPECT_GT(plat::DirectSoundLiveObjects(), live_);
    // Once the thread's wait is known to be pending, a drop back to the baseline shows that the
    // thread has left it.
    UntilClockThreadWaits();
    utility_.Reset();
    EXPECT_EQ(plat::DirectSoundLiveObjects(), live_);
    EXPECT_EQ(plat::PendingTimedWaits(), timedWaits_) << "the clock thread is gone";
}

TEST(SoundClockDefault, WithoutASoundDeviceTheClockIsThePerformanceCounter) {
    plat::ResetBuiltinModules();
    ASSERT_FALSE(plat::IsBuiltinModuleEnabled("dsound.dll")) << "no sound device by default";
    plat::ClockSetManual(true);
    ComPtr<ICoUtility> utility;
    ASSERT_EQ(CCoUtility::Create(utility.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(static_cast<CCoUtility*>(utility.Get())->Init(), S_OK);
    SoundClock& clock = static_cast<CCoInfo*>(utility->GetInfo())->Clock();
    EXPECT_FALSE(clock.OnSound());
    EXPECT_FALSE(clock.ThreadRunning());
    EXPECT_EQ(clock.Frequency(), 1e7);
    plat::ClockAdvance(777);
    // The manual clock stands still between the two reads, so they must agree exactly.
    EXPECT_EQ(utility->GetInfo()->GetClockCounter(), static_cast<ULONGLONG>(plat::ClockCounter()));
    utility.Reset();
    plat::ClockSetManual(false);
}

}  // namespace
}  // namespace velmora
