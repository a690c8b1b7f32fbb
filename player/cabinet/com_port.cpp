#include "player/cabinet/com_port.h"

#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable.h"
#include "player/cabinet/object_map.h"

namespace {

constexpr LONG kPort = 1;
constexpr DWORD kIdlePassMs = 100;
std::atomic<bool> g_failNextThreadStart{false};

}  // namespace

namespace cabinet::testing {
void FailNextReaderThreadStart() { g_failNextThreadStart.store(true); }
}  // namespace cabinet::testing

CComPort::CComPort() {
    InitializeCriticalSection(&lock_);
    idleWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    scanner_.SetRule(0x40, 26);
}

CComPort::~CComPort() {
    Stop();
    if (ISerialPort* port = port_.exchange(nullptr)) port->Release();
    if (idleWake_ != nullptr) CloseHandle(idleWake_);
    DeleteCriticalSection(&lock_);
}

HRESULT CComPort::Start() {
    ISerialPort* port = nullptr;
    const HRESULT hr = cabinet::CreatePlayerObject(CLSID_SerialPort, nullptr, IID_ISerialPort,
                                                   reinterpret_cast<void**>(&port));
    if (FAILED(hr)) return hr;
    stop_.store(false);
    lineLost_.store(false);
    port_.store(port);
    HANDLE thread = nullptr;
    if (!g_failNextThreadStart.exchange(false)) {
        thread = CreateThread(nullptr, 0, &CComPort::ReaderThreadProc, this, 0, nullptr);
    }
    if (thread == nullptr) {
        port_.store(nullptr);
        port->Release();
        return E_FAIL;
    }
    readerThread_ = thread;
    return S_OK;
}

HRESULT CComPort::Open(BYTE startByte, LONG frameLength) {
    ISerialPort* port = port_.load();
    if (port == nullptr) return E_FAIL;
    if (frameLength < cabinet::FrameScanner::kMinLength || frameLength > cabinet::FrameScanner::kMaxLength) {
        return E_INVALIDARG;
    }
    lockWaiters_.fetch_add(1);
    if (idleWake_ != nullptr) SetEvent(idleWake_);
    EnterCriticalSection(&lock_);
    lockWaiters_.fetch_sub(1);
    scanner_.SetRule(startByte, static_cast<int>(frameLength));
    HRESULT hr = port->GetHandle(kPort, nullptr);
    if (hr == S_OK) {
        LeaveCriticalSection(&lock_);
        return S_OK;
    }
    hr = port->Open(kPort);
    if (FAILED(hr)) {
        LeaveCriticalSection(&lock_);
        return hr;
    }
    hr = port->SetConfig(kPort, SerialPortConfig{19200, 8, 0, 0, 0});
    LeaveCriticalSection(&lock_);
    if (idleWake_ != nullptr) SetEvent(idleWake_);  // the reader starts reading now
    return hr;
}

void CComPort::Write(const BYTE* bytes, DWORD count) {
    ISerialPort* port = port_.load();
    if (port == nullptr || count == 0) return;
    DWORD done = count;
    port->WriteAll(kPort, bytes, &done);  // errors and short writes are not the caller's concern
}

HRESULT CComPort::Stop() {
    stop_.store(true);
    if (idleWake_ != nullptr) SetEvent(idleWake_);
    ISerialPort* port = port_.load();
    // The reader is ended before its port object goes, so it never uses a released object.
    if (port != nullptr) port->Close(kPort);
    if (readerThread_ != nullptr) {
        WaitForSingleObject(readerThread_, INFINITE);
        CloseHandle(readerThread_);
        readerThread_ = nullptr;
    }
    if (ISerialPort* owned = port_.exchange(nullptr)) owned->Release();
    return S_OK;
}

DWORD CComPort::ReaderThreadProc(LPVOID self) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    static_cast<CComPort*>(self)->ReadLoop();
    return 0;
}

void CComPort::ReadLoop() {
    ISerialPort* port = port_.load();
    while (!stop_.load()) {
        // Until Open the port is closed: the reader idles 100 ms a pass outside its lock, woken
        // early by Open and Stop, so neither waits out a pause.
        if (idleWake_ != nullptr && port->GetHandle(kPort, nullptr) != S_OK) {
            WaitForSingleObject(idleWake_, kIdlePassMs);
            continue;
        }
        EnterCriticalSection(&lock_);
        DWORD got = scanner_.ReadRoom();
        const HRESULT hr = port->Read(kPort, scanner_.ReadTarget(), &got);
        if (FAILED(hr)) {
            got = 0;
            // A failed Read on an open port is a device that has gone: reported once.
            if (hr == E_FAIL && !stop_.load() && port->GetHandle(kPort, nullptr) == S_OK &&
                !lineLost_.exchange(true)) {
                OnLineLost();
            }
        }
        // A failed or empty Read leaves the kept tail for the next one.
        scanner_.Scan(got, [this](const BYTE* bytes, int length) {
            std::memcpy(frame_, bytes, static_cast<size_t>(length));
            OnFrame(frame_, length);
        });
        LeaveCriticalSection(&lock_);
        while (lockWaiters_.load() > 0 && !stop_.load()) SwitchToThread();
    }
}
