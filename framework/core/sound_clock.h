// The framework clock: a 64-bit count that advances with the play position of a silent, looping
// sound buffer (44100 counts a second, locked to the sound device), or the performance counter
// where there is no sound device. SoundClock holds the clock's state for the utility: the sound
// library and its creation entry, the device, the looping buffer, the clock thread, the lock,
// the wrap count and the last play position.
//
// The buffer holds 4 seconds (176400 bytes of 8-bit mono at 44100 Hz), so a position below the
// previous one means exactly one wrap, provided the clock is read at least once in 4 seconds:
// the clock thread (SoundClockLoop) reads it once a second. Counter may be called from any
// thread at any time; Start and Stop belong to the utility's set-up and destruction.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "framework/include/velmora/thread.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"
#include "platform/media/dsound.h"
#include "platform/win32/module.h"

namespace velmora {

class SoundClock {
public:
    // Counts per second of the clock on the sound device, and the looping buffer's size.
    static constexpr DWORD kSoundRate = 44100;
    static constexpr DWORD kBufferBytes = 4 * kSoundRate;

    // Makes the clock thread: runs `routine` with `context` on a new thread and stores the thread
    // object in *out, or answers a failure. The utility's factory does it (ICoMisc::CreateThread
    // with the default stack, no parameter, not suspended).
    using ThreadStarter = std::function<HRESULT(void* context, CoThreadRoutine routine, ICoThread** out)>;

    SoundClock() = default;
    ~SoundClock() { Stop(); }
    SoundClock(const SoundClock&) = delete;
    SoundClock& operator=(const SoundClock&) = delete;

    // Starts the clock on the sound device, in order: loads "dsound.dll" and its
    // "DirectSoundCreate8" (E_FAIL without either), makes the device (its failure), sets the
    // priority level on the desktop window, makes the primary buffer and sets its format, makes
    // the looping buffer, fills it with zeros (a failing Lock only skips that), starts the clock
    // thread through `startThread` with `context` and SoundClockLoop, plays the buffer looping
    // from 0 and lets the primary buffer go. S_OK with the clock on the sound device; on a
    // failure its result, with everything made released (the thread stopped first), so the
    // clock stays on the performance counter. Not while the clock runs.
    HRESULT Start(const ThreadStarter& startThread, void* context);

    // Stops the clock thread (and waits for it), then releases the looping buffer and the device
    // and frees the library, clearing each. The clock is the performance counter afterwards.
    void Stop();

    // True while the clock counts on the looping buffer.
    bool OnSound() const { return onSound_.load(std::memory_order_acquire); }

    // The clock's frequency: kSoundRate on the sound device, else the performance counter's
    // (0 when it cannot be read).
    double Frequency() const;

    // The count now. On the sound device, under the lock: the play position read and exchanged
    // into the last position, one wrap added when it is below the previous one, then
    // wraps x kBufferBytes + position. A position that cannot be read gives the last count and
    // changes nothing. Otherwise the performance counter, 0 when it cannot be read.
    ULONGLONG Counter();

    // How many times the count has wrapped since Start, and whether the clock thread exists
    // (diagnostics and tests; ThreadRunning on the thread that starts and stops the clock).
    DWORD Wraps() const;
    bool ThreadRunning() const { return thread_ != nullptr; }

private:
    ULONGLONG Count(DWORD position) const { return static_cast<ULONGLONG>(wraps_) * kBufferBytes + position; }

    std::atomic<bool> onSound_{false};
    HMODULE library_ = nullptr;
    decltype(&DirectSoundCreate8) create_ = nullptr;
    plat::com::ComPtr<IDirectSound8> device_;
    plat::com::ComPtr<ICoThread> thread_;
    mutable std::mutex lock_;                     // guards buffer_ and wraps_
    plat::com::ComPtr<IDirectSoundBuffer> buffer_;
    DWORD wraps_ = 0;
    std::atomic<DWORD> lastPosition_{0};
};

// The clock thread's body: `context` is the utility (ICoUtility). Raises the thread's priority to
// 15 (time-critical), then waits on its wake event with a time-out of 1000 ms and reads the
// utility's clock count (ICoInfo::GetClockCounter) each time the wait returns without failure;
// ends, answering 0, when the wait fails (the thread object shutting down).
DWORD STDMETHODCALLTYPE SoundClockLoop(void* context, ICoThread* thread, void* parameter);

}  // namespace velmora
