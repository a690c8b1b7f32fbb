/*
 * Drives serial devices through overlapped Win32 I/O, with one table entry per port number. The
 * open calls end in OpenPath, which stores the device handle and applies the default settings; the
 * other calls fetch that handle through GetHandle and answer its error for a closed port. Read
 * waits for a line event, remembers how many bytes the driver holds and takes them over one or
 * more calls, while the chunked and line calls loop over Read and Write. State shared between
 * threads sits in the entry's atomics: Close clears the handle first, then wakes and waits for a
 * running Read through the busy count.
 */
#include "player/cabinet/serial_port.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/serial.h"
#include "platform/win32/waitable.h"

namespace {

constexpr DWORD kEventMask = EV_RXCHAR | EV_RXFLAG | EV_CTS | EV_DSR | EV_RLSD | EV_RING;  // 0x13B
// The ABORT flags end transfers still in progress, the CLEAR flags empty the driver queues.
// Applying new settings therefore cuts short a transfer that runs beside it.
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kChunk = 4096;
constexpr DWORD kQueueSize = 2048;
constexpr DWORD kPollPauseMs = 100;

// The flow-control flags of one handshake: CTS and DSR output flow, DTR and RTS control, XON/XOFF
// both ways.
void SetFlow(DCB* dcb, bool ctsDsr, DWORD dtr, DWORD rts, bool xonXoff) {
    dcb->fOutxCtsFlow = ctsDsr;
    dcb->fOutxDsrFlow = ctsDsr;
    dcb->fDtrControl = dtr;
    dcb->fRtsControl = rts;
    dcb->fOutX = xonXoff;
    dcb->fInX = xonXoff;
}

// Raises DTR and RTS after a new configuration, whatever its handshake says.
void RaiseLines(HANDLE handle) {
    EscapeCommFunction(handle, SETDTR);
    EscapeCommFunction(handle, SETRTS);
}

}  // namespace

// One entry more than there are ports, so a port number indexes the table directly, without
// subtracting 1.
HRESULT CSerialPort::FinalConstruct() {
    ports_.reset(new (std::nothrow) SerialPortEntry[kPorts + 1]);
    return ports_ ? S_OK : E_OUTOFMEMORY;
}

// The table is null when FinalConstruct could not allocate it. Closed entries cost nothing here,
// since Close answers SP_E_NOTOPEN for them at once.
void CSerialPort::FinalRelease() {
    if (!ports_) return;
    for (LONG port = 1; port <= kPorts; ++port) Close(port);
    ports_.reset();
}

// The gate for the other calls: S_OK means the number is in range and the entry held a handle at
// this moment. A Close on another thread can still take the handle right afterwards. Example for
// the range test: port 255 gives 254 and passes, port 256 gives 255 and fails, port 0 wraps to
// 0xFFFFFFFF and fails.
HRESULT CSerialPort::GetHandle(LONG port, HANDLE* handle) {
    // Taken unsigned, port 0 and negative numbers are out of range as well.
    if (static_cast<DWORD>(port) - 1u > static_cast<DWORD>(kPorts - 1)) return SP_E_BADINDEX;
    HANDLE h = ports_[port].handle.load();
    if (handle) *handle = h;
    if (h == INVALID_HANDLE_VALUE) return SP_E_DENIED;
    return h == nullptr ? SP_E_NOTOPEN : S_OK;
}

HRESULT CSerialPort::Open(LONG port) {
    const HRESULT hr = GetHandle(port, nullptr);
    if (hr != SP_E_NOTOPEN) return hr;  // S_OK: already open
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(port));
    return OpenPath(name, port);
}

HRESULT CSerialPort::OpenByName(const char* path, LONG port) {
    // The port is checked before the path, so a port that is already open answers S_OK even with a
    // null path.
    const HRESULT hr = GetHandle(port, nullptr);
    if (hr != SP_E_NOTOPEN) return hr;
    if (path == nullptr) return E_INVALIDARG;
    return OpenPath(path, port);
}

HRESULT CSerialPort::OpenPath(const char* path, LONG port) {
    // Share mode 0 makes the open exclusive. FILE_FLAG_OVERLAPPED keeps a pending read from
    // holding up a write on the same handle.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    // A refused open (ERROR_ACCESS_DENIED) leaves the entry closed like any other failure, so a
    // later Open tries again.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return E_FAIL;
    SerialPortEntry& entry = ports_[port];
    // Stored before the settings are applied, because SetDefaultConfig finds the device through
    // GetHandle; a failure below has to take it out again.
    entry.handle.store(handle);
    const HRESULT hr = SetDefaultConfig(port);
    if (FAILED(hr)) {
        CloseHandle(handle);
        entry.handle.store(nullptr);
        return hr;
    }
    entry.readEvent.store(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    entry.writeEvent.store(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    return hr;
}

HRESULT CSerialPort::OpenRange(LONG first, LONG count) {
    // Widened to 64 bits so that a large first plus count cannot overflow. Example: first 250 with
    // count 6 ends at 255 and passes, count 7 ends at 256 and is refused.
    if (first < 1 || static_cast<LONGLONG>(first) + count - 1 > kPorts) return SP_E_BADINDEX;
    bool any = false;
    for (LONG port = first; port < first + count; ++port) {
        // A port that was already open counts as a success, and a failing port does not stop the
        // rest.
        if (SUCCEEDED(Open(port))) any = true;
    }
    return any ? S_OK : E_FAIL;
}

HRESULT CSerialPort::Close(LONG port) {
    HANDLE handle = nullptr;
    HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    SerialPortEntry& entry = ports_[port];
    // Only one Close gets the handle, should two race.
    if (!entry.handle.compare_exchange_strong(handle, nullptr)) return SP_E_NOTOPEN;
    // Taken out of the entry now but closed only after the device handle, since they are still
    // signalled below.
    HANDLE readEvent = entry.readEvent.exchange(nullptr);
    HANDLE writeEvent = entry.writeEvent.exchange(nullptr);
    entry.eventMask.store(0);  // the queue count stays as it was

    // Wakes a transfer waiting in FinishPending; if its I/O is still incomplete, the loop there
    // waits again.
    if (readEvent) SetEvent(readEvent);
    if (writeEvent) SetEvent(writeEvent);
    SetCommMask(handle, 0);  // ends a Read's comm-event wait
    // Queued output (the last commands before a close) reaches the line first; only the input
    // side is purged, since a transmit purge would drop those bytes.
    FlushFileBuffers(handle);
    EscapeCommFunction(handle, CLRRTS);
    EscapeCommFunction(handle, CLRDTR);
    PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR);
    CloseHandle(handle);
    if (readEvent) CloseHandle(readEvent);
    if (writeEvent) CloseHandle(writeEvent);

    // With no Read running, busy goes from 0 to 1 and there is nothing to wait for. With one
    // running it goes from 1 to 2, and the loop ends when that Read's own decrement brings it back
    // to 1.
    if (entry.busy.fetch_add(1) > 0) {
        while (entry.busy.load() > 1) Sleep(10);
    }
    entry.busy.store(0);
    return S_OK;
}

HRESULT CSerialPort::Purge(LONG port) {
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    // Without the ABORT flags, unlike kPurgeAll: queued bytes go, but transfers in progress are
    // not cancelled.
    PurgeComm(handle, PURGE_TXCLEAR | PURGE_RXCLEAR);
    return S_OK;
}

HRESULT CSerialPort::ClearError(LONG port, DWORD* errors) {
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    DWORD word = 0;
    if (!ClearCommError(handle, &word, nullptr)) return E_FAIL;
    if (errors) *errors = word;
    return S_OK;
}

HRESULT CSerialPort::GetEvent(LONG port, DWORD* mask) {
    const HRESULT hr = GetHandle(port, nullptr);
    if (hr != S_OK) return hr;
    // Reading and clearing in one atomic step keeps a mask that Read stores at the same time from
    // being lost. A null mask pointer still clears the events.
    const DWORD events = ports_[port].eventMask.exchange(0);
    if (mask) *mask = events;
    return S_OK;
}

HRESULT CSerialPort::GetConfig(LONG port, SerialPortConfig* config) {
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    if (config == nullptr) return E_INVALIDARG;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) return E_FAIL;
    config->baud = dcb.BaudRate;
    config->dataBits = dcb.ByteSize;
    config->stopBits = dcb.StopBits;
    config->parity = dcb.Parity;
    config->handshake = 0;
    // Needs both lines under handshake control; the default settings use ENABLE and so report 0.
    // XON/XOFF is tested last and wins if both are set.
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) config->handshake = 1;
    if (dcb.fOutX && dcb.fInX) config->handshake = 2;
    return S_OK;
}

HRESULT CSerialPort::SetDefaultConfig(LONG port) {
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // Starts from the device's current state, so fields not assigned below keep their values.
    GetCommState(handle, &dcb);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fTXContinueOnXoff = 1;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fAbortOnError = 0;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Carriage return: its arrival raises EV_RXFLAG, which is part of kEventMask.
    dcb.EvtChar = 0x0D;
    if (!SetCommState(handle, &dcb)) return E_FAIL;
    // Order: read interval, read per byte, read constant, write per byte, write constant. A
    // 4096-byte write may thus take 4096 * 2 + 2000 = 10192 ms.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 1000, 2, 2000};
    if (!SetCommTimeouts(handle, &timeouts)) return E_FAIL;
    PurgeComm(handle, kPurgeAll);
    SetCommMask(handle, kEventMask);
    RaiseLines(handle);
    return S_OK;
}

HRESULT CSerialPort::SetConfig(LONG port, SerialPortConfig config) {
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) return hr;
    // The write time-out divides by the rate; fields that do not fit the device record would be
    // cut to other values.
    if (config.baud == 0 || config.dataBits > 0xFF || config.stopBits > 0xFF || config.parity > 0xFF) {
        return E_INVALIDARG;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle, &dcb);
    SetupComm(handle, kQueueSize, kQueueSize);
    // Integer division: 9600 baud gives 2 ms a byte, 19200 gives 1, and anything faster gives 0,
    // which leaves just the constant 2000 ms.
    COMMTIMEOUTS timeouts = {MAXDWORD, 0, 1000, 19200 / config.baud, 2000};
    SetCommTimeouts(handle, &timeouts);
    dcb.BaudRate = config.baud;
    dcb.ByteSize = static_cast<BYTE>(config.dataBits);
    dcb.Parity = static_cast<BYTE>(config.parity);
    dcb.StopBits = static_cast<BYTE>(config.stopBits);
    switch (config.handshake) {
        case 0:
            SetFlow(&dcb, false, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, false);
            break;
        case 1:
            SetFlow(&dcb, true, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_HANDSHAKE, false);
            break;
        case 2:
            SetFlow(&dcb, false, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, true);
            dcb.XonChar = 0x11;
            dcb.XoffChar = 0x13;
            // XON goes out when the input queue falls below 100 bytes, XOFF when less than 100
            // bytes of it are free: with a 2048-byte queue, above 1948 bytes.
            dcb.XonLim = 100;
            dcb.XoffLim = 100;
            break;
        default:
            break;  // the flags stay as read
    }
    if (!SetCommState(handle, &dcb)) return E_FAIL;
    PurgeComm(handle, kPurgeAll);
    // Setting the mask also ends a comm-event wait in progress, so a Read waiting on this port can
    // return with 0 bytes.
    SetCommMask(handle, kEventMask);
    // Must follow SetCommState, because handshakes 0 and 2 configure both lines as disabled.
    RaiseLines(handle);
    return S_OK;
}

DWORD CSerialPort::FinishPending(HANDLE handle, OVERLAPPED* overlapped) {
    DWORD total = 0;
    DWORD part = 0;
    // The event can be signalled before the transfer is done, as Close does; the result is then
    // ERROR_IO_INCOMPLETE and the wait is repeated. Any other error ends the loop with the bytes
    // moved so far.
    while (!GetOverlappedResult(handle, overlapped, &part, TRUE) && GetLastError() == ERROR_IO_INCOMPLETE) {
        total += part;
        part = 0;
    }
    return total + part;
}

HRESULT CSerialPort::Read(LONG port, BYTE* buffer, DWORD* count) {
    if (count == nullptr || *count == 0 || buffer == nullptr) return E_INVALIDARG;
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) {
        Sleep(kPollPauseMs);  // a caller polling a closed port waits here, never spins
        *count = 0;
        return hr;
    }
    SerialPortEntry& entry = ports_[port];
    if (entry.busy.fetch_add(1) != 0) {
        // Another Read runs: withdraw, and say plainly that nothing was read.
        entry.busy.fetch_sub(1);
        *count = 0;
        return S_OK;
    }
    // The device has gone (hang-up, I/O error): the claim goes at once, so Close never waits for
    // the pause, and the caller learns it after the pause.
    auto lost = [&] {
        // Forgets the remembered bytes, so the next Read waits for an event instead of asking for
        // data that is gone.
        entry.queueCount.store(0);
        entry.busy.fetch_sub(1);
        *count = 0;
        if (entry.handle.load() != handle) return S_OK;  // Close took the handle: not a loss
        Sleep(kPollPauseMs);
        return E_FAIL;
    };
    // Bytes left over from an earlier Read are taken without waiting, as they may raise no new
    // event.
    if (entry.queueCount.load() == 0) {
        DWORD events = 0;
        if (!WaitCommEvent(handle, &events, nullptr)) return lost();
        entry.eventMask.store(events);
        SetCommMask(handle, kEventMask);
        if (events & EV_RXCHAR) {
            COMSTAT stat{};
            DWORD errors = 0;
            // One EV_RXCHAR can stand for several bytes, so the driver is asked for the real
            // number.
            if (ClearCommError(handle, &errors, &stat)) entry.queueCount.store(stat.cbInQue);
        }
        if (entry.queueCount.load() == 0) {
            // An event without characters, or the wait ended by SetCommMask or Close.
            entry.busy.fetch_sub(1);
            *count = 0;
            return S_OK;
        }
    }
    const DWORD queued = entry.queueCount.load();
    const DWORD toRead = std::min(*count, queued);
    // Example: with 10 bytes queued and 4 asked for, 6 stay on record and the next Read skips the
    // wait.
    entry.queueCount.store(queued - toRead);
    OVERLAPPED overlapped{};
    overlapped.hEvent = entry.readEvent.load();
    DWORD done = 0;
    if (!ReadFile(handle, buffer, toRead, &done, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return lost();
        done = FinishPending(handle, &overlapped);
    }
    *count = done;
    entry.busy.fetch_sub(1);
    return done == 0 ? E_FAIL : S_OK;
}

HRESULT CSerialPort::Write(LONG port, const BYTE* buffer, DWORD* count) {
    if (count == nullptr || *count == 0 || buffer == nullptr) return E_INVALIDARG;
    HANDLE handle = nullptr;
    const HRESULT hr = GetHandle(port, &handle);
    if (hr != S_OK) {
        *count = 0;
        return hr;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = ports_[port].writeEvent.load();
    DWORD done = 0;
    // An error other than ERROR_IO_PENDING leaves done at 0, which ends as E_FAIL below because
    // *count is at least 1.
    if (!WriteFile(handle, buffer, *count, &done, &overlapped) && GetLastError() == ERROR_IO_PENDING) {
        done = FinishPending(handle, &overlapped);
    }
    const DWORD wanted = *count;
    *count = done;
    return done < wanted ? E_FAIL : S_OK;
}

namespace {

// Moves *count bytes in chunks of at most 4096 through `step` (a Read or a Write), stopping at
// the first failure; *count receives the total and the result is the last step's.
template <class Byte, class Step>
HRESULT InChunks(Byte* buffer, DWORD* count, Step step) {
    if (count == nullptr || *count == 0) return E_INVALIDARG;
    const DWORD wanted = *count;
    DWORD total = 0;
    HRESULT hr = S_OK;
    do {
        // Example: 10000 bytes go as 4096, 4096 and 1808. A step that succeeds with 0 bytes does
        // not end the loop, so ReadAll keeps waiting for the rest.
        DWORD chunk = std::min(wanted - total, kChunk);
        hr = step(buffer + total, &chunk);
        if (FAILED(hr)) break;
        total += chunk;
    } while (total < wanted);
    *count = total;
    return hr;
}

}  // namespace

HRESULT CSerialPort::ReadAll(LONG port, BYTE* buffer, DWORD* count) {
    return InChunks(buffer, count, [&](BYTE* at, DWORD* n) { return Read(port, at, n); });
}

HRESULT CSerialPort::WriteAll(LONG port, const BYTE* buffer, DWORD* count) {
    return InChunks(buffer, count, [&](const BYTE* at, DWORD* n) { return Write(port, at, n); });
}

HRESULT CSerialPort::ReadLine(LONG port, BYTE* buffer, DWORD* count) {
    if (count == nullptr || *count == 0 || buffer == nullptr) return E_INVALIDARG;
    const DWORD wanted = *count;
    // Reads land here first, so bytes behind a line end never reach the caller's buffer.
    std::unique_ptr<BYTE[]> work(new (std::nothrow) BYTE[wanted]());
    if (!work) return E_OUTOFMEMORY;
    DWORD total = 0;
    HRESULT hr = S_OK;
    while (total < wanted) {
        DWORD chunk = wanted - total;
        hr = Read(port, work.get(), &chunk);
        if (FAILED(hr)) break;
        const BYTE* begin = work.get();
        const BYTE* end = begin + chunk;
        const BYTE* stop = std::find_if(begin, end, [](BYTE b) { return b == '\r' || b == '\n'; });
        std::memcpy(buffer + total, begin, static_cast<size_t>(stop - begin));
        total += static_cast<DWORD>(stop - begin);
        if (stop != end) {
            // In range, because the terminator itself was one of the bytes that fitted. Example:
            // "AB\rCD" leaves "AB" and a 0 byte, with a count of 2. When *count bytes arrive
            // without a line end, no 0 byte is added.
            buffer[total] = 0;  // the terminator ends the line; what follows it is dropped
            break;
        }
    }
    *count = total;
    return hr;
}

HRESULT CSerialPort::WriteLine(LONG port, const BYTE* buffer, DWORD* count) {
    // WriteAll refuses a count of 0, so a bare line end cannot be sent this way.
    HRESULT hr = WriteAll(port, buffer, count);
    if (FAILED(hr)) return hr;
    static const BYTE kLineEnd[2] = {'\r', '\n'};
    DWORD two = 2;
    // Write puts the bytes really sent into two, so the total is right even if the line end fails;
    // 5 bytes of text normally give 7.
    hr = Write(port, kLineEnd, &two);
    *count += two;
    return hr;
}
