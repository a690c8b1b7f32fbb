// The framed reader of serial port 1 (COM1): owns one serial-port object, runs a reader thread at
// high priority that reads what the line delivers, cuts frames by the frame rule (start byte,
// 0x0D, XOR check) and hands each valid frame to OnFrame, and writes raw commands to the same
// port. A base class: the derived link supplies OnFrame, which runs on the reader thread with
// the reader's lock held and must not wait for anything that needs that lock.
#pragma once

#include <atomic>

#include "platform/win32/sync.h"
#include "platform/win32/types.h"
#include "player/cabinet/frame_scanner.h"
#include "player/cabinet/serial_port.h"

class CComPort {
public:
    CComPort();
    virtual ~CComPort();
    CComPort(const CComPort&) = delete;
    CComPort& operator=(const CComPort&) = delete;

    // Makes the serial-port object and starts the reader thread; the port is not opened here (the
    // reader idles, 100 ms a pass outside its lock, until Open or Stop wakes it). The object's
    // creation failure is returned; when the thread cannot be started the object is released
    // again and the answer is E_FAIL.
    HRESULT Start();
    // Sets the frame rule and opens COM1 at 19200 8N1 without handshake. E_FAIL without a port
    // object; E_INVALIDARG (nothing changes) for a length outside 2 to 64; with COM1 already open
    // only the rule changes. Waits for the Read in progress (it takes the reader's lock).
    HRESULT Open(BYTE startByte, LONG frameLength);
    // Writes `count` bytes to port 1 when the port object exists; errors are not reported.
    void Write(const BYTE* bytes, DWORD count);
    // Ends the reader: sets the stop flag, closes port 1 (which releases a blocked Read), waits
    // for the thread, then releases the port object. S_OK.
    HRESULT Stop();

    // The frame handler, called for each valid frame on the reader thread.
    virtual void OnFrame(const BYTE* frame, LONG length) = 0;

    // Whether the line was lost (the device went away) since the last Start or accepted frame.
    bool LineLost() const { return lineLost_.load(); }

protected:
    // Whether Start made the port object and Stop has not released it yet.
    bool HasPortObject() const { return port_.load() != nullptr; }
    // Called once, on the reader thread, when the open port's device has gone. The base does
    // nothing.
    virtual void OnLineLost() {}
    // A frame was accepted: the line works, so a loss will be reported again.
    void ClearLineLost() {
        if (lineLost_.load(std::memory_order_relaxed)) lineLost_.store(false);
    }

private:
    static DWORD ReaderThreadProc(LPVOID self);
    void ReadLoop();

    CRITICAL_SECTION lock_;
    std::atomic<ISerialPort*> port_{nullptr};
    BYTE frame_[64] = {};
    HANDLE readerThread_ = nullptr;
    std::atomic<bool> stop_{false};
    cabinet::FrameScanner scanner_;  // holds the start byte and the frame length
    std::atomic<bool> lineLost_{false};
    // Callers waiting for the lock (Open). The reader lets them in between two passes, since a
    // critical section is not fair and the reader takes it again at once.
    std::atomic<int> lockWaiters_{0};
    // Wakes the reader's idle pass while the port is closed (set by Open and Stop).
    HANDLE idleWake_ = nullptr;
};

namespace cabinet::testing {

// Makes the next reader-thread start of any CComPort fail, as an exhausted process would.
void FailNextReaderThreadStart();

}  // namespace cabinet::testing
