// The cabinet link: the player's end of the serial line to the cabinet's controller board. It
// reads the board's 26-byte input state frames (through the framed reader), keeps a copy of the
// last one for the getters, turns the coin bits into debounced coin events and coin totals, and
// sends the link, axis and output commands, each whole under the link lock, with a keep-alive
// thread that repeats the link-enable command every 15 s. Getters, coin calls and commands may
// be called from any thread; frames arrive on the reader thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mfc/mfc_sync.h"
#include "platform/win32/types.h"
#include "player/cabinet/com_port.h"

// A scoped lock on a CCriticalSection: taken when built (waiting as long as it takes), released
// when destroyed.
class CAutoLock {
public:
    explicit CAutoLock(CCriticalSection& section) : section_(section) { section_.Lock(); }
    virtual ~CAutoLock() { section_.Unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;

private:
    CCriticalSection& section_;
};

// Output bits of the axis and output commands.
namespace motion_bits {
inline constexpr BYTE kGunAVibrate = 0x01;
inline constexpr BYTE kGunBVibrate = 0x02;
inline constexpr BYTE kGunALight = 0x04;
inline constexpr BYTE kGunBLight = 0x08;
inline constexpr BYTE k3DMode = 0x10;
inline constexpr BYTE kPlatformLight = 0x20;
inline constexpr BYTE kGunAPlay = 0x40;
inline constexpr BYTE kGunBPlay = 0x80;
}  // namespace motion_bits

class CMotion : public CComPort {
public:
    static constexpr DWORD kKeepAliveMs = 15000;
    static constexpr DWORD kCoinGapMs = 100;
    static constexpr LONG kInputFrameLength = 26;

    CMotion();
    // Stops a link that still runs, so no thread outlives the locks.
    ~CMotion() override;

    // Starts the link: port object and reader, COM1 opened for 26-byte '@' frames, the enable
    // command sent, the keep-alive started. True at once while a port object exists (also in
    // the half state a failed open leaves). False when the port object or the reader cannot be
    // made (undone) or COM1 cannot be opened (the reader stays until Stop).
    bool Start();
    // Stops the keep-alive, sends the stored output bits without the 3D bit, then the disable
    // command, closes COM1 and ends the reader. Safe on a link that never started.
    void Stop();

    // Takes a valid input frame: frames of a kind other than 0x80 (and short ones) change
    // nothing; otherwise the copy, the link-alive flag and the coins follow it.
    void OnFrame(const BYTE* frame, LONG length) override;

    void SendEnable(bool enable);
    // An axis frame with the stored output bits (plus 0x10 in 3D mode) and the low byte of each
    // axis, sent whether or not the link is alive.
    void SendAxes(int axis1, int axis2, int axis3, int axis4);
    // An output frame carrying exactly `bits`.
    void SendOutputs(BYTE bits);
    // Stores `bits`; once the link is alive, also sends them (plus 0x10 in 3D mode).
    void SetOutputs(BYTE bits);
    // Stores the 3D-mode flag; nothing is sent until the next axis or output command.
    void Set3DMode(int on);

    // Takes one pending coin event of that player: false when there is none.
    bool TakeCoinA();
    bool TakeCoinB();
    // The third pending counter, which nothing raises: always false until something does.
    bool TakeCoin();
    // Count one coin into the total (with a trace line), under that player's coin lock.
    void AddCoinA();
    void AddCoinB();
    // Spend `n` coins: the total never goes below 0 (nor past INT32_MAX for a negative n).
    void DecCoinsA(int n);
    void DecCoinsB(int n);
    int GetCoinsA();
    int GetCoinsB();

    // State getters over the last accepted frame (all 0 before the first). Each reads one
    // frame whole and returns true.
    bool GetGunAButtons(int* value);
    bool GetGunBButtons(int* value);
    bool GetGunAX(int* value);
    bool GetGunAY(int* value);
    bool GetGunBX(int* value);
    bool GetGunBY(int* value);
    // 1 before the first frame.
    bool GetGunError(int* value);
    // 0 and 0 before the first frame.
    bool GetWheel(int* rotate, int* speed);
    // axis 1 min, axis 1 max, ... axis 4 max; zeros before the first frame.
    bool GetAxisRange(int* ranges8);
    // The auxiliary receive buffer, which nothing fills: `count` (at most 64) zero bytes.
    void GetAuxiliary(BYTE* out, int count);

    bool LinkAlive() const { return linkAlive_.load(); }
    BYTE OutputBits() const { return outputBits_.load(); }

    static DWORD KeepAliveThreadProc(LPVOID link);

protected:
    void OnLineLost() override;

private:
    void KeepAliveLoop();
    // Writes one whole command under the link lock.
    void Send(const BYTE* bytes, DWORD count);
    // Copies the 24 kept bytes of the frame copy as one frame.
    void CopyFrame(BYTE* out) const;

    HANDLE keepAliveThread_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    // The frame copy (bytes 0 to 23 of the last accepted frame) under a sequence count: the
    // reader thread is its only writer, and a getter that overlapped a write reads again, so it
    // always sees one whole frame.
    std::atomic<uint32_t> frameSeq_{0};
    std::atomic<uint64_t> frameWords_[3] = {};
    BYTE auxiliary_[64] = {};
    std::atomic<LONG> threeD_{0};
    std::atomic<bool> keepAliveStop_{false};
    DWORD lastCoinTickA_ = 0;  // reader thread only
    DWORD lastCoinTickB_ = 0;
    volatile LONG pendingCoin_ = 0;
    volatile LONG pendingCoinA_ = 0;
    volatile LONG pendingCoinB_ = 0;
    CCriticalSection linkLock_;
    CCriticalSection coinLockA_;
    CCriticalSection coinLockB_;
    LONG coinsA_ = 0;
    LONG coinsB_ = 0;
    std::atomic<BYTE> outputBits_{0};
    std::atomic<bool> linkAlive_{false};
};

// The process's one cabinet link, made at program start by CreateMotionLink and stopped and
// destroyed by DestroyMotionLink, the first step of the player's exit function. Null outside
// that span.
extern CMotion* g_Motion;

// Makes g_Motion (once; a second call keeps the first).
void CreateMotionLink();
// The cabinet-link step of the player's exit function: stops and destroys g_Motion.
void DestroyMotionLink();
