// Serial ports under the Windows names: the communications calls on a handle that CreateFileW
// opened for `\\.\COMn`, a bare COM1..COM9 or a host path of a terminal device. A port is a
// termios descriptor in raw mode, opened exclusively (flock on its own descriptor, so the claim
// ends with the handle). ReadFile and WriteFile on it follow its COMMTIMEOUTS, measured on the
// host's real clock because the line is real; an OVERLAPPED transfer completes at once. Read-side
// and write-side calls may run at the same time on one handle. Closing the last handle ends the
// waits and transfers still running (ERROR_OPERATION_ABORTED) and closes the descriptor.
#pragma once

#include <string>

#include "platform/win32/types.h"

// Comm events (SetCommMask, WaitCommEvent).
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

// PurgeComm flags.
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// EscapeCommFunction codes.
#define SETXOFF 1u
#define SETXON 2u
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u
#define SETBREAK 8u
#define CLRBREAK 9u

#define DTR_CONTROL_DISABLE 0x00u
#define DTR_CONTROL_ENABLE 0x01u
#define DTR_CONTROL_HANDSHAKE 0x02u
#define RTS_CONTROL_DISABLE 0x00u
#define RTS_CONTROL_ENABLE 0x01u
#define RTS_CONTROL_HANDSHAKE 0x02u
#define RTS_CONTROL_TOGGLE 0x03u

#define NOPARITY 0u
#define ODDPARITY 1u
#define EVENPARITY 2u
#define MARKPARITY 3u
#define SPACEPARITY 4u
#define ONESTOPBIT 0u
#define ONE5STOPBITS 1u
#define TWOSTOPBITS 2u

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

// The line settings of a port. Every field is kept as set, so GetCommState gives back what
// SetCommState took; those without a meaning on the host are only kept.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;            // check the parity of received bytes
    DWORD fOutxCtsFlow : 1;       // hardware flow control (CRTSCTS)
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;              // XON/XOFF on output (IXON)
    DWORD fInX : 1;               // XON/XOFF on input (IXOFF)
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28);
typedef DCB* LPDCB;

// Time-outs of ReadFile and WriteFile, in milliseconds. A read returns once its bytes are in or
// the total (multiplier * length + constant) has passed; an interval of MAXDWORD with both read
// totals 0 returns at once with what is there. Both totals 0 means no limit.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
typedef COMMTIMEOUTS* LPCOMMTIMEOUTS;

// Queue state of a port (ClearCommError). The status bits are always 0 here.
struct COMSTAT {
    DWORD fFlags;
    DWORD cbInQue;   // bytes received and not yet read
    DWORD cbOutQue;  // bytes written and not yet sent
};
typedef COMSTAT* LPCOMSTAT;

struct OVERLAPPED;
struct termios;

extern "C" {

// The line settings last set (at open: the device's speed, 8 data bits, no parity, one stop bit).
PLAT_API BOOL GetCommState(HANDLE file, LPDCB dcb);
// Applies `dcb` to the line. The standard rates from 110 to 230400 baud, 5 to 8 data bits, the
// five parities and one or two stop bits (one and a half only with 5 data bits) are taken;
// anything else fails with ERROR_INVALID_PARAMETER and changes nothing.
PLAT_API BOOL SetCommState(HANDLE file, LPDCB dcb);
PLAT_API BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
PLAT_API BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
// Queue sizes are the driver's own here: accepted and ignored.
PLAT_API BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue);
// Sets the events WaitCommEvent waits for and ends every wait in progress (it reports mask 0).
PLAT_API BOOL SetCommMask(HANDLE file, DWORD mask);
PLAT_API BOOL GetCommMask(HANDLE file, LPDWORD mask);
// Blocks until an event of the mask occurs and stores it in *mask: EV_RXCHAR while received bytes
// wait unread. Modem-line events are never reported. Ends with TRUE and *mask 0 when SetCommMask
// or PurgeComm with an abort flag runs; FALSE with ERROR_INVALID_PARAMETER for a mask of 0 at
// entry, ERROR_GEN_FAILURE when the line hangs up, ERROR_OPERATION_ABORTED when the handle
// closes. `overlapped` is not used: the wait is always synchronous.
PLAT_API BOOL WaitCommEvent(HANDLE file, LPDWORD mask, OVERLAPPED* overlapped);
// Stores 0 in *errors (may be null) and the queue counts in *stat (may be null). FALSE with
// ERROR_GEN_FAILURE after a hang-up.
PLAT_API BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);
// SETDTR, CLRDTR, SETRTS, CLRRTS (a device without modem lines, as a pseudo-terminal, takes them
// too), SETBREAK, CLRBREAK, SETXOFF, SETXON. Other codes: ERROR_INVALID_PARAMETER.
PLAT_API BOOL EscapeCommFunction(HANDLE file, DWORD function);
// PURGE_RXCLEAR and PURGE_TXCLEAR discard the driver's queues; PURGE_RXABORT and PURGE_TXABORT
// end reads, writes and comm-event waits in progress.
PLAT_API BOOL PurgeComm(HANDLE file, DWORD flags);

}

namespace plat {

// Opens the terminal device at `hostPath` as a serial port and returns its handle, or
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (missing, or not a terminal),
// ERROR_ACCESS_DENIED (refused, or held by another handle or process) or the errno's code.
// The line is put in raw mode at once, so nothing is echoed or translated.
HANDLE OpenSerialDevice(const std::string& hostPath);

// The host device of port COMn (1 <= n <= 255): the setting VELMORA_COM<n>, default
// /dev/ttyS<n-1>.
PLAT_API std::string SerialDevicePath(int port);

// The terminal settings a DCB stands for, applied to *t (raw mode, speed, character size,
// parity, stop bits, flow control): ERROR_SUCCESS, or ERROR_INVALID_PARAMETER for settings the
// host cannot take (then *t is unchanged). A pseudo-terminal keeps only part of them (it forces
// 8 data bits without parity), so tests check the rest here.
PLAT_API DWORD SerialTermiosOf(const DCB& dcb, struct termios* t);

// Test support: the DTR and RTS states last asked for on the serial handle `file`.
PLAT_API bool SerialLineState(HANDLE file, bool* dtr, bool* rts);

// Test support: the next ReadFile or WriteFile on any serial handle that has an OVERLAPPED
// answers FALSE with ERROR_IO_PENDING, its result left in the OVERLAPPED for
// GetOverlappedResult.
PLAT_API void SerialPendNextTransfer();

}  // namespace plat
