/*
 * Tests the null sound device through its public interface, with a clock that moves when a test
 * advances it, so cursor positions can be compared exactly. The fixture makes a device at the
 * priority level for each test and checks afterwards that the live object count is back where it
 * began. Small helpers build formats and descriptions and turn byte counts into clock ticks. The
 * tests cover cursor arithmetic, locking, the primary buffer, refused calls and injected failures.
 * Injected failures are process-wide, so the fixture clears them when a test ends.
 */
#include "platform/media/dsound.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/com_ptr.h"
#include "platform/win32/clock.h"
#include "platform/win32/wait_testing.h"

namespace {

using plat::com::ComPtr;

// A made-up handle. The device compares it with null and does nothing else with it.
HWND Window() { return reinterpret_cast<HWND>(static_cast<intptr_t>(0x10010)); }

// Fills in the derived fields so that they agree: 2 channels, 22050 Hz and 16 bits give blocks of
// 4 bytes and 88200 bytes per second. A test can then spoil one field and know which check refused
// it.
WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// The description borrows `format`, which must live until CreateSoundBuffer has been called.
DSBUFFERDESC Desc(DWORD flags, DWORD bytes, WAVEFORMATEX* format) {
    DSBUFFERDESC d{};
    d.dwSize = sizeof d;
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = format;
    return d;
}

// 100-ns ticks after which a buffer at `bytesPerSecond` has played at least `bytes` bytes.
LONGLONG TicksFor(unsigned long long bytes, unsigned long long bytesPerSecond) {
    // Rounds up, because one tick too few would leave the cursor a byte short. 170000 bytes at
    // 44100 per second take 38548752.83 ticks; 38548753 give byte 170000, while 38548752 would
    // give 169999.
    return static_cast<LONGLONG>((bytes * plat::kClockTicksPerSecond + bytesPerSecond - 1) / bytesPerSecond);
}

class DirectSound : public plat::testing::ManualClockTest {
protected:
    void SetUp() override {
        ManualClockTest::SetUp();
        // Taken before the device is made, so TearDown can expect exactly this count again.
        live_ = plat::DirectSoundLiveObjects();
        ASSERT_EQ(DirectSoundCreate8(nullptr, device_.ReleaseAndGetAddressOf(), nullptr), S_OK);
        // SetFormat needs at least this level, and CreateSoundBuffer needs some level to be set.
        ASSERT_EQ(device_->SetCooperativeLevel(Window(), DSSCL_PRIORITY), S_OK);
    }
    // Buffers held in a test's local pointers are released when its body ends, before this runs.
    // The device goes next, and then the count can be compared.
    void TearDown() override {
        plat::DirectSoundClearFailures();
        device_.Reset();
        EXPECT_EQ(plat::DirectSoundLiveObjects(), live_) << "every object made is gone";
        ManualClockTest::TearDown();
    }
    // Makes a secondary buffer but does not start it; tests call Play themselves. The description
    // points at the local copy of the format, which is enough because Init copies it. If creation
    // fails the result is null, so callers check it before use.
    ComPtr<IDirectSoundBuffer> Looping(DWORD bytes, WAVEFORMATEX format) {
        // DSBCAPS_GETCURRENTPOSITION2, DSBCAPS_STICKYFOCUS, DSBCAPS_CTRLPOSITIONNOTIFY and
        // DSBCAPS_LOCSOFTWARE together. The primary bit is not among them.
        DSBUFFERDESC d = Desc(0x14108, bytes, &format);
        ComPtr<IDirectSoundBuffer> b;
        EXPECT_EQ(device_->CreateSoundBuffer(&d, b.ReleaseAndGetAddressOf(), nullptr), S_OK);
        return b;
    }
    int live_ = 0;
    ComPtr<IDirectSound8> device_;
};

TEST_F(DirectSound, PlayCursorFollowsTheClockModuloTheSizeAndAlignment) {
    // 176400 bytes are four seconds at this format's 44100 bytes per second.
    ComPtr<IDirectSoundBuffer> b = Looping(176400, Pcm(1, 44100, 8));
    ASSERT_NE(b, nullptr);
    // Starting from 1 shows that the zeros below were really stored.
    DWORD play = 1, write = 1;
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), S_OK);
    EXPECT_EQ(play, 0u);
    EXPECT_EQ(write, 0u) << "a stopped buffer stands still";
    plat::ClockAdvance(plat::kClockTicksPerSecond);
    ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), S_OK);
    EXPECT_EQ(play, 0u) << "nothing moves before Play";

    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), S_OK);
    plat::ClockAdvance(TicksFor(170000, 44100));
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), S_OK);
    EXPECT_EQ(play, 170000u);
    EXPECT_EQ(write, 170441u) << "10 ms ahead";
    // Advances by the difference of two totals, so the time since Play is exactly TicksFor(176500,
    // 44100) and the rounding is not applied twice. 176500 - 176400 leaves 100.
    plat::ClockAdvance(TicksFor(176500, 44100) - TicksFor(170000, 44100));
    ASSERT_EQ(b->GetCurrentPosition(&play, &write), S_OK);
    EXPECT_EQ(play, 100u) << "wrapped";
    EXPECT_EQ(write, 541u);
    // 176500 + 176100 bytes put the play cursor at 176200, 200 before the end. The lead of 441
    // carries the write cursor over it to 241.
    plat::ClockAdvance(TicksFor(176400 - 300, 44100));
    ASSERT_EQ(b->GetCurrentPosition(nullptr, &write), S_OK);
    EXPECT_EQ(write, (176400 - 200 + 441) % 176400u) << "the write cursor wraps too";
    EXPECT_EQ(b->GetCurrentPosition(nullptr, nullptr), DSERR_INVALIDPARAM);

    // Stereo 16-bit: block alignment 4, positions land on whole blocks.
    ComPtr<IDirectSoundBuffer> s = Looping(4000, Pcm(2, 22050, 16));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Play(0, 0, DSBPLAY_LOOPING), S_OK);
    // The second buffer counts from its own Play, so the time that has already passed for the
    // first does not matter. 4002 bytes leave 2 after wrapping, which is less than a block.
    plat::ClockAdvance(TicksFor(4000 + 2, 88200) + 1);  // 2 bytes into the second pass
    ASSERT_EQ(s->GetCurrentPosition(&play, nullptr), S_OK);
    EXPECT_EQ(play, 0u) << "rounded down to the block";
    // 4002 + 6 = 4008 bytes, so 8 after wrapping, which is already a whole number of blocks.
    plat::ClockAdvance(TicksFor(6, 88200));
    ASSERT_EQ(s->GetCurrentPosition(&play, nullptr), S_OK);
    EXPECT_EQ(play, 8u);
}

TEST_F(DirectSound, LockGivesTheBufferBytesAndUnlockChecksThem) {
    ComPtr<IDirectSoundBuffer> b = Looping(1000, Pcm(1, 44100, 8));
    ASSERT_NE(b, nullptr);
    void* p1 = nullptr;
    void* p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    // The byte count of 0 would be refused in an ordinary lock; with this flag it is replaced by
    // the buffer's size.
    ASSERT_EQ(b->Lock(0, 0, &p1, &n1, &p2, &n2, DSBLOCK_ENTIREBUFFER), S_OK);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(n1, 1000u);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(n2, 0u);
    const auto* bytes = static_cast<const BYTE*>(p1);
    for (DWORD i = 0; i < n1; ++i) ASSERT_EQ(bytes[i], 0) << "a new buffer holds zeros, at " << i;
    void* q = nullptr;
    DWORD m = 0;
    EXPECT_EQ(b->Lock(0, 10, &q, &m, nullptr, nullptr, 0), DSERR_INVALIDCALL) << "one lock at a time";
    // These two refusals must leave the lock in place, or the correct Unlock below would answer
    // DSERR_INVALIDCALL.
    EXPECT_EQ(b->Unlock(static_cast<BYTE*>(p1) + 1, n1, nullptr, 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(b->Unlock(p1, n1 + 1, nullptr, 0), DSERR_INVALIDPARAM);
    // Leaves a mark that the wrapping lock further down looks for.
    std::memset(p1, 0x80, n1);
    EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), S_OK);
    EXPECT_EQ(b->Unlock(p1, n1, nullptr, 0), DSERR_INVALIDCALL) << "not locked any more";

    // A lock across the end comes in two parts; without room for the second it is refused.
    EXPECT_EQ(b->Lock(900, 200, &p1, &n1, nullptr, nullptr, 0), DSERR_INVALIDPARAM);
    // Also shows that the refused attempt did not leave the buffer locked.
    ASSERT_EQ(b->Lock(900, 200, &p1, &n1, &p2, &n2, 0), S_OK);
    EXPECT_EQ(n1, 100u);
    EXPECT_EQ(n2, 100u);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(static_cast<BYTE*>(p1) - static_cast<BYTE*>(p2), 900) << "the second part is the buffer's start";
    EXPECT_EQ(*static_cast<BYTE*>(p2), 0x80) << "the bytes written before are kept";
    EXPECT_EQ(b->Unlock(p1, n1, p2, n2), S_OK);

    // An offset right at the end, an empty range, and one byte more than the buffer holds.
    for (auto [offset, count] : {std::pair<DWORD, DWORD>{1000, 1}, {0, 0}, {0, 1001}}) {
        // p1 still holds the pointer from the lock above, so finding null afterwards proves that a
        // refused lock clears it.
        EXPECT_EQ(b->Lock(offset, count, &p1, &n1, &p2, &n2, 0), DSERR_INVALIDPARAM) << offset << "+" << count;
        EXPECT_EQ(p1, nullptr);
    }
}

TEST_F(DirectSound, PrimaryBufferTakesOnlyItsFormat) {
    DSBUFFERDESC d = Desc(DSBCAPS_PRIMARYBUFFER, 0, nullptr);
    ComPtr<IDirectSoundBuffer> primary;
    ASSERT_EQ(device_->CreateSoundBuffer(&d, primary.ReleaseAndGetAddressOf(), nullptr), S_OK);
    WAVEFORMATEX f = Pcm(1, 44100, 8);
    EXPECT_EQ(primary->SetFormat(&f), S_OK);
    EXPECT_EQ(primary->SetFormat(nullptr), DSERR_INVALIDPARAM);
    WAVEFORMATEX bad = f;
    // Channels, bits and block alignment still agree; the byte rate alone is wrong.
    bad.nAvgBytesPerSec = 1;
    EXPECT_EQ(primary->SetFormat(&bad), DSERR_BADFORMAT);
    bad = f;
    bad.wFormatTag = 3;
    EXPECT_EQ(primary->SetFormat(&bad), DSERR_BADFORMAT);
    DWORD play = 0;
    EXPECT_EQ(primary->GetCurrentPosition(&play, nullptr), DSERR_INVALIDCALL);
    EXPECT_EQ(primary->Play(0, 0, DSBPLAY_LOOPING), DSERR_INVALIDCALL);
    void* p = nullptr;
    DWORD n = 0;
    EXPECT_EQ(primary->Lock(0, 0, &p, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DSERR_INVALIDCALL);

    // Lowered after the primary buffer was made. The buffer shares the level with its device, so
    // its next SetFormat is refused.
    ASSERT_EQ(device_->SetCooperativeLevel(Window(), DSSCL_NORMAL), S_OK);
    EXPECT_EQ(primary->SetFormat(&f), DSERR_PRIOLEVELNEEDED) << "the level is the device's, read at each call";

    // Making a buffer still works at the normal level; it takes just some level, not priority.
    ComPtr<IDirectSoundBuffer> looping = Looping(400, f);
    ASSERT_NE(looping, nullptr);
    EXPECT_EQ(looping->SetFormat(&f), DSERR_INVALIDCALL);
}

TEST_F(DirectSound, BadCallsAreRefusedAndMakeNothing) {
    const int before = plat::DirectSoundLiveObjects();
    WAVEFORMATEX f = Pcm(1, 44100, 8);
    struct Case {
        const char* what;
        DSBUFFERDESC desc;
        HRESULT expected;
    };
    DSBUFFERDESC wrongSize = Desc(0, 400, &f);
    // Smaller than the 40 bytes of DSBUFFERDESC; the size must match exactly.
    wrongSize.dwSize = 36;
    // Pcm keeps the derived fields consistent, so the channel count is the one reason for refusal.
    WAVEFORMATEX eightChannels = Pcm(8, 44100, 8);
    const Case cases[] = {
        {"size field of another layout", wrongSize, DSERR_INVALIDPARAM},
        {"too small", Desc(0, 3, &f), DSERR_INVALIDPARAM},
        {"too large", Desc(0, DSBSIZE_MAX + 1, &f), DSERR_INVALIDPARAM},
        {"no format", Desc(0, 400, nullptr), DSERR_INVALIDPARAM},
        {"primary with a size", Desc(DSBCAPS_PRIMARYBUFFER, 400, nullptr), DSERR_INVALIDPARAM},
        {"primary with a format", Desc(DSBCAPS_PRIMARYBUFFER, 0, &f), DSERR_INVALIDPARAM},
        {"format not offered", Desc(0, 400, &eightChannels), DSERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        // A non-null marker that is not dereferenced. Seeing null afterwards proves the refused
        // call cleared the output.
        IDirectSoundBuffer* b = reinterpret_cast<IDirectSoundBuffer*>(1);
        EXPECT_EQ(device_->CreateSoundBuffer(&c.desc, &b, nullptr), c.expected) << c.what;
        EXPECT_EQ(b, nullptr) << c.what;
    }
    // A description that would succeed, so the refusals below come from the null output, the outer
    // object or the missing level.
    DSBUFFERDESC good = Desc(0, 400, &f);
    EXPECT_EQ(device_->CreateSoundBuffer(&good, nullptr, nullptr), DSERR_INVALIDPARAM);
    IDirectSoundBuffer* b = nullptr;
    EXPECT_EQ(device_->CreateSoundBuffer(&good, &b, device_.Get()), DSERR_NOAGGREGATION);
    // Compares with the count from the start of the test, so a refused call that left a buffer
    // behind would show here.
    EXPECT_EQ(plat::DirectSoundLiveObjects(), before);

    ComPtr<IDirectSound8> fresh;
    // Names the default device by its id, where the fixture passes null. No level is set on it
    // yet.
    ASSERT_EQ(DirectSoundCreate8(&DSDEVID_DefaultPlayback, fresh.ReleaseAndGetAddressOf(), nullptr), S_OK);
    EXPECT_EQ(fresh->CreateSoundBuffer(&good, &b, nullptr), DSERR_PRIOLEVELNEEDED) << "no level set yet";
    EXPECT_EQ(fresh->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DSERR_INVALIDPARAM);
    // 0 and 5 lie just outside the accepted range of 1 to 4.
    EXPECT_EQ(fresh->SetCooperativeLevel(Window(), 0), DSERR_INVALIDPARAM);
    EXPECT_EQ(fresh->SetCooperativeLevel(Window(), 5), DSERR_INVALIDPARAM);

    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    IDirectSound8* d = reinterpret_cast<IDirectSound8*>(1);
    EXPECT_EQ(DirectSoundCreate8(&other, &d, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(DirectSoundCreate8(nullptr, &d, fresh.Get()), DSERR_NOAGGREGATION);
    EXPECT_EQ(DirectSoundCreate8(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);

    ComPtr<IDirectSoundBuffer> looping = Looping(400, f);
    ASSERT_NE(looping, nullptr);
    EXPECT_EQ(looping->Play(0, 0, 0), DSERR_INVALIDPARAM) << "only looping play";
    EXPECT_EQ(looping->Play(1, 0, DSBPLAY_LOOPING), DSERR_INVALIDPARAM);
}

TEST_F(DirectSound, InjectedFailuresHitTheNthCallOnly) {
    WAVEFORMATEX f = Pcm(1, 44100, 8);
    DSBUFFERDESC d = Desc(0, 400, &f);
    EXPECT_FALSE(plat::DirectSoundFailCall("Stop", 1, E_FAIL)) << "no such operation";
    EXPECT_FALSE(plat::DirectSoundFailCall("Lock", 0, E_FAIL));
    // The countdown starts at 2: the first creation goes through, the second fails and removes the
    // entry, and the third works again.
    ASSERT_TRUE(plat::DirectSoundFailCall("CreateSoundBuffer", 2, E_OUTOFMEMORY));
    ComPtr<IDirectSoundBuffer> first, second, third;
    EXPECT_EQ(device_->CreateSoundBuffer(&d, first.ReleaseAndGetAddressOf(), nullptr), S_OK);
    EXPECT_EQ(device_->CreateSoundBuffer(&d, second.ReleaseAndGetAddressOf(), nullptr), E_OUTOFMEMORY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(device_->CreateSoundBuffer(&d, third.ReleaseAndGetAddressOf(), nullptr), S_OK) << "failed once";

    ASSERT_TRUE(plat::DirectSoundFailCall("DirectSoundCreate8", 1, DSERR_NODRIVER));
    // Non-null at the start, to show that an injected failure clears the output as an ordinary one
    // does.
    IDirectSound8* made = reinterpret_cast<IDirectSound8*>(1);
    EXPECT_EQ(DirectSoundCreate8(nullptr, &made, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(made, nullptr);

    ASSERT_EQ(first->Play(0, 0, DSBPLAY_LOOPING), S_OK);
    plat::ClockAdvance(TicksFor(50, 44100));
    // The counter runs for the whole process and is not reset, so the test compares a difference.
    const long long reads = plat::DirectSoundPositionReads();
    plat::DirectSoundFailPositionReads(2);
    // An arbitrary value that must survive both failed reads. The third read answers 50, because
    // the position comes from the clock and failed reads do not disturb it.
    DWORD play = 7;
    EXPECT_EQ(first->GetCurrentPosition(&play, nullptr), E_FAIL);
    EXPECT_EQ(first->GetCurrentPosition(&play, nullptr), E_FAIL);
    EXPECT_EQ(play, 7u) << "a failed read stores nothing";
    EXPECT_EQ(first->GetCurrentPosition(&play, nullptr), S_OK);
    EXPECT_EQ(play, 50u);
    EXPECT_EQ(plat::DirectSoundPositionReads() - reads, 3) << "failed reads count too";

    // Set and then taken back before a Lock is made, so the Lock below must succeed.
    ASSERT_TRUE(plat::DirectSoundFailCall("Lock", 1, DSERR_INVALIDCALL));
    plat::DirectSoundClearFailures();
    void* p = nullptr;
    DWORD n = 0;
    EXPECT_EQ(first->Lock(0, 0, &p, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), S_OK) << "cleared";
    EXPECT_EQ(first->Unlock(p, n, nullptr, 0), S_OK);
}

}  // namespace
