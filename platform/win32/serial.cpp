/*
 * Provides the Win32 serial-port calls on top of a host terminal device, driven through termios,
 * ioctl and poll. OpenSerialDevice opens, locks and configures the device and wraps its descriptor
 * in a SerialPort; the exported functions get back to that object through OnPort, which turns the
 * returned error code into a BOOL and the last error. Port calls that work on the descriptor hold
 * a Use, which keeps it open until they leave. Those that wait poll a shared Wake beside the line,
 * and through it purging, a new event mask or closing reaches threads that are already blocked.
 */
#include "platform/win32/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/file_error.h"
#include "platform/win32/settings.h"
#include "platform/win32/waitable.h"

namespace plat {
namespace {

// Why the waits of a port were woken.
enum WakeReason : unsigned {
    // These are bits, so one signal can carry several. A mask change ends WaitEvent only; a
    // receive abort ends reads and WaitEvent; a transmit abort ends writes and Flush; closing ends
    // them all.
    kMaskChanged = 1,
    kRxAbort = 2,
    kTxAbort = 4,
    kClosed = 8,
};

// One wake-up signal. A blocking call takes the current one at its start and polls it beside the
// line; a wake writes it and puts a fresh one in its place, so no wake-up is lost and none is
// seen twice.
struct Wake {
    // The descriptor is polled but never read, so once written it stays readable and every call
    // holding this signal notices it.
    Wake() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Wake() {
        if (fd >= 0) close(fd);
    }
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    const int fd;
    // Set before the descriptor is written, so a call woken by poll finds the reason already
    // there.
    std::atomic<unsigned> reasons{0};
};

// One flag for the whole process, set by SerialPendNextTransfer and used up by the next overlapped
// transfer on any port.
std::atomic<bool> g_pendNext{false};

// Milliseconds on the host's monotonic clock.
LONGLONG RealMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
    return static_cast<LONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A poll time-out for the deadline (-1: none).
int PollTimeout(LONGLONG deadline) {
    if (deadline < 0) return -1;
    const LONGLONG left = deadline - RealMs();
    // Waits are cut to 1000000 ms so that the value fits an int; the transfer loops then come back
    // and compute the rest. 0 means that the deadline has passed, which callers take as the
    // time-out.
    return left <= 0 ? 0 : static_cast<int>(left > 1000000 ? 1000000 : left);
}

struct BaudEntry {
    DWORD baud;
    speed_t speed;
};
constexpr BaudEntry kBauds[] = {
    {110, B110},     {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400},
};

// Rates must match the table exactly; for any other rate *speed is left unset and the caller has
// to refuse.
bool SpeedOf(DWORD baud, speed_t* speed) {
    for (const BaudEntry& e : kBauds) {
        if (e.baud == baud) {
            *speed = e.speed;
            return true;
        }
    }
    return false;
}

DWORD BaudOf(speed_t speed) {
    for (const BaudEntry& e : kBauds) {
        if (e.speed == speed) return e.baud;
    }
    // A host speed that is not in the table is reported as 9600.
    return 9600;
}

// CLOCAL ignores the modem lines, so the port works without a carrier, and CREAD switches the
// receiver on. With VMIN and VTIME both 0 a read returns at once with whatever is there; the
// waiting is done by poll in ReadBytes.
void MakeRaw(struct termios* t) {
    cfmakeraw(t);
    t->c_cflag |= CLOCAL | CREAD;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

}  // namespace

// Expects *t to hold the device's present settings, since flags not named here are carried over.
// All checks come before the first change, so *t is untouched when an error is returned.
DWORD SerialTermiosOf(const DCB& dcb, struct termios* t) {
    speed_t speed;
    if (!SpeedOf(dcb.BaudRate, &speed)) return ERROR_INVALID_PARAMETER;
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.Parity > SPACEPARITY || dcb.StopBits > TWOSTOPBITS) {
        return ERROR_INVALID_PARAMETER;
    }
    // One and a half stop bits are accepted with 5 data bits only.
    if (dcb.StopBits == ONE5STOPBITS && dcb.ByteSize != 5) return ERROR_INVALID_PARAMETER;
    MakeRaw(t);
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // The size check above keeps the index within 0 to 3: a ByteSize of 7 picks kSizes[2], CS7.
    t->c_cflag = (t->c_cflag & ~CSIZE) | kSizes[dcb.ByteSize - 5];
    // Everything the DCB decides is cleared first, so that a setting left from an earlier
    // configuration cannot survive.
    t->c_cflag &= ~(PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    // CMSPAR turns the parity bit into a constant one: with PARODD it is always 1 (mark), without
    // it always 0 (space).
    switch (dcb.Parity) {
        case ODDPARITY: t->c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t->c_cflag |= PARENB; break;
        case MARKPARITY: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
        case SPACEPARITY: t->c_cflag |= PARENB | CMSPAR; break;
        default: break;
    }
    if (dcb.StopBits != ONESTOPBIT) t->c_cflag |= CSTOPB;  // one and a half: two on the host
    // The host has a single flag for RTS and CTS together, so asking for either direction turns on
    // both.
    if (dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) t->c_cflag |= CRTSCTS;
    if (dcb.fOutX) t->c_iflag |= IXON;
    if (dcb.fInX) t->c_iflag |= IXOFF;
    if (dcb.fParity) t->c_iflag |= INPCK;
    t->c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t->c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    return ERROR_SUCCESS;
}

namespace {

class SerialPort final : public FileObject {
public:
    // Takes over fd. The baud rate is the one found on the device, while ByteSize 8 matches what
    // cfmakeraw has just set.
    SerialPort(int fd, const struct termios& raw) : fd_(fd), wake_(std::make_shared<Wake>()) {
        dcb_ = DCB{};
        dcb_.DCBlength = sizeof(DCB);
        dcb_.BaudRate = BaudOf(cfgetospeed(&raw));
        dcb_.fBinary = 1;
        dcb_.fDtrControl = DTR_CONTROL_ENABLE;
        dcb_.fRtsControl = RTS_CONTROL_ENABLE;
        dcb_.ByteSize = 8;
        dcb_.XonChar = 0x11;
        dcb_.XoffChar = 0x13;
    }
    ~SerialPort() override {
        if (fd_ >= 0) close(fd_);
    }

    // Brackets one call on the descriptor: refused once the last handle closed; the descriptor
    // closes when the last call running on it has left.
    class Use {
    public:
        // On a closed port fd_ stays -1 and nothing is counted, and the destructor relies on that
        // to skip the decrement. The descriptor and the signal are taken under one lock, so a wake
        // sent after this point reaches the call.
        explicit Use(SerialPort& port) : port_(port) {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            if (port_.closed_) return;
            ++port_.inFlight_;
            fd_ = port_.fd_;
            wake_ = port_.wake_;
        }
        ~Use() {
            if (fd_ < 0) return;
            std::lock_guard<std::mutex> lock(port_.mutex_);
            // Closing the descriptor earlier would let its number be reused by another open while
            // a call here was still polling or reading it.
            if (--port_.inFlight_ == 0 && port_.closed_ && port_.fd_ >= 0) {
                close(port_.fd_);
                port_.fd_ = -1;
            }
        }
        // A copy would lower inFlight_ twice for a single count.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        bool ok() const { return fd_ >= 0; }
        int fd() const { return fd_; }
        // The wake signal current when the call began.
        Wake& wake() const { return *wake_; }
        // Takes the current wake signal again (after a wake that was not meant for this call).
        void Rewake() {
            std::lock_guard<std::mutex> lock(port_.mutex_);
            wake_ = port_.wake_;
        }

    private:
        SerialPort& port_;
        int fd_ = -1;
        std::shared_ptr<Wake> wake_;
    };

    // Ends the blocking calls for `reasons`; those not concerned go on waiting.
    void WakeAll(unsigned reasons) {
        // Keeps the replaced signal alive until it has been written, even if no blocked call holds
        // it.
        std::shared_ptr<Wake> old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            old = wake_;
            wake_ = std::make_shared<Wake>();
        }
        old->reasons.fetch_or(reasons);
        const uint64_t one = 1;
        if (write(old->fd, &one, sizeof one) < 0) {
            // An eventfd write fails only on overflow, which one write per signal cannot reach.
        }
    }

    DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        return Transfer(static_cast<char*>(buffer), length, done, overlapped, false);
    }
    DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        // The const is cast away only so that both directions can share Transfer; WriteBytes takes
        // the buffer as const again.
        return Transfer(static_cast<char*>(const_cast<void*>(buffer)), length, done, overlapped, true);
    }

    // Waits until the device reports its output queue empty, at most the write time-out.
    DWORD Flush() override {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        // Only the constant part of the write time-out counts here, and a constant of 0 means 2000
        // ms, not an endless wait.
        const COMMTIMEOUTS t = Timeouts();
        const LONGLONG limit = t.WriteTotalTimeoutConstant ? t.WriteTotalTimeoutConstant : 2000;
        const LONGLONG deadline = RealMs() + limit;
        for (;;) {
            int queued = 0;
            if (ioctl(use.fd(), TIOCOUTQ, &queued) != 0 || queued <= 0) return ERROR_SUCCESS;
            // Running out of time is not an error: the bytes still queued are left to the device.
            if (RealMs() >= deadline) return ERROR_SUCCESS;
            // Waits on the wake signal alone, for at most 1 ms, because no poll event tells that
            // the output queue is empty. The loop therefore asks for the queue length about once a
            // millisecond.
            struct pollfd p = {use.wake().fd, POLLIN, 0};
            poll(&p, 1, 1);
            if (use.wake().reasons.load() & (kClosed | kTxAbort)) return ERROR_OPERATION_ABORTED;
            if (p.revents) use.Rewake();
        }
    }

    DWORD GetState(DCB* dcb) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return ERROR_INVALID_HANDLE;
        *dcb = dcb_;
        return ERROR_SUCCESS;
    }

    // The DCB is remembered only after the device has taken the settings, so after a failure
    // GetState still returns the earlier one.
    DWORD SetState(const DCB& dcb) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        struct termios t;
        if (tcgetattr(use.fd(), &t) != 0) return Win32ErrorFromErrno(errno);
        if (DWORD error = SerialTermiosOf(dcb, &t)) return error;
        if (tcsetattr(use.fd(), TCSANOW, &t) != 0) return Win32ErrorFromErrno(errno);
        // Declared after `use`, so it is released first: the destructor of Use locks the same
        // mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        dcb_ = dcb;
        return ERROR_SUCCESS;
    }

    COMMTIMEOUTS Timeouts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timeouts_;
    }
    DWORD SetTimeouts(const COMMTIMEOUTS& t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return ERROR_INVALID_HANDLE;
        timeouts_ = t;
        return ERROR_SUCCESS;
    }

    // The new mask is stored before the wake, so a caller that waits again at once already sees
    // it. The wake is sent even when the mask stays the same.
    DWORD SetMask(DWORD mask) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return ERROR_INVALID_HANDLE;
            mask_ = mask;
        }
        // Called after the block above has released mutex_, which WakeAll locks itself.
        WakeAll(kMaskChanged);
        return ERROR_SUCCESS;
    }
    DWORD GetMask(DWORD* mask) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return ERROR_INVALID_HANDLE;
        *mask = mask_;
        return ERROR_SUCCESS;
    }

    // Blocks until received bytes are queued, the mask is set again, reading is purged or the port
    // closes. Bytes that were already waiting count, so it returns at once as long as the input
    // has not been read.
    DWORD WaitEvent(DWORD* events) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        DWORD mask;
        {
            // Read after Use has taken the wake signal: a mask change in between marks that
            // signal, and the loop then ends with no events instead of waiting for the old mask.
            std::lock_guard<std::mutex> lock(mutex_);
            mask = mask_;
        }
        if (mask == 0) return ERROR_INVALID_PARAMETER;
        for (;;) {
            const unsigned reasons = use.wake().reasons.load();
            if (reasons & kClosed) return ERROR_OPERATION_ABORTED;
            // A changed mask or a receive purge is a normal end, reported as success with no
            // events.
            if (reasons & (kMaskChanged | kRxAbort)) {
                *events = 0;
                return ERROR_SUCCESS;
            }
            struct pollfd p[2] = {{use.fd(), POLLIN, 0}, {use.wake().fd, POLLIN, 0}};
            // Only the line's state is wanted here, never its bytes: the wait must not consume.
            if (mask & EV_RXCHAR) {
                int queued = 0;
                if (ioctl(use.fd(), FIONREAD, &queued) == 0 && queued > 0) {
                    *events = EV_RXCHAR;
                    return ERROR_SUCCESS;
                }
            } else {
                // Without EV_RXCHAR incoming bytes must not end the poll. Hang-up and errors are
                // still delivered, since poll reports them unasked.
                p[0].events = 0;
            }
            if (poll(p, 2, -1) < 0 && errno != EINTR) return Win32ErrorFromErrno(errno);
            const unsigned now = use.wake().reasons.load();
            if (now & kClosed) return ERROR_OPERATION_ABORTED;
            if (now & (kMaskChanged | kRxAbort)) {
                *events = 0;
                return ERROR_SUCCESS;
            }
            if (p[1].revents) use.Rewake();  // a wake meant for the transfers
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                int queued = 0;
                // Bytes received before the hang-up come first: the next round finds them queued
                // and reports EV_RXCHAR.
                if ((mask & EV_RXCHAR) && ioctl(use.fd(), FIONREAD, &queued) == 0 && queued > 0) continue;
                return ERROR_GEN_FAILURE;
            }
        }
    }

    DWORD ClearError(DWORD* errors, COMSTAT* stat) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        if (errors) *errors = 0;
        // Both start at 0 so that a device that does not support one of the queries reports an
        // empty queue.
        int in = 0, out = 0;
        ioctl(use.fd(), FIONREAD, &in);
        ioctl(use.fd(), TIOCOUTQ, &out);
        struct pollfd p = {use.fd(), POLLIN, 0};
        // Looks at the line without waiting. A hung-up port fails only once its input queue is
        // empty, so a caller can still collect the last bytes.
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && in <= 0) return ERROR_GEN_FAILURE;
        if (stat) {
            stat->fFlags = 0;
            stat->cbInQue = in > 0 ? static_cast<DWORD>(in) : 0;
            stat->cbOutQue = out > 0 ? static_cast<DWORD>(out) : 0;
        }
        return ERROR_SUCCESS;
    }

    DWORD Escape(DWORD function) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        int bits = 0;
        bool set = true;
        // The requested state is recorded before the device is asked, and LineState reports that
        // record. The break and flow cases return directly, as they have no modem bit to set.
        switch (function) {
            case SETDTR: bits = TIOCM_DTR; dtr_ = true; break;
            case CLRDTR: bits = TIOCM_DTR; dtr_ = false; set = false; break;
            case SETRTS: bits = TIOCM_RTS; rts_ = true; break;
            case CLRRTS: bits = TIOCM_RTS; rts_ = false; set = false; break;
            case SETBREAK: ioctl(use.fd(), TIOCSBRK); return ERROR_SUCCESS;
            case CLRBREAK: ioctl(use.fd(), TIOCCBRK); return ERROR_SUCCESS;
            case SETXOFF: tcflow(use.fd(), TCOOFF); return ERROR_SUCCESS;
            case SETXON: tcflow(use.fd(), TCOON); return ERROR_SUCCESS;
            default: return ERROR_INVALID_PARAMETER;
        }
        // A device without modem lines (a pseudo-terminal) refuses these; the request still stands.
        if (ioctl(use.fd(), set ? TIOCMBIS : TIOCMBIC, &bits) != 0 && errno != ENOTTY && errno != EINVAL) {
            return Win32ErrorFromErrno(errno);
        }
        return ERROR_SUCCESS;
    }

    DWORD Purge(DWORD flags) {
        // Refuses unknown bits before anything is flushed or aborted.
        if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return ERROR_INVALID_PARAMETER;
        {
            Use use(*this);
            if (!use.ok()) return ERROR_INVALID_HANDLE;
            if ((flags & PURGE_TXCLEAR) && (flags & PURGE_RXCLEAR)) {
                tcflush(use.fd(), TCIOFLUSH);
            } else if (flags & PURGE_TXCLEAR) {
                tcflush(use.fd(), TCOFLUSH);
            } else if (flags & PURGE_RXCLEAR) {
                tcflush(use.fd(), TCIFLUSH);
            }
        }
        // Only the abort flags wake anyone. After PURGE_TXABORT a blocked write returns
        // ERROR_OPERATION_ABORTED, while a blocked read finds only kTxAbort (4) in the signal,
        // takes the fresh one and goes on waiting.
        unsigned reasons = 0;
        if (flags & PURGE_RXABORT) reasons |= kRxAbort;
        if (flags & PURGE_TXABORT) reasons |= kTxAbort;
        if (reasons) WakeAll(reasons);
        return ERROR_SUCCESS;
    }

    // Either pointer may be null. No lock is needed because both values are atomic.
    void LineState(bool* dtr, bool* rts) {
        if (dtr) *dtr = dtr_;
        if (rts) *rts = rts_;
    }

protected:
    void OnLastHandleClosed() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before WakeAll: a call starting after the swap would hold a fresh signal without
            // kClosed, so it must already be refused.
            closed_ = true;
            // With calls still running the descriptor stays open, and the last Use to leave closes
            // it.
            if (inFlight_ == 0 && fd_ >= 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        WakeAll(kClosed);
    }

private:
    // The transfer is carried out in full before this returns, also when an OVERLAPPED is given;
    // that structure then receives the result as well.
    DWORD Transfer(char* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped, bool write) {
        *done = 0;
        // A signal left from an earlier transfer must not pass for the end of this one.
        if (overlapped && overlapped->hEvent) ResetEvent(overlapped->hEvent);
        DWORD error = ERROR_SUCCESS;
        DWORD total = 0;
        // A null buffer is accepted when length is 0, as nothing is then copied.
        if (buffer == nullptr && length > 0) {
            error = ERROR_NOACCESS;
        } else {
            error = write ? WriteBytes(buffer, length, &total) : ReadBytes(buffer, length, &total);
        }
        if (!overlapped) {
            *done = total;
            return error;
        }
        overlapped->Internal = error;
        overlapped->InternalHigh = total;
        // Signalled only after both result fields are filled in, so a thread waiting on the event
        // can read them.
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
        // Reports a finished transfer as pending, once: *done stays 0 and the caller has to take
        // the outcome from the OVERLAPPED. A transfer without one returns earlier and leaves the
        // flag set.
        if (g_pendNext.exchange(false)) return ERROR_IO_PENDING;
        *done = total;
        return error;
    }

    // Reads until `length` bytes are there or the time is up; a time-out is a success with fewer
    // bytes. The time-outs are fetched once, so changing them affects the next call only.
    DWORD ReadBytes(char* buffer, DWORD length, DWORD* total) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        const COMMTIMEOUTS t = Timeouts();
        const bool atOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                            t.ReadTotalTimeoutConstant == 0;
        // Computed in 64 bits because the product can exceed a DWORD. A multiplier of 10, 20 bytes
        // and a constant of 100 allow 300 ms; a total of 0 means no deadline.
        const ULONGLONG limit = static_cast<ULONGLONG>(t.ReadTotalTimeoutMultiplier) * length + t.ReadTotalTimeoutConstant;
        const LONGLONG deadline = atOnce ? 0 : (limit == 0 ? -1 : RealMs() + static_cast<LONGLONG>(limit));
        while (*total < length) {
            const ssize_t n = ::read(use.fd(), buffer + *total, length - *total);
            if (n > 0) {
                *total += static_cast<DWORD>(n);
                continue;
            }
            // A result of 0 and EAGAIN both mean that nothing has arrived yet, and go on to the
            // wait below.
            if (n < 0 && errno == EINTR) continue;
            // Bytes already read are handed over as a success; if the fault persists, the next
            // call starts with none and reports it.
            if (n < 0 && errno != EAGAIN) return *total ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
            if (atOnce) break;
            const int wait = PollTimeout(deadline);
            if (wait == 0) break;
            struct pollfd p[2] = {{use.fd(), POLLIN, 0}, {use.wake().fd, POLLIN, 0}};
            poll(p, 2, wait);
            const unsigned reasons = use.wake().reasons.load();
            if (reasons & (kClosed | kRxAbort)) return ERROR_OPERATION_ABORTED;
            // The signal was meant for another kind of call. It stays readable for good, so
            // without taking a new one the next poll would return at once, again and again.
            if (p[1].revents) use.Rewake();
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // A hung-up line still hands out what it had received; then it fails.
                int queued = 0;
                if (ioctl(use.fd(), FIONREAD, &queued) != 0 || queued <= 0) {
                    return *total ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
                }
            }
        }
        return ERROR_SUCCESS;
    }

    // Writes until everything is accepted or the time is up. Unlike a read, it reports a line
    // failure even after part of the data went out, and *total still holds that part.
    DWORD WriteBytes(const char* buffer, DWORD length, DWORD* total) {
        Use use(*this);
        if (!use.ok()) return ERROR_INVALID_HANDLE;
        const COMMTIMEOUTS t = Timeouts();
        // The same rule as for reads: a multiplier of 2, 50 bytes and a constant of 500 allow 600
        // ms, and 0 sets no limit.
        const ULONGLONG limit = static_cast<ULONGLONG>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant;
        const LONGLONG deadline = limit == 0 ? -1 : RealMs() + static_cast<LONGLONG>(limit);
        while (*total < length) {
            const ssize_t n = ::write(use.fd(), buffer + *total, length - *total);
            if (n > 0) {
                *total += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return ERROR_GEN_FAILURE;
            const int wait = PollTimeout(deadline);
            if (wait == 0) break;  // timed out: success with the bytes that went out
            struct pollfd p[2] = {{use.fd(), POLLOUT, 0}, {use.wake().fd, POLLIN, 0}};
            poll(p, 2, wait);
            const unsigned reasons = use.wake().reasons.load();
            if (reasons & (kClosed | kTxAbort)) return ERROR_OPERATION_ABORTED;
            if (p[1].revents) use.Rewake();
            if (p[0].revents & (POLLHUP | POLLERR)) return ERROR_GEN_FAILURE;
        }
        return ERROR_SUCCESS;
    }

    // Guards the plain members below. It is not held while a call polls, reads or writes, so other
    // threads can always wake or close the port.
    std::mutex mutex_;
    int fd_;
    bool closed_ = false;
    // Use objects now alive that were let in; the descriptor may be closed only at 0.
    int inFlight_ = 0;
    // Replaced at each wake and never reset. Calls share ownership, so an old signal lasts until
    // the last of them lets go of it.
    std::shared_ptr<Wake> wake_;
    DCB dcb_;
    // All zero at first, which gives reads and writes no deadline.
    COMMTIMEOUTS timeouts_{};
    DWORD mask_ = 0;
    std::atomic<bool> dtr_{false};
    std::atomic<bool> rts_{false};
};

// Runs a call on the serial port of `file`, setting the last error.
template <class Call>
BOOL OnPort(HANDLE file, Call call) {
    // `port` is a plain pointer into this object, so the reference is held until the call has
    // returned.
    ObjectRef<FileObject> object = ReferenceHandleAs<FileObject>(file);
    // Handles to other kinds of file also get this far; the cast turns them away as invalid.
    SerialPort* port = object ? dynamic_cast<SerialPort*>(object.get()) : nullptr;
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const DWORD error = call(*port);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

}  // namespace

// O_NOCTTY keeps the device from becoming the controlling terminal of the process. O_NONBLOCK
// keeps open from waiting for a carrier and makes a write to a full queue return, so that the
// transfers can wait in poll instead.
HANDLE OpenSerialDevice(const std::string& hostPath) {
    const int fd = open(hostPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        SetLastError((e == EACCES || e == EPERM || e == EBUSY) ? ERROR_ACCESS_DENIED
                                                               : Win32ErrorFromErrno(e, hostPath.c_str()));
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    struct termios t;
    if (!isatty(fd) || tcgetattr(fd, &t) != 0) {
        error = ERROR_FILE_NOT_FOUND;  // no port there
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = (errno == EWOULDBLOCK || errno == EBUSY || errno == EACCES || errno == EPERM)
                    ? ERROR_ACCESS_DENIED
                    : Win32ErrorFromErrno(errno);
    } else {
        // Done only with the lock held, so a failed attempt to open a busy port does not disturb
        // the settings of its user.
        MakeRaw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0) error = Win32ErrorFromErrno(errno);
    }
    if (error != ERROR_SUCCESS) {
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // From here on the port owns fd and closes it.
    ObjectRef<SerialPort> port = MakeObject<SerialPort>(fd, t);
    HANDLE handle = NewHandle(port.get());
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Port numbers start at 1 and host devices at 0: port 3 is looked up as VELMORA_COM3 and defaults
// to /dev/ttyS2.
std::string SerialDevicePath(int port) {
    const std::string name = "VELMORA_COM" + std::to_string(port);
    return GetSettingOr(name.c_str(), "/dev/ttyS" + std::to_string(port - 1));
}

// False for a handle that is not a serial port; the outputs are then left as they were.
bool SerialLineState(HANDLE file, bool* dtr, bool* rts) {
    return OnPort(file, [&](SerialPort& p) {
        p.LineState(dtr, rts);
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

void SerialPendNextTransfer() { g_pendNext.store(true); }

}  // namespace plat

extern "C" {

BOOL GetCommState(HANDLE file, LPDCB dcb) {
    // The null check runs inside OnPort, so a bad handle is reported before a bad pointer.
    if (!dcb) return plat::OnPort(file, [](plat::SerialPort&) { return static_cast<DWORD>(ERROR_INVALID_PARAMETER); });
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.GetState(dcb); });
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
    if (!dcb) return plat::OnPort(file, [](plat::SerialPort&) { return static_cast<DWORD>(ERROR_INVALID_PARAMETER); });
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.SetState(*dcb); });
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    return plat::OnPort(file, [&](plat::SerialPort& p) {
        if (!timeouts) return static_cast<DWORD>(ERROR_INVALID_PARAMETER);
        *timeouts = p.Timeouts();
        return static_cast<DWORD>(ERROR_SUCCESS);
    });
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
    return plat::OnPort(file, [&](plat::SerialPort& p) {
        return timeouts ? p.SetTimeouts(*timeouts) : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    });
}

// The requested queue sizes are ignored; the call only confirms that the handle is a serial port.
BOOL SetupComm(HANDLE file, DWORD, DWORD) {
    return plat::OnPort(file, [](plat::SerialPort&) { return static_cast<DWORD>(ERROR_SUCCESS); });
}

BOOL SetCommMask(HANDLE file, DWORD mask) {
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.SetMask(mask); });
}

BOOL GetCommMask(HANDLE file, LPDWORD mask) {
    return plat::OnPort(file, [&](plat::SerialPort& p) {
        return mask ? p.GetMask(mask) : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    });
}

// Ignores the OVERLAPPED and blocks until WaitEvent returns. On a valid port *mask is written even
// after a failure, as 0.
BOOL WaitCommEvent(HANDLE file, LPDWORD mask, OVERLAPPED*) {
    return plat::OnPort(file, [&](plat::SerialPort& p) {
        DWORD events = 0;
        const DWORD error = p.WaitEvent(&events);
        if (mask) *mask = error == ERROR_SUCCESS ? events : 0;
        return error;
    });
}

// Both pointers are optional; ClearError fills in those that are given.
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.ClearError(errors, stat); });
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.Escape(function); });
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
    return plat::OnPort(file, [&](plat::SerialPort& p) { return p.Purge(flags); });
}

}
