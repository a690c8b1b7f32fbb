// The null sound device: device objects, buffers in memory and play cursors on the process clock.
#include "platform/media/dsound.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/object.h"
#include "platform/win32/clock.h"

namespace plat {
namespace {

std::atomic<int> g_live{0};
std::atomic<long long> g_positionReads{0};

// Pending failures: operation -> (calls left until it fails, the answer).
struct Failure {
    // Counts down with each call of the operation; the call that brings it to 0 answers `result`.
    int left;
    HRESULT result;
};
std::mutex g_failLock;
// Allocated once and not deleted, so calls made while the process shuts down still find a live
// map. Hold g_failLock around each use.
std::map<std::string, Failure>& Failures() {
    static auto* failures = new std::map<std::string, Failure>();
    return *failures;
}
// A run of failing reads counts as one here, however long it is. At zero, Injected and FailingRead
// return without taking g_failLock.
std::atomic<int> g_pendingFailures{0};  // entries in Failures() plus failing position reads
int g_failingReads = 0;                 // guarded by g_failLock

// DirectSoundFailCall accepts just these names. They must match the strings the methods pass to
// Injected, or a failure could be set that no call would meet.
const char* const kOperations[] = {"DirectSoundCreate8", "SetFormat", "SetCooperativeLevel", "CreateSoundBuffer",
                                   "Lock",               "Unlock",    "Play",                "GetCurrentPosition"};

// True (with the answer in *result) when this call of `operation` is the one set to fail.
bool Injected(const char* operation, HRESULT* result) {
    if (g_pendingFailures.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(g_failLock);
    auto it = Failures().find(operation);
    // With left = 2 the first call brings it to 1 and goes through; the second brings it to 0 and
    // fails.
    if (it == Failures().end() || --it->second.left > 0) return false;
    *result = it->second.result;
    // Erasing makes the failure happen once. The count has to fall with it under the same lock, or
    // the quick test above would stop matching the map.
    Failures().erase(it);
    g_pendingFailures.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

// Uses up one read of the run set by DirectSoundFailPositionReads. The pending count drops when
// the last one is used, not at each read.
bool FailingRead() {
    if (g_pendingFailures.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> guard(g_failLock);
    if (g_failingReads == 0) return false;
    if (--g_failingReads == 0) g_pendingFailures.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

// Counts the stand-in's live objects.
struct Counted {
    Counted() { g_live.fetch_add(1, std::memory_order_relaxed); }
    ~Counted() { g_live.fetch_sub(1, std::memory_order_relaxed); }
    // An implicit copy would skip the increment but still run the decrement, and the live count
    // would drift.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// Answers S_OK for a PCM format whose derived fields agree with the basic ones. For 2 channels of
// 16 bits at 22050 Hz, nBlockAlign must be 4 and nAvgBytesPerSec 88200. An accepted block
// alignment is at least 1, so CreateSoundBuffer can divide by it.
HRESULT CheckFormat(LPCWAVEFORMATEX f) {
    if (f == nullptr) return DSERR_INVALIDPARAM;
    if (f->wFormatTag != WAVE_FORMAT_PCM) return DSERR_BADFORMAT;
    if (f->nChannels < 1 || f->nChannels > 2) return DSERR_BADFORMAT;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return DSERR_BADFORMAT;
    if (f->nSamplesPerSec < 100 || f->nSamplesPerSec > 200000) return DSERR_BADFORMAT;
    if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return DSERR_BADFORMAT;
    if (f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) return DSERR_BADFORMAT;
    return S_OK;
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class SoundBuffer final : public com::Object<SoundBuffer, com::Entry<IDirectSoundBuffer, IID_IDirectSoundBuffer>>,
                          private Counted {
public:
    // The cooperative level of the device the buffer was made by.
    void Init(std::shared_ptr<std::atomic<DWORD>> level, bool primary, const WAVEFORMATEX* format, DWORD bytes) {
        // Shares the device's level instead of copying its value. SetFormat then sees later
        // changes, and the level stays readable if the buffer outlives the device.
        level_ = std::move(level);
        primary_ = primary;
        if (format != nullptr) format_ = *format;
        // Can throw std::bad_alloc, which CreateSoundBuffer catches. The vector is not resized
        // afterwards, so pointers handed out by Lock stay valid as long as the buffer lives.
        data_.assign(bytes, 0);
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPosition(DWORD* play, DWORD* write) override {
        // Counted ahead of every check, so refused and injected calls are included.
        g_positionReads.fetch_add(1, std::memory_order_relaxed);
        HRESULT injected = S_OK;
        // Tested before Injected, so reads failed here do not advance the countdown of a failure
        // set for "GetCurrentPosition".
        if (FailingRead()) return E_FAIL;
        if (Injected("GetCurrentPosition", &injected)) return injected;
        if (play == nullptr && write == nullptr) return DSERR_INVALIDPARAM;
        if (primary_) return DSERR_INVALIDCALL;
        std::lock_guard<std::mutex> guard(lock_);
        // One clock reading serves both cursors, which keeps the distance between them exact.
        const DWORD p = PlayCursor(ClockCounter());
        if (play != nullptr) *play = p;
        if (write != nullptr) *write = playing_ ? WriteCursor(p) : p;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Lock(DWORD offset, DWORD bytes, void** first, DWORD* firstBytes, void** second,
                                   DWORD* secondBytes, DWORD flags) override {
        HRESULT injected = S_OK;
        if (Injected("Lock", &injected)) return injected;
        if (first == nullptr || firstBytes == nullptr) return DSERR_INVALIDPARAM;
        *first = nullptr;
        *firstBytes = 0;
        // Outputs are cleared before the checks below, so a lock refused there leaves null and 0
        // behind. An injected failure returns earlier and leaves them untouched.
        if (second != nullptr) *second = nullptr;
        if (secondBytes != nullptr) *secondBytes = 0;
        if (primary_) return DSERR_INVALIDCALL;
        std::lock_guard<std::mutex> guard(lock_);
        // The mutex is held just for the length of this call; locked_ is what lasts until Unlock.
        // The caller writes the bytes without holding the mutex.
        if (locked_) return DSERR_INVALIDCALL;
        const auto size = static_cast<DWORD>(data_.size());
        // Tested first, so it wins when both flags are given.
        if ((flags & DSBLOCK_ENTIREBUFFER) != 0) {
            offset = 0;
            bytes = size;
        } else if ((flags & DSBLOCK_FROMWRITECURSOR) != 0) {
            const DWORD p = PlayCursor(ClockCounter());
            offset = playing_ ? WriteCursor(p) : p;
        }
        // Makes the subtraction below stay above zero, and bytes <= size keeps the two parts from
        // overlapping.
        if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
        // With size 1000, offset 900 and 200 bytes, head is 100 (bytes 900 to 999) and tail is 100
        // (bytes 0 to 99).
        const DWORD head = std::min(bytes, size - offset);
        const DWORD tail = bytes - head;
        // Refused before locked_ is set, so the caller can try again with the second pair of
        // pointers.
        if (tail > 0 && (second == nullptr || secondBytes == nullptr)) return DSERR_INVALIDPARAM;
        *first = data_.data() + offset;
        *firstBytes = head;
        if (tail > 0) {
            *second = data_.data();
            *secondBytes = tail;
        }
        locked_ = true;
        // Kept so that Unlock can compare what it is given with what was handed out.
        lockFirst_ = *first;
        lockFirstBytes_ = head;
        lockSecond_ = tail > 0 ? data_.data() : nullptr;
        lockSecondBytes_ = tail;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Play(DWORD reserved, DWORD priority, DWORD flags) override {
        HRESULT injected = S_OK;
        if (Injected("Play", &injected)) return injected;
        if (primary_) return DSERR_INVALIDCALL;
        if (reserved != 0 || priority != 0 || flags != DSBPLAY_LOOPING) return DSERR_INVALIDPARAM;
        std::lock_guard<std::mutex> guard(lock_);
        // A second Play must not move playStart_, or the cursor would jump back to position_.
        if (!playing_) {
            playing_ = true;
            playStart_ = ClockCounter();
            // position_ stays where the buffer stood
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetFormat(LPCWAVEFORMATEX format) override {
        HRESULT injected = S_OK;
        if (Injected("SetFormat", &injected)) return injected;
        if (!primary_) return DSERR_INVALIDCALL;
        // The level is tested before the format, so even a null format answers
        // DSERR_PRIOLEVELNEEDED at DSSCL_NORMAL.
        if (level_->load() < DSSCL_PRIORITY) return DSERR_PRIOLEVELNEEDED;
        const HRESULT hr = CheckFormat(format);
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> guard(lock_);
        format_ = *format;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Unlock(void* first, DWORD firstBytes, void* second, DWORD secondBytes) override {
        HRESULT injected = S_OK;
        if (Injected("Unlock", &injected)) return injected;
        std::lock_guard<std::mutex> guard(lock_);
        if (!locked_) return DSERR_INVALIDCALL;
        // Smaller counts than Lock gave are accepted. A refused Unlock leaves the lock in place,
        // so the right call can still follow.
        if (first != lockFirst_ || firstBytes > lockFirstBytes_) return DSERR_INVALIDPARAM;
        // When the lock did not wrap, lockSecond_ is null and a non-null second pointer is refused
        // here.
        if (second != nullptr && (second != lockSecond_ || secondBytes > lockSecondBytes_)) return DSERR_INVALIDPARAM;
        if (second == nullptr && secondBytes != 0) return DSERR_INVALIDPARAM;
        locked_ = false;
        return S_OK;
    }

private:
    // The play cursor at clock counter `now`: bytes of the format's rate since Play, from where
    // Play found the buffer, modulo the size, rounded down to the block alignment.
    DWORD PlayCursor(LONGLONG now) const {
        // The empty test also keeps the modulo below from dividing by zero.
        if (!playing_ || data_.empty()) return position_;
        // A clock reading before Play counts as no time; a negative value would turn into a huge
        // one in the unsigned product.
        const LONGLONG elapsed = now > playStart_ ? now - playStart_ : 0;
        // Multiplies before dividing so that parts of a second count. The product gets 128 bits
        // because, at 800000 bytes per second, a signed 64-bit one would overflow after about 13
        // days of 100-ns ticks. Working from the whole time since Play keeps rounding errors from
        // adding up.
        const unsigned __int128 bytes =
            static_cast<unsigned __int128>(elapsed) * format_.nAvgBytesPerSec / kClockTicksPerSecond;
        const auto size = static_cast<unsigned __int128>(data_.size());
        // 176500 bytes played in a buffer of 176400 give 100.
        auto p = static_cast<DWORD>((position_ + bytes) % size);
        const DWORD align = format_.nBlockAlign > 0 ? format_.nBlockAlign : 1;
        // With blocks of 4 bytes, position 2 becomes 0 and position 8 stays 8.
        return p - p % align;
    }

    // A fixed 10 ms of the format's bytes ahead of the play cursor.
    DWORD WriteCursor(DWORD play) const {
        const DWORD align = format_.nBlockAlign > 0 ? format_.nBlockAlign : 1;
        const auto size = static_cast<DWORD>(data_.size());
        // 44100 bytes per second give a lead of 441. 88200 give 882, which the next line cuts to
        // 880 for blocks of 4.
        DWORD lead = format_.nAvgBytesPerSec / 100;
        lead -= lead % align;
        // In a buffer no longer than the lead, the write cursor falls together with the play
        // cursor: 441 bytes do not fit in 400.
        if (lead >= size) lead = 0;
        return static_cast<DWORD>((static_cast<ULONGLONG>(play) + lead) % size);
    }

    // Guards the format, the play state and the lock state. level_ is atomic, and primary_ is set
    // in Init and only read afterwards.
    std::mutex lock_;
    std::shared_ptr<std::atomic<DWORD>> level_;
    bool primary_ = false;
    WAVEFORMATEX format_{};
    std::vector<BYTE> data_;
    bool playing_ = false;
    LONGLONG playStart_ = 0;
    DWORD position_ = 0;
    bool locked_ = false;
    // What the latest successful Lock handed out; meaningful just while locked_ is true.
    void* lockFirst_ = nullptr;
    DWORD lockFirstBytes_ = 0;
    void* lockSecond_ = nullptr;
    DWORD lockSecondBytes_ = 0;
};

// Keeps no list of its buffers. What ties them to the device is the shared level, which
// CreateSoundBuffer passes to Init.
class SoundDevice final : public com::Object<SoundDevice, com::Entry<IDirectSound8, IID_IDirectSound8>>,
                          private Counted {
public:
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out,
                                                IUnknown* outer) override {
        HRESULT injected = S_OK;
        if (Injected("CreateSoundBuffer", &injected)) {
            if (out != nullptr) *out = nullptr;
            return injected;
        }
        if (out == nullptr) return DSERR_INVALIDPARAM;
        *out = nullptr;
        if (desc == nullptr || desc->dwSize != sizeof(DSBUFFERDESC)) return DSERR_INVALIDPARAM;
        if (outer != nullptr) return DSERR_NOAGGREGATION;
        // 0 means no level was set yet, since SetCooperativeLevel refuses values below
        // DSSCL_NORMAL.
        if (level_->load() == 0) return DSERR_PRIOLEVELNEEDED;
        const bool primary = (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) != 0;
        if (primary) {
            if (desc->dwBufferBytes != 0 || desc->lpwfxFormat != nullptr) return DSERR_INVALIDPARAM;
        } else {
            if (desc->dwBufferBytes < DSBSIZE_MIN || desc->dwBufferBytes > DSBSIZE_MAX) return DSERR_INVALIDPARAM;
            const HRESULT hr = CheckFormat(desc->lpwfxFormat);
            if (FAILED(hr)) return hr;
            // The buffer must hold whole blocks, so that wrapping lands on a block boundary. With
            // blocks of 4, 4000 bytes pass and 1002 do not.
            if (desc->dwBufferBytes % desc->lpwfxFormat->nBlockAlign != 0) return DSERR_INVALIDPARAM;
        }
        SoundBuffer* buffer = nullptr;
        const HRESULT hr = com::CreateObject(&buffer);
        if (FAILED(hr)) return DSERR_OUTOFMEMORY;
        try {
            buffer->Init(level_, primary, desc->lpwfxFormat, primary ? 0 : desc->dwBufferBytes);
        } catch (const std::bad_alloc&) {
            buffer->Release();
            return DSERR_OUTOFMEMORY;
        }
        *out = buffer;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD level) override {
        HRESULT injected = S_OK;
        if (Injected("SetCooperativeLevel", &injected)) return injected;
        // The window is checked for null but not kept.
        if (window == nullptr || level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY) return DSERR_INVALIDPARAM;
        level_->store(level);
        return S_OK;
    }

private:
    std::shared_ptr<std::atomic<DWORD>> level_ = std::make_shared<std::atomic<DWORD>>(0);
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace

bool DirectSoundFailCall(const char* operation, int nth, HRESULT result) {
    if (operation == nullptr || nth < 1) return false;
    bool known = false;
    for (const char* name : kOperations) known = known || std::strcmp(name, operation) == 0;
    if (!known) return false;
    std::lock_guard<std::mutex> guard(g_failLock);
    // Must be looked up before operator[] adds the entry. Replacing a pending failure leaves the
    // count alone, so that one entry still counts once.
    const bool added = Failures().count(operation) == 0;
    Failures()[operation] = Failure{nth, result};
    if (added) g_pendingFailures.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Sets the length of the run rather than adding to it; 0 or a negative count cancels it. The
// pending count changes just when the run begins or ends.
void DirectSoundFailPositionReads(int count) {
    std::lock_guard<std::mutex> guard(g_failLock);
    const bool had = g_failingReads > 0;
    g_failingReads = count > 0 ? count : 0;
    if (had && g_failingReads == 0) g_pendingFailures.fetch_sub(1, std::memory_order_acq_rel);
    if (!had && g_failingReads > 0) g_pendingFailures.fetch_add(1, std::memory_order_acq_rel);
}

void DirectSoundClearFailures() {
    std::lock_guard<std::mutex> guard(g_failLock);
    Failures().clear();
    g_failingReads = 0;
    g_pendingFailures.store(0, std::memory_order_release);
}

int DirectSoundLiveObjects() { return g_live.load(std::memory_order_relaxed); }

long long DirectSoundPositionReads() { return g_positionReads.load(std::memory_order_relaxed); }

}  // namespace plat

extern "C" HRESULT DirectSoundCreate8(const GUID* device, LPDIRECTSOUND8* out, IUnknown* outer) {
    HRESULT injected = S_OK;
    if (plat::Injected("DirectSoundCreate8", &injected)) {
        if (out != nullptr) *out = nullptr;
        return injected;
    }
    if (out == nullptr) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer != nullptr) return DSERR_NOAGGREGATION;
    // GUID_NULL is taken as the default device too.
    if (device != nullptr && *device != DSDEVID_DefaultPlayback && *device != GUID_NULL) return DSERR_NODRIVER;
    plat::SoundDevice* made = nullptr;
    if (FAILED(plat::com::CreateObject(&made))) return DSERR_OUTOFMEMORY;
    *out = made;
    return S_OK;
}
