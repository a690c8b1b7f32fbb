// The framework clock on the DirectSound stand-in's looping buffer, and its clock thread.
#include "framework/core/sound_clock.h"

#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/window.h"

namespace velmora {
namespace {

// The format of both buffers: PCM, 1 channel, 44100 samples a second, 8 bits.
WAVEFORMATEX ClockFormat() {
    // Both buffers use this format. Frames are one byte long, so a byte offset in the buffer is
    // also a sample count and needs no scaling to serve as a clock count.
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = SoundClock::kSoundRate;
    f.wBitsPerSample = 8;
    f.nBlockAlign = 1;
    f.nAvgBytesPerSec = SoundClock::kSoundRate;
    return f;
}

// The looping buffer's capabilities: position reads that follow the play cursor closely, sound
// kept when the window loses focus, position notifications, mixed in software.
constexpr DWORD kLoopingFlags =
    DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_STICKYFOCUS | DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_LOCSOFTWARE;
// Stops the build if an edit to the flags changes the combined value.
static_assert(kLoopingFlags == 0x14108);

ULONGLONG PerformanceCount() {
    LARGE_INTEGER now{};
    if (!QueryPerformanceCounter(&now)) return 0;
    return static_cast<ULONGLONG>(now.QuadPart);
}

}  // namespace

HRESULT SoundClock::Start(const ThreadStarter& startThread, void* context) {
    // A failed Start ends in Stop, which clears both members, so Start can be tried again
    // afterwards.
    if (library_ != nullptr || thread_ != nullptr) return E_UNEXPECTED;
    library_ = LoadLibraryW(u"dsound.dll");
    if (library_ == nullptr) return E_FAIL;
    create_ = reinterpret_cast<decltype(&DirectSoundCreate8)>(
        reinterpret_cast<void (*)()>(GetProcAddress(library_, "DirectSoundCreate8")));
    if (create_ == nullptr) {
        Stop();
        return E_FAIL;
    }
    HRESULT hr = create_(nullptr, device_.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) {
        Stop();
        return hr;
    }
    WAVEFORMATEX format = ClockFormat();
    plat::com::ComPtr<IDirectSoundBuffer> primary;
    plat::com::ComPtr<IDirectSoundBuffer> looping;
    // From here on hr carries the first failure: later steps run only while it is a success, and
    // the single Stop near the end undoes whatever was made.
    hr = device_->SetCooperativeLevel(GetDesktopWindow(), DSSCL_PRIORITY);
    if (SUCCEEDED(hr)) {
        DSBUFFERDESC desc{};
        desc.dwSize = sizeof desc;
        desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
        hr = device_->CreateSoundBuffer(&desc, primary.ReleaseAndGetAddressOf(), nullptr);
    }
    if (SUCCEEDED(hr)) hr = primary->SetFormat(&format);
    if (SUCCEEDED(hr)) {
        DSBUFFERDESC desc{};
        desc.dwSize = sizeof desc;
        desc.dwFlags = kLoopingFlags;
        desc.dwBufferBytes = kBufferBytes;
        desc.lpwfxFormat = &format;
        hr = device_->CreateSoundBuffer(&desc, looping.ReleaseAndGetAddressOf(), nullptr);
    }
    if (SUCCEEDED(hr)) {
        // Silence; a buffer that cannot be locked plays whatever it holds, which is never heard.
        void* first = nullptr;
        void* second = nullptr;
        DWORD firstBytes = 0, secondBytes = 0;
        if (SUCCEEDED(looping->Lock(0, 0, &first, &firstBytes, &second, &secondBytes, DSBLOCK_ENTIREBUFFER))) {
            if (first != nullptr) std::memset(first, 0, firstBytes);
            if (second != nullptr) std::memset(second, 0, secondBytes);
            looping->Unlock(first, firstBytes, second, secondBytes);
        }
        {
            // The new buffer and its zeroed wrap state appear together under the lock, before
            // onSound_ sends readers to them.
            std::lock_guard<std::mutex> guard(lock_);
            buffer_ = looping;
            wraps_ = 0;
            lastPosition_.store(0, std::memory_order_relaxed);
        }
        // Set before the thread starts, so its first read already goes to the buffer. The release
        // store pairs with the acquire load in OnSound.
        onSound_.store(true, std::memory_order_release);
        hr = startThread ? startThread(context, &SoundClockLoop, thread_.ReleaseAndGetAddressOf()) : E_POINTER;
        // A success without a thread object counts as a failure, because without regular reads a
        // wrap could pass unnoticed.
        if (SUCCEEDED(hr) && thread_ == nullptr) hr = E_UNEXPECTED;
    }
    if (SUCCEEDED(hr)) hr = looping->Play(0, 0, DSBPLAY_LOOPING);
    primary.Reset();
    if (FAILED(hr)) Stop();
    return hr;
}

void SoundClock::Stop() {
    // Cleared first, so calls that begin later use the performance counter. A Counter call already
    // past its check is caught by the null test on buffer_.
    onSound_.store(false, std::memory_order_release);
    // The thread first: its last reads may still reach the buffer.
    thread_.Reset();
    {
        // The lock is taken only after the thread has gone: the thread's own read takes it in
        // Counter, so waiting for the thread while holding it could deadlock.
        std::lock_guard<std::mutex> guard(lock_);
        buffer_.Reset();
    }
    device_.Reset();
    create_ = nullptr;
    if (library_ != nullptr) {
        FreeLibrary(library_);
        library_ = nullptr;
    }
}

double SoundClock::Frequency() const {
    if (OnSound()) return kSoundRate;
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency)) return 0.0;
    return static_cast<double>(frequency.QuadPart);
}

ULONGLONG SoundClock::Counter() {
    if (!OnSound()) return PerformanceCount();
    // Reading the position and updating the wrap state form one step. Otherwise two readers could
    // store their positions out of order and count a wrap that never happened.
    std::lock_guard<std::mutex> guard(lock_);
    if (buffer_ == nullptr) return PerformanceCount();
    DWORD position = 0;
    if (FAILED(buffer_->GetCurrentPosition(&position, nullptr))) {
        return Count(lastPosition_.load(std::memory_order_relaxed));
    }
    const DWORD previous = lastPosition_.exchange(position, std::memory_order_relaxed);
    // With 170000 before and 100 now, wraps_ goes from 0 to 1 and the count is 176400 + 100 =
    // 176500. An equal position is no wrap.
    if (position < previous) ++wraps_;
    return Count(position);
}

DWORD SoundClock::Wraps() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wraps_;
}

DWORD STDMETHODCALLTYPE SoundClockLoop(void* context, ICoThread* thread, void* /*parameter*/) {
    auto* utility = static_cast<ICoUtility*>(context);
    thread->SetPriority(15);
    while (SUCCEEDED(thread->Wait(nullptr, 1000))) {
        // The count is thrown away: the call matters because Counter notices a wrap only when it
        // is read.
        if (ICoInfo* info = utility->GetInfo()) info->GetClockCounter();
    }
    return 0;
}

}  // namespace velmora
