/*
 * Runs the serial port calls against a pseudo-terminal, so no hardware is needed: the fixture
 * points the COM1 setting at the slave device, and each test opens that port and plays the far end
 * of the line through the master. Bytes sent on the master come out of ReadFile, and bytes given
 * to WriteFile are received on the master. Line settings are checked on the mapping from DCB to
 * termios, through the slave descriptor the test keeps open, and in what GetCommState returns.
 * Tests that end a blocked wait run it on a second thread. The setting is process-wide, so it is
 * put in place before a port is opened and removed in teardown.
 */
#include "platform/win32/serial.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::Pty;
using plat::testing::W;
using plat::testing::WriteHostFile;
using Bytes = std::vector<unsigned char>;

// The handle is opened for overlapped use, yet most tests pass a null OVERLAPPED and rely on the
// transfer finishing inside the call. Failure comes back as INVALID_HANDLE_VALUE, with the reason
// in GetLastError.
HANDLE OpenName(const std::u16string& name, DWORD disposition = OPEN_EXISTING) {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Gives each test its own pseudo-terminal behind COM1, plus the temporary directory of the base
// class for host files. Tests open and close the port themselves; the fixture keeps no handle.
class SerialTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_TRUE(pty_.ok());
        // Without this override COM1 would resolve to the machine's real /dev/ttyS0.
        plat::SetSettingOverride("VELMORA_COM1", pty_.path());
    }
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_COM1");
        TempDirTest::TearDown();
    }

    // COM1, opened with read and total time-outs that return what is there after at most 1 s.
    HANDLE OpenPort() {
        HANDLE h = OpenName(u"\\\\.\\COM1");
        if (h == INVALID_HANDLE_VALUE) return h;
        // The read limit is 0 * length + 1000 = 1000 ms and the write limit 0 * length + 2000 =
        // 2000 ms, whatever the size. The constant of 1000 matters: with both read totals 0, the
        // MAXDWORD interval would make an empty read return at once instead of waiting for data.
        COMMTIMEOUTS t = {MAXDWORD, 0, 1000, 0, 2000};
        SetCommTimeouts(h, &t);
        return h;
    }

    // May return fewer than `size` bytes, or none after a time-out, since the buffer is cut to the
    // count ReadFile reported. Callers that need an exact amount have to loop or first check that
    // the bytes are queued.
    Bytes ReadPort(HANDLE h, DWORD size) {
        Bytes out(size);
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(h, out.data(), size, &done, nullptr)) << GetLastError();
        out.resize(done);
        return out;
    }

    // Built before SetUp and destroyed after TearDown, so the device path exists for as long as
    // the setting refers to it.
    Pty pty_;
};

TEST_F(SerialTest, OpenCases) {
    WriteHostFile(Host("regular"), "not a port");
    struct Case {
        const char* what;
        std::function<std::string()> device;  // VELMORA_COM1's value
        std::u16string name;
        DWORD disposition;
        DWORD error;  // ERROR_SUCCESS: opens
    };
    // The device is a function rather than a string, so the path is worked out when the case runs.
    // The last four names keep a working device behind COM1, so their failure must come from the
    // name itself and not from the setting.
    const Case cases[] = {
        {"pty through VELMORA_COM1", [&] { return pty_.path(); }, u"\\\\.\\COM1", OPEN_EXISTING, ERROR_SUCCESS},
        {"bare name", [&] { return pty_.path(); }, u"COM1", OPEN_EXISTING, ERROR_SUCCESS},
        {"forward slashes", [&] { return pty_.path(); }, u"//./com1", OPEN_EXISTING, ERROR_SUCCESS},
        {"missing device", [&] { return Host("none"); }, u"\\\\.\\COM1", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"regular file", [&] { return Host("regular"); }, u"\\\\.\\COM1", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"relative path", [&] { return std::string("dev/ttyS0"); }, u"\\\\.\\COM1", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"create disposition", [&] { return pty_.path(); }, u"\\\\.\\COM1", OPEN_ALWAYS, ERROR_INVALID_PARAMETER},
        {"port 0", [&] { return pty_.path(); }, u"\\\\.\\COM0", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"leading zero", [&] { return pty_.path(); }, u"\\\\.\\COM01", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"port 256", [&] { return pty_.path(); }, u"\\\\.\\COM256", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"other device", [&] { return pty_.path(); }, u"\\\\.\\NUL", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::SetSettingOverride("VELMORA_COM1", c.device());
        // A marker no case expects: a failed open that forgot to set its error would leave 12345
        // and not match by chance.
        SetLastError(12345);
        HANDLE h = OpenName(c.name, c.disposition);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
            DCB dcb{};
            // A successful open is not enough: this call is refused on handles that are not serial
            // ports, so it shows the name reached the serial code.
            EXPECT_TRUE(GetCommState(h, &dcb));
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

// Port n falls back to /dev/ttyS<n-1>, so 17 gives ttyS16 once its override is gone. COM1 must
// still give the pseudo-terminal, which shows that clearing one port's setting leaves another's
// alone.
TEST_F(SerialTest, PortsOtherThanOneUseTheirOwnSetting) {
    plat::SetSettingOverride("VELMORA_COM17", pty_.path());
    EXPECT_EQ(plat::SerialDevicePath(17), pty_.path());
    plat::ClearSettingOverride("VELMORA_COM17");
    EXPECT_EQ(plat::SerialDevicePath(17), "/dev/ttyS16");
    EXPECT_EQ(plat::SerialDevicePath(1), pty_.path());
}

TEST_F(SerialTest, OpenIsExclusiveAndEndsWithTheLastHandle) {
    HANDLE first = OpenPort();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenName(u"\\\\.\\COM1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The host path of the device is the same port.
    EXPECT_EQ(OpenName(W(pty_.path())), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A second handle keeps the port open; the claim goes with the last one.
    HANDLE copy = nullptr;
    // Both handles now refer to one open port, so closing `first` must release neither the
    // descriptor nor the lock. The refused open below proves the claim is still held through
    // `copy`.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), first, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(CloseHandle(first));
    DCB dcb{};
    EXPECT_TRUE(GetCommState(copy, &dcb));
    EXPECT_EQ(OpenName(u"\\\\.\\COM1"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(copy));

    // Reopened with the test's own slave descriptor still open.
    for (int i = 0; i < 3; ++i) {
        // The test's slave descriptor takes no lock, so it does not stand in the way. Repeating
        // the cycle shows that each close gives up the claim; a leftover lock would fail the next
        // pass.
        HANDLE again = OpenPort();
        ASSERT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_TRUE(CloseHandle(again));
    }
    HANDLE byPath = OpenName(W(pty_.path()));
    ASSERT_NE(byPath, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(GetCommState(byPath, &dcb));
    EXPECT_TRUE(CloseHandle(byPath));
}

TEST_F(SerialTest, RawBothWaysWithoutEcho) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Bytes a terminal in its normal mode would act on: carriage return and line feed are
    // translated, 0x11 and 0x13 are flow control, 0x03, 0x1C and 0x7F are interrupt, quit and
    // erase. Any of them missing or changed means the line is not raw.
    const Bytes special = {0x0D, 0x0A, 0x11, 0x13, 0x00, 0xFF, 0x0D, 0x03, 0x1C, 0x7F};
    ASSERT_TRUE(pty_.Send(special));
    DWORD events = 0;
    SetCommMask(h, EV_RXCHAR);
    ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    Bytes got;
    // The line may deliver the ten bytes in pieces, so each pass asks for the remainder only. An
    // empty piece means the read timed out, and the assertion ends the test instead of looping
    // forever.
    while (got.size() < special.size()) {
        Bytes part = ReadPort(h, static_cast<DWORD>(special.size() - got.size()));
        ASSERT_FALSE(part.empty());
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, special);
    EXPECT_TRUE(pty_.Drain(50).empty()) << "the port echoed what it received";

    DWORD done = 0;
    // The same bytes on the way out catch output processing, which could turn the lone 0x0A into
    // 0x0D 0x0A and make the received data differ.
    ASSERT_TRUE(WriteFile(h, special.data(), static_cast<DWORD>(special.size()), &done, nullptr));
    EXPECT_EQ(done, special.size());
    EXPECT_EQ(pty_.Receive(special.size()), special);
    CloseHandle(h);
}

TEST_F(SerialTest, LineSettingsReachTheTerminal) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
        bool cts, outX, inX;
        speed_t speed;
        tcflag_t csize, parityBits;
    };
    // Mark and space parity are both PARENB with CMSPAR; PARODD tells them apart, set for mark and
    // clear for space. One and a half stop bits appears only with 5 data bits, the one size that
    // accepts it, and shares the CSTOPB flag with two stop bits.
    const Case cases[] = {
        {19200, 8, NOPARITY, ONESTOPBIT, false, false, false, B19200, CS8, 0},
        {9600, 7, EVENPARITY, TWOSTOPBITS, true, false, false, B9600, CS7, PARENB},
        {115200, 6, ODDPARITY, ONESTOPBIT, false, true, true, B115200, CS6, PARENB | PARODD},
        {300, 5, MARKPARITY, ONE5STOPBITS, false, true, false, B300, CS5, PARENB | CMSPAR | PARODD},
        {57600, 8, SPACEPARITY, ONESTOPBIT, false, false, true, B57600, CS8, PARENB | CMSPAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb{};
        // Starting from the current settings keeps the fields the case does not name valid. They
        // carry over from the previous case, which is why each varied field is assigned every
        // time.
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.StopBits = c.stop;
        dcb.fOutxCtsFlow = c.cts;
        dcb.fOutX = c.outX;
        dcb.fInX = c.inX;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.fDsrSensitivity = 1;  // kept though it means nothing here
        dcb.EvtChar = 0x0D;
        ASSERT_TRUE(SetCommState(h, &dcb)) << GetLastError();

        // What the settings stand for on a terminal; a pseudo-terminal forces 8 bits without
        // parity, so size and parity are checked on the mapping itself.
        struct termios mapped {};
        // `mapped` starts zeroed, so every flag found in it was put there by the mapping and not
        // left from the device.
        ASSERT_EQ(plat::SerialTermiosOf(dcb, &mapped), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(mapped.c_cflag & CSIZE, c.csize);
        EXPECT_EQ(mapped.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ((mapped.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
        EXPECT_EQ((mapped.c_cflag & CRTSCTS) != 0, c.cts);
        EXPECT_EQ((mapped.c_iflag & IXON) != 0, c.outX);
        EXPECT_EQ((mapped.c_iflag & IXOFF) != 0, c.inX);
        EXPECT_EQ(cfgetospeed(&mapped), c.speed);

        // What the terminal took, seen through the test's own descriptor.
        struct termios t;
        // Terminal settings belong to the device and not to a descriptor, so the test's own slave
        // sees what SetCommState applied through the port's handle.
        ASSERT_EQ(tcgetattr(pty_.slave(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // PARENB is left out of this comparison because the pseudo-terminal clears it, while
        // PARODD and CMSPAR stay as set.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityBits & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop != ONESTOPBIT);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.cts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.outX);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.inX);
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
        EXPECT_EQ(t.c_cc[VSTOP], 0x13);
        // Applying new line settings must not bring back echo, line editing, signals or newline
        // translation: raw mode has to survive every SetCommState.
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);

        DCB back{};
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
        EXPECT_EQ(back.ByteSize, c.size);
        EXPECT_EQ(back.Parity, c.parity);
        EXPECT_EQ(back.StopBits, c.stop);
        EXPECT_EQ(back.fDsrSensitivity, 1u);
        EXPECT_EQ(back.EvtChar, 0x0D);
    }
    CloseHandle(h);
}

TEST_F(SerialTest, UnsupportedLineSettingsAreRefused) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB good{};
    ASSERT_TRUE(GetCommState(h, &good));
    // A rate set on purpose gives the later check a known value: 19200 still being there shows
    // that a refused call changed nothing.
    good.BaudRate = 19200;
    ASSERT_TRUE(SetCommState(h, &good));
    struct Case {
        const char* what;
        std::function<void(DCB&)> spoil;
    };
    const Case cases[] = {
        {"baud 14400", [](DCB& d) { d.BaudRate = 14400; }},
        {"baud 0", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        {"stop code 3", [](DCB& d) { d.StopBits = 3; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils one field of a fresh copy, so a refusal can be pinned on that field.
        // The one and a half stop bits case relies on `good` still having the 8 data bits set at
        // open.
        DCB bad = good;
        c.spoil(bad);
        EXPECT_FALSE(SetCommState(h, &bad));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        struct termios t {};
        // A recognisable starting value: if the mapping wrote any character flags before finding
        // the bad field, CS7 would not come back intact.
        t.c_cflag = CS7;
        EXPECT_EQ(plat::SerialTermiosOf(bad, &t), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(CS7));
        DCB now{};
        ASSERT_TRUE(GetCommState(h, &now));
        EXPECT_EQ(now.BaudRate, 19200u);
        EXPECT_EQ(now.ByteSize, good.ByteSize);
        EXPECT_EQ(now.StopBits, good.StopBits);
    }
    CloseHandle(h);
}

// Runs `blocked` on a thread and `release` on this one until `blocked` returns, so the release
// lands whether or not the thread has reached its wait yet.
template <class R>
R ReleaseBlocked(std::function<R()> blocked, std::function<void()> release) {
    std::packaged_task<R()> task(blocked);
    // The future has to be taken before the task is moved into the thread, because the moved-from
    // task no longer has a result to give.
    std::future<R> result = task.get_future();
    std::thread thread(std::move(task));
    // The release runs at least once and then about every 5 ms until the result is ready. A single
    // call could land before the wait begins and be lost, so `release` must tolerate being
    // repeated.
    do {
        release();
    } while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
    thread.join();
    return result.get();
}

TEST_F(SerialTest, WaitsEndWithoutHanging) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Outcome {
        BOOL ok;
        DWORD events;
        DWORD error;
    };
    auto waitOnce = [&] {
        // Starts non-zero, so a mask of 0 afterwards proves that WaitCommEvent stored it.
        DWORD events = 0xFFFF;
        const BOOL ok = WaitCommEvent(h, &events, nullptr);
        // The last error belongs to the calling thread, so it is captured here on the waiting
        // thread; the thread that releases the wait could not read it.
        return Outcome{ok, events, GetLastError()};
    };
    const std::function<void()> releases[] = {
        [&] { SetCommMask(h, EV_RXCHAR); },
        [&] { PurgeComm(h, PURGE_RXABORT); },
    };
    for (const auto& release : releases) {
        SetCommMask(h, EV_RXCHAR);
        Outcome o = ReleaseBlocked<Outcome>(waitOnce, release);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.events, 0u);
    }

    // A mask of 0 has nothing to wait for.
    SetCommMask(h, 0);
    Outcome none = waitOnce();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Closing the handle from another thread ends the wait.
    SetCommMask(h, EV_RXCHAR);
    // The release may run several times, but a handle must be closed once: a second close would
    // act on a value that is no longer ours.
    bool closed = false;
    Outcome o = ReleaseBlocked<Outcome>(waitOnce, [&] {
        if (!closed) closed = CloseHandle(h);
    });
    EXPECT_FALSE(o.ok);
    // Which error appears depends on timing: ERROR_OPERATION_ABORTED if the wait was already
    // running when the handle closed, ERROR_INVALID_HANDLE if the close came first.
    EXPECT_TRUE(o.error == ERROR_OPERATION_ABORTED || o.error == ERROR_INVALID_HANDLE) << o.error;
    // The descriptor is gone with the handle: the port opens again at once.
    HANDLE again = OpenPort();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(SerialTest, ReceivedBytesKeepTheCharacterEventAndShowInTheQueue) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The modem-line events are asked for but are never reported, so the mask that comes back must
    // be exactly EV_RXCHAR.
    SetCommMask(h, EV_RXCHAR | EV_CTS | EV_DSR);
    ASSERT_TRUE(pty_.Send("abcde", 5));
    DWORD events = 0;
    ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    COMSTAT stat{};
    DWORD errors = 99;
    // The line may hand the bytes over in pieces; all five arrive.
    do {
        ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    } while (stat.cbInQue < 5);
    EXPECT_EQ(stat.cbInQue, 5u);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(ReadPort(h, 2), (Bytes{'a', 'b'}));
    // The event follows the unread bytes and not their arrival: 5 received less 2 read leaves 3,
    // so this wait returns without anything new being sent.
    ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    ASSERT_TRUE(ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 3u);
    EXPECT_EQ(ReadPort(h, 3), (Bytes{'c', 'd', 'e'}));

    // Purging the receive side drops what waits.
    ASSERT_TRUE(pty_.Send("xyz", 3));
    ASSERT_TRUE(WaitCommEvent(h, &events, nullptr));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    ASSERT_TRUE(ClearCommError(h, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    CloseHandle(h);
}

TEST_F(SerialTest, WriteStopsAtItsTimeOutWithTheBytesThatWentOut) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The write limit is 0 * length + 50 = 50 ms, which keeps the blocked write below short.
    COMMTIMEOUTS t = {MAXDWORD, 0, 0, 0, 50};
    ASSERT_TRUE(SetCommTimeouts(h, &t));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(h, &back));
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 50u);
    // Nobody reads the master: the line fills up and the write ends short.
    std::vector<char> big(4 << 20, 'x');
    DWORD done = 0;
    // Running out of time is not a failure: the call returns TRUE, and only `done` being below the
    // 4194304 bytes asked for tells the caller that the write was cut short.
    EXPECT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &done, nullptr));
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, big.size());
    CloseHandle(h);
}

TEST_F(SerialTest, OverlappedTransfersCompleteAtOnceOrPendWhenAsked) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // An auto-reset event, initially unsignalled. The zero-length wait after the first write
    // consumes its signal, so the same event can serve the second transfer.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD done = 99;
    ASSERT_TRUE(WriteFile(h, "hi", 2, &done, &ov));
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(ov.InternalHigh, 2u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    plat::SerialPendNextTransfer();
    OVERLAPPED pend{};
    pend.hEvent = event;
    done = 99;
    // The bytes are still written, but the count goes to the OVERLAPPED and `done` is set to 0, so
    // a caller has to fetch the 3 through GetOverlappedResult.
    EXPECT_FALSE(WriteFile(h, "abc", 3, &done, &pend));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(done, 0u);
    DWORD result = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &pend, &result, TRUE));
    EXPECT_EQ(result, 3u);
    // Two bytes from the first write and three from the pended one arrive in order, so pending
    // neither loses nor repeats data.
    EXPECT_EQ(pty_.Receive(5), (Bytes{'h', 'i', 'a', 'b', 'c'}));
    EXPECT_FALSE(GetOverlappedResult(h, nullptr, &result, TRUE));
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(SerialTest, ModemLinesAreRecorded) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Both start true, so reading false shows that the call filled them in and that opening the
    // port asks for neither line.
    bool dtr = true, rts = true;
    ASSERT_TRUE(plat::SerialLineState(h, &dtr, &rts));
    EXPECT_FALSE(dtr);
    EXPECT_FALSE(rts);
    EXPECT_TRUE(EscapeCommFunction(h, SETDTR));
    EXPECT_TRUE(EscapeCommFunction(h, SETRTS));
    plat::SerialLineState(h, &dtr, &rts);
    EXPECT_TRUE(dtr);
    EXPECT_TRUE(rts);
    // Dropping RTS must leave DTR raised, since the two states are recorded separately.
    EXPECT_TRUE(EscapeCommFunction(h, CLRRTS));
    plat::SerialLineState(h, &dtr, &rts);
    EXPECT_TRUE(dtr);
    EXPECT_FALSE(rts);
    EXPECT_FALSE(EscapeCommFunction(h, 77));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

TEST_F(SerialTest, CallsOnOtherHandlesAreRefused) {
    // An ordinary file is a valid handle of the wrong kind, so the refusal has to come from a
    // check of what the handle refers to, not merely of whether it is open.
    HANDLE file = Open(Win("f"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DCB dcb{};
    EXPECT_FALSE(GetCommState(file, &dcb));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetCommMask(nullptr, EV_RXCHAR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(file);
}

TEST_F(SerialTest, AHangUpFailsWaitsReadsAndQueueQueries) {
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetCommMask(h, EV_RXCHAR);
    // The test's slave goes first and then the master; losing the master is what hangs up the
    // line, while the port still holds its own slave descriptor.
    pty_.CloseSlave();
    pty_.CloseMaster();
    DWORD events = 0;
    EXPECT_FALSE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    COMSTAT stat{};
    EXPECT_FALSE(ClearCommError(h, nullptr, &stat));
    char c;
    // Starts at 5 so the check below shows that a failed read resets the count to 0 instead of
    // leaving it alone.
    DWORD done = 5;
    EXPECT_FALSE(ReadFile(h, &c, 1, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(WriteFile(h, "x", 1, &done, nullptr));
    // A dead line must not stop the handle from being released.
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
