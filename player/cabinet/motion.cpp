/*
 * Talks to the cabinet over a serial port in both directions. Incoming frames reach OnFrame, which
 * publishes their first 24 bytes under a sequence count and counts coins; the getters copy those
 * bytes without a lock. Commands leave through Send, whose lock keeps those of the callers and of
 * the keep-alive thread apart. Start opens the port, sends enable and starts that thread; Stop
 * ends the thread first, then sends the last commands and closes the port.
 */
#include "player/cabinet/motion.h"

#include <climits>
#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "player/app/cp936_texts.h"
#include "player/app/debug_trace.h"

namespace {

constexpr BYTE kStartByte = 0x40;
constexpr BYTE kKindState = 0x80;
constexpr BYTE kLinkCommand = 0x50;
constexpr BYTE kLinkEnable = 0x90;
constexpr BYTE kLinkDisable = 0x91;
constexpr BYTE kCommandEnd = 0x0D;
constexpr BYTE kCoinBit = 0x80;
constexpr size_t kCopiedBytes = 24;  // bytes 0 to 23: the check bytes are not kept
// The longest a stop request goes unnoticed while the keep-alive thread sleeps instead of waiting
// on its event.
constexpr DWORD kStopSliceMs = 100;

constexpr TraceSite kCoinASite = {"Motion", 443, kTraceInfo};
constexpr TraceSite kCoinBSite = {"Motion", 450, kTraceInfo};

// Reads an unsigned 16-bit value, high byte first: 0x12 0x34 gives 18 * 256 + 52 = 4660.
int Pair(const BYTE* frame, int at) { return frame[at] * 256 + frame[at + 1]; }

// Keeps a coin total between 0 and INT32_MAX. Callers compute in 64 bits, so neither a full total
// plus one nor a large negative count overflows before it is clamped.
LONG ClampTotal(LONGLONG total) {
    if (total < 0) return 0;
    return total > INT32_MAX ? INT32_MAX : static_cast<LONG>(total);
}

}  // namespace

CMotion* g_Motion = nullptr;

void CreateMotionLink() {
    if (g_Motion == nullptr) g_Motion = new CMotion();
}

void DestroyMotionLink() {
    CMotion* link = g_Motion;
    // Cleared before the link stops, so code that looks at g_Motion from here on finds no link
    // instead of one being torn down.
    g_Motion = nullptr;
    if (link == nullptr) return;
    link->Stop();
    delete link;
}

CMotion::CMotion() = default;

CMotion::~CMotion() {
    // Stops here, while the members that the keep-alive thread uses still exist.
    if (HasPortObject() || keepAliveThread_ != nullptr) Stop();
}

// Returns true at once when there already is a port object, so a second call starts no second
// thread.
bool CMotion::Start() {
    if (HasPortObject()) return true;
    if (CComPort::Start() != S_OK) {
        CComPort::Stop();
        return false;
    }
    if (Open(kStartByte, kInputFrameLength) != S_OK) return false;
    // Sent at once, because the thread waits a whole interval before its first enable.
    SendEnable(true);
    // An earlier Stop left the flag true. It must be cleared before the thread exists, or the loop
    // would end on its first check.
    keepAliveStop_.store(false);
    stopEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    keepAliveThread_ = CreateThread(nullptr, 0, &CMotion::KeepAliveThreadProc, this, 0, nullptr);
    return true;
}

// The flag is set before the event, so a thread woken by either finds the stop request. The join
// comes before the event is closed, since the thread waits on it, and before the last commands, so
// that no keep-alive enable can follow the disable.
void CMotion::Stop() {
    keepAliveStop_.store(true);
    if (stopEvent_ != nullptr) SetEvent(stopEvent_);
    if (keepAliveThread_ != nullptr) {
        WaitForSingleObject(keepAliveThread_, INFINITE);
        CloseHandle(keepAliveThread_);
        keepAliveThread_ = nullptr;
    }
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    // The last output command switches 3D mode off, whichever way the bit got in.
    SendOutputs(static_cast<BYTE>(outputBits_.load() & ~motion_bits::k3DMode));
    SendEnable(false);
    CComPort::Stop();
}

DWORD CMotion::KeepAliveThreadProc(LPVOID link) {
    static_cast<CMotion*>(link)->KeepAliveLoop();
    return 0;
}

void CMotion::KeepAliveLoop() {
    while (!keepAliveStop_.load()) {
        // Waits out one interval, or less when Stop sets the event. A timeout is the normal case
        // and leads to the next enable.
        const DWORD result = WaitForSingleObject(stopEvent_, kKeepAliveMs);
        if (result == WAIT_OBJECT_0) break;
        if (result != WAIT_TIMEOUT) {
            // A wait that cannot be made must not turn into a stream of commands: the interval
            // is slept out in slices that watch the stop flag.
            for (DWORD slept = 0; slept < kKeepAliveMs && !keepAliveStop_.load(); slept += kStopSliceMs) {
                Sleep(kStopSliceMs);
            }
            // Leaves without one more enable when the stop came during the sleep.
            if (keepAliveStop_.load()) break;
        }
        SendEnable(true);
    }
}

// The lock covers a whole command, so bytes from two threads never mix within a frame.
void CMotion::Send(const BYTE* bytes, DWORD count) {
    CAutoLock lock(linkLock_);
    Write(bytes, count);
}

void CMotion::SendEnable(bool enable) {
    const BYTE command[3] = {kLinkCommand, enable ? kLinkEnable : kLinkDisable, kCommandEnd};
    Send(command, sizeof command);
}

// Sends whether or not a frame has arrived. Each axis is cut to its low byte, so 300 goes out as
// 44 and -19 as 237. The 3D flag is added to a copy of the bits and never stored.
void CMotion::SendAxes(int axis1, int axis2, int axis3, int axis4) {
    BYTE bits = outputBits_.load();
    if (threeD_.load()) bits |= motion_bits::k3DMode;
    BYTE frame[10] = {kStartByte,
                      kKindState,
                      bits,
                      static_cast<BYTE>(axis1 & 0xFF),
                      static_cast<BYTE>(axis2 & 0xFF),
                      static_cast<BYTE>(axis3 & 0xFF),
                      static_cast<BYTE>(axis4 & 0xFF),
                      kCommandEnd,
                      0,
                      0};
    // The check byte is the XOR of the first eight bytes. For bits 0x05 and zero axes that is 0x40
    // ^ 0x80 ^ 0x05 ^ 0x0D = 0xC8. The last byte stays 0.
    for (int i = 0; i < 8; ++i) frame[8] ^= frame[i];
    Send(frame, sizeof frame);
}

// The same layout as SendAxes with every axis zero. The 3D flag is left to the caller, because
// Stop needs to send the bits without it.
void CMotion::SendOutputs(BYTE bits) {
    BYTE frame[10] = {kStartByte, kKindState, bits, 0, 0, 0, 0, kCommandEnd, 0, 0};
    for (int i = 0; i < 8; ++i) frame[8] ^= frame[i];
    Send(frame, sizeof frame);
}

void CMotion::SetOutputs(BYTE bits) {
    // Stored even when nothing is sent, so bits set before the first frame go out with the next
    // SendAxes.
    outputBits_.store(bits);
    if (!linkAlive_.load()) return;
    SendOutputs(threeD_.load() ? static_cast<BYTE>(bits | motion_bits::k3DMode) : bits);
}

void CMotion::Set3DMode(int on) { threeD_.store(on); }

void CMotion::OnFrame(const BYTE* frame, LONG length) {
    // A null, short or other kind of frame is dropped before anything changes, so the last good
    // state stays readable.
    if (frame == nullptr || length < kInputFrameLength || frame[1] != kKindState) return;
    uint64_t words[3];
    std::memcpy(words, frame, kCopiedBytes);
    // A plain read is enough as long as one thread alone calls OnFrame: nobody else changes the
    // count.
    const uint32_t seq = frameSeq_.load(std::memory_order_relaxed);
    // Odd while a write is under way. Each word is stored with release, so a getter that sees a
    // new word also sees the odd count after it and reads again.
    frameSeq_.store(seq + 1, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i) frameWords_[i].store(words[i], std::memory_order_release);
    frameSeq_.store(seq + 2, std::memory_order_release);
    // Set after the frame is published, so whoever sees the link alive can already read a real
    // frame.
    if (!linkAlive_.load(std::memory_order_relaxed)) linkAlive_.store(true);
    ClearLineLost();
    // A coin counts when its bit was absent from the frames for more than 100 ms; the tick of
    // every frame with the bit is kept, so a held bit counts once.
    if (frame[2] & kCoinBit) {
        const DWORD now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps to 0. With the bit at
        // 1000, 1010 and 1020 ms, one coin counts; the next at 1200 is 180 ms after the last and
        // counts again.
        if (static_cast<DWORD>(now - lastCoinTickA_) > kCoinGapMs) {
            // Each coin goes into two tallies: a pending event for TakeCoinA and the total that
            // DecCoinsA spends.
            InterlockedIncrement(&pendingCoinA_);
            AddCoinA();
        }
        lastCoinTickA_ = now;
    }
    if (frame[3] & kCoinBit) {
        const DWORD now = GetTickCount();
        if (static_cast<DWORD>(now - lastCoinTickB_) > kCoinGapMs) {
            InterlockedIncrement(&pendingCoinB_);
            AddCoinB();
        }
        lastCoinTickB_ = now;
    }
}

void CMotion::OnLineLost() { TRACE_AT("Motion", kTraceError, "%s lost", "COM1"); }

namespace {

// Takes one event from a pending counter that only one thread decrements.
bool TakeFrom(volatile LONG* pending) {
    // Adding 0 is an atomic read. Between this check and the decrement other threads can only
    // raise the counter, so it never drops below zero.
    if (InterlockedExchangeAdd(pending, 0) <= 0) return false;
    InterlockedDecrement(pending);
    return true;
}

}  // namespace

bool CMotion::TakeCoinA() { return TakeFrom(&pendingCoinA_); }
bool CMotion::TakeCoinB() { return TakeFrom(&pendingCoinB_); }
// Reads a third counter, which OnFrame does not raise.
bool CMotion::TakeCoin() { return TakeFrom(&pendingCoin_); }

void CMotion::AddCoinA() {
    CAutoLock lock(coinLockA_);
    DebugTrace(&kCoinASite, "%s", cp936::kPlayerACoin);
    coinsA_ = ClampTotal(static_cast<LONGLONG>(coinsA_) + 1);
}

void CMotion::AddCoinB() {
    CAutoLock lock(coinLockB_);
    DebugTrace(&kCoinBSite, "%s", cp936::kPlayerBCoin);
    coinsB_ = ClampTotal(static_cast<LONGLONG>(coinsB_) + 1);
}

// A negative n adds coins. Taking more than there are leaves 0, and the caller is not told.
void CMotion::DecCoinsA(int n) {
    CAutoLock lock(coinLockA_);
    coinsA_ = ClampTotal(static_cast<LONGLONG>(coinsA_) - n);
}

void CMotion::DecCoinsB(int n) {
    CAutoLock lock(coinLockB_);
    coinsB_ = ClampTotal(static_cast<LONGLONG>(coinsB_) - n);
}

int CMotion::GetCoinsA() {
    CAutoLock lock(coinLockA_);
    return coinsA_;
}

int CMotion::GetCoinsB() {
    CAutoLock lock(coinLockB_);
    return coinsB_;
}

// Copies a frame that belongs together: the count must be even and the same before and after the
// words are read. Otherwise OnFrame was writing, and the copy starts over.
void CMotion::CopyFrame(BYTE* out) const {
    for (;;) {
        const uint32_t before = frameSeq_.load(std::memory_order_acquire);
        uint64_t words[3];
        for (int i = 0; i < 3; ++i) words[i] = frameWords_[i].load(std::memory_order_acquire);
        if (!(before & 1) && frameSeq_.load(std::memory_order_relaxed) == before) {
            std::memcpy(out, words, kCopiedBytes);
            return;
        }
        SwitchToThread();  // a frame is being written: read again once it is whole
    }
}

bool CMotion::GetGunAButtons(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = f[2];
    return true;
}

bool CMotion::GetGunBButtons(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = f[3];
    return true;
}

bool CMotion::GetGunAX(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = Pair(f, 7);
    return true;
}

bool CMotion::GetGunAY(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = Pair(f, 9);
    return true;
}

bool CMotion::GetGunBX(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = Pair(f, 11);
    return true;
}

bool CMotion::GetGunBY(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = Pair(f, 13);
    return true;
}

// The first byte tells whether a frame has ever arrived. Until then the answer is 1, so that a
// silent line reads as an error and not as code 0.
bool CMotion::GetGunError(int* value) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    *value = f[0] == kStartByte ? f[4] : 1;
    return true;
}

// Rotation is the same byte that GetGunError reports as its code.
bool CMotion::GetWheel(int* rotate, int* speed) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    const bool seen = f[0] == kStartByte;
    *rotate = seen ? f[4] : 0;
    *speed = seen ? f[5] : 0;
    return true;
}

bool CMotion::GetAxisRange(int* ranges8) {
    BYTE f[kCopiedBytes];
    CopyFrame(f);
    const bool seen = f[0] == kStartByte;
    // The ranges are bytes 15 to 22, within the 24 that are kept.
    for (int i = 0; i < 8; ++i) ranges8[i] = seen ? f[15 + i] : 0;
    return true;
}

void CMotion::GetAuxiliary(BYTE* out, int count) {
    // A larger count is cut to the size of the buffer, and the rest of `out` stays untouched. Zero
    // or a negative count copies nothing.
    if (count > static_cast<int>(sizeof auxiliary_)) count = sizeof auxiliary_;
    if (count > 0) std::memcpy(out, auxiliary_, static_cast<size_t>(count));
}
