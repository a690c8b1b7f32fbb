// The player's serial-port component: one COM object with the interface ISerialPort that manages
// a table of up to 255 ports by number (port n is the device COMn). It opens ports, sets their
// line, reads with a wait for line events, writes, reads lines, and closes a port in a way that
// waits for a Read in progress. The object takes no lock: one Read runs per port at a time (a
// second one returns at once), Close waits for a running Read, and Write and the configuration
// calls may run beside a Read; callers that share a port serialise its writes themselves.
#pragma once

#include <atomic>
#include <memory>

#include "platform/com/guid.h"
#include "platform/com/object.h"
#include "platform/com/unknown.h"
#include "platform/win32/types.h"

struct OVERLAPPED;

VELMORA_GUID(CLSID_SerialPort, 0x9A19E56D, 0x18C1, 0x4C59, 0xB1, 0xBF, 0xAA, 0xAE, 0xA8, 0x4C, 0xDC, 0x27);
VELMORA_GUID(IID_ISerialPort, 0x27760A43, 0x74B0, 0x4EF6, 0x80, 0x30, 0x80, 0x39, 0x4A, 0x2B, 0x7F, 0x27);

// Result codes beside S_OK, E_INVALIDARG, E_FAIL and E_OUTOFMEMORY.
#define SP_E_DENIED HR_(0x80080010)    // the entry holds the invalid-handle value (never stored)
#define SP_E_BADINDEX HR_(0x80080020)  // a port number outside 1 to 255, or a range past 255
#define SP_E_NOTOPEN HR_(0x80080030)   // the port is not open

// Line settings of a port. Stop bits and parity use the DCB codes (stop 0 one, 1 one and a half,
// 2 two; parity 0 none, 1 odd, 2 even, 3 mark, 4 space). Handshake: 0 none, 1 RTS/CTS with
// DSR/DTR, 2 XON/XOFF.
struct SerialPortConfig {
    DWORD baud;
    DWORD dataBits;
    DWORD stopBits;
    DWORD parity;
    DWORD handshake;
};

// "count" arguments are in/out: the bytes asked for in, the bytes done out. Every call on a port
// first checks its number and state (SP_E_BADINDEX, SP_E_NOTOPEN).
struct ISerialPort : IUnknown {
    // Opens COMn ("\\.\COMn") with the default settings (SetDefaultConfig). An open port stays as
    // it is (S_OK); a failed open leaves the entry closed (E_FAIL or the settings' failure).
    virtual HRESULT STDMETHODCALLTYPE Open(LONG port) = 0;
    // Opens ports first .. first+count-1 in rising order: S_OK when at least one opened, E_FAIL
    // when none did (count 0 included), SP_E_BADINDEX for a range outside 1 to 255.
    virtual HRESULT STDMETHODCALLTYPE OpenRange(LONG first, LONG count) = 0;
    // As Open, with a device path of the caller's into the entry of `port`.
    virtual HRESULT STDMETHODCALLTYPE OpenByName(const char* path, LONG port) = 0;
    // Lets queued output reach the line, drops DTR and RTS, closes the device and waits until a
    // Read running on the port has returned. SP_E_NOTOPEN for a closed port.
    virtual HRESULT STDMETHODCALLTYPE Close(LONG port) = 0;
    // Discards both driver queues.
    virtual HRESULT STDMETHODCALLTYPE Purge(LONG port) = 0;
    // The line's error word (always 0 here) into *errors; E_FAIL when the device refuses.
    virtual HRESULT STDMETHODCALLTYPE ClearError(LONG port, DWORD* errors) = 0;
    // The comm events the last Read's wait reported, then cleared.
    virtual HRESULT STDMETHODCALLTYPE GetEvent(LONG port, DWORD* mask) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetConfig(LONG port, SerialPortConfig* config) = 0;
    // The port's device handle into *handle (may be null): S_OK when open, SP_E_NOTOPEN with a
    // null handle when not, SP_E_BADINDEX (output untouched) for a number outside 1 to 255.
    virtual HRESULT STDMETHODCALLTYPE GetHandle(LONG port, HANDLE* handle) = 0;
    // Reads exactly *count bytes in chunks of at most 4096, or stops at the first failure; the
    // total read goes to *count, the result is the last Read's.
    virtual HRESULT STDMETHODCALLTYPE ReadAll(LONG port, BYTE* buffer, DWORD* count) = 0;
    // Reads up to *count bytes or to the first CR or LF, which becomes a 0 byte; bytes behind it
    // in that chunk are dropped. *count receives the bytes before the terminator.
    virtual HRESULT STDMETHODCALLTYPE ReadLine(LONG port, BYTE* buffer, DWORD* count) = 0;
    // Waits for a line event when nothing is known to be queued, then reads what is queued, up
    // to *count. S_OK with 0 bytes after an event without characters, a wait ended by Close, or
    // another Read running; E_FAIL when no byte came or the device has gone (then after a pause
    // of 100 ms, so a loop never spins). A port that is not open answers its error after 100 ms.
    virtual HRESULT STDMETHODCALLTYPE Read(LONG port, BYTE* buffer, DWORD* count) = 0;
    // Writes all *count bytes or answers E_FAIL with what went out in *count.
    virtual HRESULT STDMETHODCALLTYPE Write(LONG port, const BYTE* buffer, DWORD* count) = 0;
    // 9600 baud 8N1, binary, DTR and RTS raised, no flow control, read time-out 1000 ms, write
    // 2 ms a byte + 2000 ms; both queues purged; events EV_RXCHAR, EV_RXFLAG and the modem lines.
    virtual HRESULT STDMETHODCALLTYPE SetDefaultConfig(LONG port) = 0;
    // Applies `config` (2048-byte queues, write time-out 19200/baud ms a byte + 2000 ms), purges
    // both queues and raises DTR and RTS. A baud rate of 0 is E_INVALIDARG and changes nothing.
    virtual HRESULT STDMETHODCALLTYPE SetConfig(LONG port, SerialPortConfig config) = 0;
    // Writes all *count bytes in chunks of at most 4096; as ReadAll.
    virtual HRESULT STDMETHODCALLTYPE WriteAll(LONG port, const BYTE* buffer, DWORD* count) = 0;
    // WriteAll, then "\r\n"; *count includes the two bytes.
    virtual HRESULT STDMETHODCALLTYPE WriteLine(LONG port, const BYTE* buffer, DWORD* count) = 0;
};

// One port of the table. Every field may be read by one thread while another changes it (a Read
// beside a Close), so each is atomic.
struct SerialPortEntry {
    std::atomic<HANDLE> handle{nullptr};      // null when closed
    std::atomic<HANDLE> readEvent{nullptr};   // auto-reset, the OVERLAPPED event of reads
    std::atomic<HANDLE> writeEvent{nullptr};  // auto-reset, the OVERLAPPED event of writes
    std::atomic<DWORD> eventMask{0};          // what the last wait in Read reported
    std::atomic<DWORD> queueCount{0};         // bytes believed waiting in the input queue
    std::atomic<LONG> busy{0};                // 0 idle, 1 while a Read runs; Close adds 1 and waits
};

class CSerialPort final : public plat::com::Object<CSerialPort, plat::com::Entry<ISerialPort, IID_ISerialPort>> {
public:
    static constexpr LONG kPorts = 255;

    // Makes the zeroed port table (E_OUTOFMEMORY when it cannot be had).
    HRESULT FinalConstruct();
    // Closes every port, then frees the table.
    void FinalRelease();

    HRESULT STDMETHODCALLTYPE Open(LONG port) override;
    HRESULT STDMETHODCALLTYPE OpenRange(LONG first, LONG count) override;
    HRESULT STDMETHODCALLTYPE OpenByName(const char* path, LONG port) override;
    HRESULT STDMETHODCALLTYPE Close(LONG port) override;
    HRESULT STDMETHODCALLTYPE Purge(LONG port) override;
    HRESULT STDMETHODCALLTYPE ClearError(LONG port, DWORD* errors) override;
    HRESULT STDMETHODCALLTYPE GetEvent(LONG port, DWORD* mask) override;
    HRESULT STDMETHODCALLTYPE GetConfig(LONG port, SerialPortConfig* config) override;
    HRESULT STDMETHODCALLTYPE GetHandle(LONG port, HANDLE* handle) override;
    HRESULT STDMETHODCALLTYPE ReadAll(LONG port, BYTE* buffer, DWORD* count) override;
    HRESULT STDMETHODCALLTYPE ReadLine(LONG port, BYTE* buffer, DWORD* count) override;
    HRESULT STDMETHODCALLTYPE Read(LONG port, BYTE* buffer, DWORD* count) override;
    HRESULT STDMETHODCALLTYPE Write(LONG port, const BYTE* buffer, DWORD* count) override;
    HRESULT STDMETHODCALLTYPE SetDefaultConfig(LONG port) override;
    HRESULT STDMETHODCALLTYPE SetConfig(LONG port, SerialPortConfig config) override;
    HRESULT STDMETHODCALLTYPE WriteAll(LONG port, const BYTE* buffer, DWORD* count) override;
    HRESULT STDMETHODCALLTYPE WriteLine(LONG port, const BYTE* buffer, DWORD* count) override;

private:
    HRESULT OpenPath(const char* path, LONG port);
    // Completes an overlapped transfer that reported ERROR_IO_PENDING; the bytes it moved.
    static DWORD FinishPending(HANDLE handle, OVERLAPPED* overlapped);

    std::unique_ptr<SerialPortEntry[]> ports_;  // entries 0 .. 255; entry 0 unused
};
