/*
 * Drives one serial port object through its COM interface, with a pseudo-terminal standing in for
 * the device behind COM1. The fixture points the port's setting at the terminal's path before it
 * creates the object, so opening port 1 reaches the terminal, and the tests send and receive at
 * its far end. Handles taken from the object are also inspected directly with Win32 calls to see
 * the state it left on the line. Reads that block run on helper threads, and a derived fixture
 * swaps real time for a manual clock to measure the pause before a failed Read answers.
 */
#include "player/cabinet/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/serial.h"
#include "platform/win32/serial_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/wait_testing.h"
#include "player/cabinet/object_map.h"

namespace {

using plat::testing::Pty;
using Bytes = std::vector<unsigned char>;

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        plat::SetSettingOverride("VELMORA_COM1", pty_.path());
        ASSERT_EQ(cabinet::CreatePlayerObject(CLSID_SerialPort, nullptr, IID_ISerialPort,
                                              reinterpret_cast<void**>(&port_)),
                  S_OK);
    }
    // port_ is null when a test has already released the object itself. The overrides live outside
    // the fixture, so those of ports 1 to 3 are cleared here, or a path set by one test would
    // still be in force in the next.
    void TearDown() override {
        if (port_) port_->Release();
        for (int n = 1; n <= 3; ++n) plat::ClearSettingOverride(("VELMORA_COM" + std::to_string(n)).c_str());
    }

    // Drops the result code: a closed port stores null, so a null return means "not open". The
    // handle still belongs to the port object, and Close makes it invalid.
    HANDLE Handle(LONG port = 1) {
        HANDLE h = nullptr;
        port_->GetHandle(port, &h);
        return h;
    }

    // Runs `blocked` on a thread and `release` on this one until it returns.
    template <class R>
    R Released(std::function<R()> blocked, std::function<void()> release) {
        std::packaged_task<R()> task(blocked);
        // The future has to be taken before the task is moved into the thread, since the
        // moved-from task no longer has a shared state.
        std::future<R> result = task.get_future();
        std::thread thread(std::move(task));
        // `release` is repeated every 5 ms because the first call may come before `blocked` has
        // begun to wait and would then be lost. It must therefore be harmless to call more than
        // once.
        do {
            release();
        } while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready);
        // Joined before get(), which rethrows whatever `blocked` threw: leaving with the thread
        // still joinable would end the process.
        thread.join();
        return result.get();
    }

    struct ReadResult {
        HRESULT hr;
        DWORD count;
    };

    // Starts two Reads of port 1 on an empty line: one claims the port and waits, the other
    // answers at once. Returns the answer given at once and leaves the waiting one in *waiting.
    ReadResult TwoReads(std::future<ReadResult>* waiting) {
        // Each call has its own buffer and count, since both run at the same time. The count goes
        // in as the capacity, 8, and comes back as the number of bytes read.
        auto read = [this] {
            BYTE buffer[8];
            DWORD count = sizeof buffer;
            HRESULT hr = port_->Read(1, buffer, &count);
            return ReadResult{hr, count};
        };
        // std::launch::async is needed: a deferred task would never become ready in wait_for, and
        // the loop below would not end.
        std::future<ReadResult> first = std::async(std::launch::async, read);
        std::future<ReadResult> second = std::async(std::launch::async, read);
        // Either Read may claim the port first, so both are polled in turn. The caller must end
        // the Read left in *waiting, with a byte or a Close, because the destructor of a future
        // from std::async blocks until its task is done.
        for (;;) {
            if (first.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
                *waiting = std::move(second);
                return first.get();
            }
            if (second.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
                *waiting = std::move(first);
                return second.get();
            }
        }
    }

    // Outlives the port object, which TearDown releases before the members are destroyed.
    Pty pty_;
    ISerialPort* port_ = nullptr;
};

TEST(SerialPortObject, ComesOnlyFromThePlayersObjectMap) {
    void* out = reinterpret_cast<void*>(1);
    // An interface id passed as the class id is refused. `out` starts non-null, so the null seen
    // afterwards must have been written by the call.
    EXPECT_EQ(cabinet::CreatePlayerObject(IID_ISerialPort, nullptr, IID_ISerialPort, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(cabinet::CreatePlayerObject(CLSID_SerialPort, nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              S_OK);
    ISerialPort* port = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_ISerialPort, reinterpret_cast<void**>(&port)), S_OK);
    // QueryInterface added a reference of its own, so both pointers have to be released.
    port->Release();
    unknown->Release();
}

TEST_F(SerialPortTest, PortNumbersAndStatesTable) {
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    // A value no call here would produce, so a changed `out` can be told from an untouched one.
    HANDLE sentinel = reinterpret_cast<HANDLE>(0x1234);
    HANDLE out = sentinel;
    DWORD count = 0;
    BYTE buffer[16];
    // Port 1 stays closed throughout, yet the zero counts give E_INVALIDARG and not SP_E_NOTOPEN:
    // arguments are checked before the port's state. OpenRange(250, 10) would run up to 259, past
    // the 256 that GetHandle already refuses, while OpenRange(1, 0) has a good start but nothing
    // to open, hence the plain E_FAIL. A valid Read of a closed port is left to the clock fixture,
    // since it pauses before it answers.
    const Case cases[] = {
        {"GetHandle(0)", [&] { out = sentinel; return port_->GetHandle(0, &out); }, SP_E_BADINDEX},
        {"GetHandle(256)", [&] { out = sentinel; return port_->GetHandle(256, &out); }, SP_E_BADINDEX},
        {"GetHandle(-1)", [&] { out = sentinel; return port_->GetHandle(-1, &out); }, SP_E_BADINDEX},
        {"OpenRange(250, 10)", [&] { return port_->OpenRange(250, 10); }, SP_E_BADINDEX},
        {"OpenRange(0, 1)", [&] { return port_->OpenRange(0, 1); }, SP_E_BADINDEX},
        {"OpenRange(1, 0)", [&] { return port_->OpenRange(1, 0); }, E_FAIL},
        {"Close of a closed port", [&] { return port_->Close(1); }, SP_E_NOTOPEN},
        {"Purge of a closed port", [&] { return port_->Purge(1); }, SP_E_NOTOPEN},
        {"Write of a closed port", [&] { count = 1; return port_->Write(1, buffer, &count); }, SP_E_NOTOPEN},
        {"SetConfig of a closed port", [&] { return port_->SetConfig(1, {19200, 8, 0, 0, 0}); }, SP_E_NOTOPEN},
        {"Read with count 0", [&] { count = 0; return port_->Read(1, buffer, &count); }, E_INVALIDARG},
        {"Read without count", [&] { return port_->Read(1, buffer, nullptr); }, E_INVALIDARG},
        {"ReadAll with count 0", [&] { count = 0; return port_->ReadAll(1, buffer, &count); }, E_INVALIDARG},
        {"ReadLine with count 0", [&] { count = 0; return port_->ReadLine(1, buffer, &count); }, E_INVALIDARG},
        {"Write with count 0", [&] { count = 0; return port_->Write(1, buffer, &count); }, E_INVALIDARG},
        {"WriteAll with count 0", [&] { count = 0; return port_->WriteAll(1, buffer, &count); }, E_INVALIDARG},
        {"OpenByName without a path", [&] { return port_->OpenByName(nullptr, 1); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(out, sentinel) << "an index out of range leaves the output alone";
    out = sentinel;
    // Index 7 is in range but closed, and here the output is set to null. A null output pointer is
    // accepted too and the state still returned, which other tests use to ask whether a port is
    // open.
    EXPECT_EQ(port_->GetHandle(7, &out), SP_E_NOTOPEN);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(port_->GetHandle(1, nullptr), SP_E_NOTOPEN);
    EXPECT_EQ(Handle(2), nullptr) << "OpenRange(250, 10) and (1, 0) opened nothing";
}

TEST_F(SerialPortTest, OpenKeepsAnOpenPortAndFailedOpensLeaveTheEntryClosed) {
    ASSERT_EQ(port_->Open(1), S_OK);
    HANDLE first = Handle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(port_->Open(1), S_OK);
    // The same handle value shows that the second Open kept the port and did not open it anew.
    EXPECT_EQ(Handle(), first);

    // A port held by another handle is refused and its entry stays closed; once free, it opens.
    plat::SetSettingOverride("VELMORA_COM2", pty_.path());
    EXPECT_EQ(port_->Open(2), E_FAIL);
    EXPECT_EQ(port_->GetHandle(2, nullptr), SP_E_NOTOPEN);
    plat::SetSettingOverride("VELMORA_COM2", "/nonexistent/tty");
    EXPECT_EQ(port_->Open(2), E_FAIL);
    EXPECT_EQ(Handle(2), nullptr);
    EXPECT_EQ(port_->Close(1), S_OK);
    EXPECT_EQ(port_->GetHandle(1, nullptr), SP_E_NOTOPEN);
    // The setting for port 2 still names a path that does not exist, so success shows that
    // OpenByName uses the path it is given. It also needs the Close of port 1 above, which freed
    // the terminal.
    EXPECT_EQ(port_->OpenByName(pty_.path().c_str(), 2), S_OK);
    EXPECT_EQ(port_->Close(2), S_OK);
}

TEST_F(SerialPortTest, OpenRangeOpensWhatItCan) {
    Pty third;
    ASSERT_TRUE(third.ok());
    plat::SetSettingOverride("VELMORA_COM2", "/nonexistent/tty");
    plat::SetSettingOverride("VELMORA_COM3", third.path());
    // Port 2 fails between two that open, and the call goes on to 3 and answers S_OK: one success
    // in the range is enough.
    EXPECT_EQ(port_->OpenRange(1, 3), S_OK);
    EXPECT_EQ(port_->GetHandle(1, nullptr), S_OK);
    EXPECT_EQ(port_->GetHandle(2, nullptr), SP_E_NOTOPEN);
    EXPECT_EQ(port_->GetHandle(3, nullptr), S_OK);
    // From here a fresh open of port 3 would fail, so the S_OK below can come only from its being
    // open already. With port 2 alone in the range nothing succeeds, and the answer is E_FAIL.
    plat::SetSettingOverride("VELMORA_COM3", "/nonexistent/tty");
    EXPECT_EQ(port_->OpenRange(2, 2), S_OK) << "2 fails, 3 is open already: that Open succeeds";
    EXPECT_EQ(port_->OpenRange(2, 1), E_FAIL);
}

TEST_F(SerialPortTest, DefaultAndChosenConfigurations) {
    ASSERT_EQ(port_->Open(1), S_OK);
    HANDLE h = Handle();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fParity, 1u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.EvtChar, 0x0D);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(h, &t));
    EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
    bool dtr = false, rts = false;
    ASSERT_TRUE(plat::SerialLineState(h, &dtr, &rts));
    EXPECT_TRUE(dtr);
    EXPECT_TRUE(rts);

    // `handshake` is the value expected back from GetConfig, which differs from the one in
    // `config` when that is unknown.
    struct Case {
        SerialPortConfig config;
        DWORD writeMultiplier;
        DWORD handshake;
    };
    // The order matters, as all cases run on the one open port: the last asks for handshake 7 and
    // reads back the 2 left by the case before it. The write multiplier, in milliseconds per byte,
    // falls from 2 at 9600 baud to 1 at 19200 and 0 at the two higher rates.
    const Case cases[] = {
        {{19200, 8, 0, 0, 0}, 1, 0},
        {{9600, 7, 2, 2, 1}, 2, 1},
        {{38400, 8, 0, 1, 2}, 0, 2},
        {{115200, 8, 0, 0, 7}, 0, 2},  // an unknown handshake keeps the flags as they were
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.baud);
        ASSERT_EQ(port_->SetConfig(1, c.config), S_OK);
        ASSERT_TRUE(GetCommTimeouts(h, &t));
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, c.writeMultiplier);
        SerialPortConfig back{};
        ASSERT_EQ(port_->GetConfig(1, &back), S_OK);
        EXPECT_EQ(back.baud, c.config.baud);
        EXPECT_EQ(back.dataBits, c.config.dataBits);
        EXPECT_EQ(back.stopBits, c.config.stopBits);
        EXPECT_EQ(back.parity, c.config.parity);
        EXPECT_EQ(back.handshake, c.handshake);
        plat::SerialLineState(h, &dtr, &rts);
        EXPECT_TRUE(dtr && rts) << "SetConfig raises both lines whatever the handshake";
    }

    // Refused before the port is touched: nothing changes.
    EXPECT_EQ(port_->SetConfig(1, {0, 8, 0, 0, 0}), E_INVALIDARG);
    // The low byte of 0x108 is 8, so a size cut down to the DCB's one-byte field would pass for a
    // valid one. The check has to see the whole value.
    EXPECT_EQ(port_->SetConfig(1, {19200, 0x108, 0, 0, 0}), E_INVALIDARG);
    ASSERT_TRUE(GetCommTimeouts(h, &t));
    // 0 is what the 115200 case left. A refused call that had already set the timeouts for 19200
    // would show 1.
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
    // A rate the line refuses fails at the line settings, which stay as they were.
    EXPECT_EQ(port_->SetConfig(1, {14400, 8, 0, 0, 0}), E_FAIL);
    SerialPortConfig back{};
    ASSERT_EQ(port_->GetConfig(1, &back), S_OK);
    EXPECT_EQ(back.baud, 115200u);
}

TEST_F(SerialPortTest, CloseDropsTheLinesAndPortsCloseWithTheObject) {
    ASSERT_EQ(port_->Open(1), S_OK);
    HANDLE h = Handle();
    HANDLE copy = nullptr;
    // The duplicate keeps the terminal reachable after Close has made `h` invalid, so the line
    // state can still be read.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_EQ(port_->Close(1), S_OK);
    // Both start as true, so the false values below must come from the call.
    bool dtr = true, rts = true;
    ASSERT_TRUE(plat::SerialLineState(copy, &dtr, &rts));
    EXPECT_FALSE(dtr);
    EXPECT_FALSE(rts);
    // A port held by another handle is refused, so the copy has to go before the next Open.
    CloseHandle(copy);

    ASSERT_EQ(port_->Open(1), S_OK);
    port_->Release();
    // Keeps TearDown from releasing the object a second time.
    port_ = nullptr;
    // Releasing the object closed the port: it opens again.
    HANDLE again = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(SerialPortTest, ReadWaitsForTheLineAndReadsWhatIsQueued) {
    ASSERT_EQ(port_->Open(1), S_OK);
    ASSERT_TRUE(pty_.Send("hello", 5));
    BYTE buffer[64] = {};
    // Room for three of the five bytes, so at least two are left for the loop below.
    DWORD count = 3;
    ASSERT_EQ(port_->Read(1, buffer, &count), S_OK);
    ASSERT_GT(count, 0u);
    DWORD events = 0;
    // Read leaves the events that ended its wait for GetEvent to hand out, once.
    EXPECT_EQ(port_->GetEvent(1, &events), S_OK);
    EXPECT_TRUE(events & EV_RXCHAR);
    EXPECT_EQ(port_->GetEvent(1, &events), S_OK);
    EXPECT_EQ(events, 0u) << "GetEvent clears the mask";
    std::string got(reinterpret_cast<char*>(buffer), count);
    // A Read returns what is queued at that moment, up to the count, so the rest may come in
    // several pieces.
    while (got.size() < 5) {
        count = sizeof buffer;
        ASSERT_EQ(port_->Read(1, buffer, &count), S_OK);
        got.append(reinterpret_cast<char*>(buffer), count);
    }
    EXPECT_EQ(got, "hello");
}

TEST_F(SerialPortTest, AWaitEndedWithoutCharactersReadsNothing) {
    ASSERT_EQ(port_->Open(1), S_OK);
    HANDLE h = Handle();
    struct Result {
        HRESULT hr;
        DWORD count;
    };
    BYTE buffer[8];
    // Setting the mask ends a pending wait on the port with no event reported. Read takes that as
    // "no characters" and answers S_OK with a count of 0.
    Result r = Released<Result>(
        [&] {
            DWORD count = sizeof buffer;
            HRESULT hr = port_->Read(1, buffer, &count);
            return Result{hr, count};
        },
        [&] { SetCommMask(h, EV_RXCHAR | EV_RXFLAG); });
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.count, 0u);
}

TEST_F(SerialPortTest, ASecondReadBesideABlockedOneReadsNothing) {
    ASSERT_EQ(port_->Open(1), S_OK);
    std::future<ReadResult> waiting;
    ReadResult answered = TwoReads(&waiting);
    EXPECT_EQ(answered.hr, S_OK);
    EXPECT_EQ(answered.count, 0u);
    // The refused Read took nothing from the line, so this byte goes to the one still waiting.
    ASSERT_TRUE(pty_.Send("z", 1));
    ReadResult waited = waiting.get();
    EXPECT_EQ(waited.hr, S_OK);
    EXPECT_EQ(waited.count, 1u);
}

TEST_F(SerialPortTest, CloseReleasesABlockedReadAndWaitsForIt) {
    ASSERT_EQ(port_->Open(1), S_OK);
    // The Read that answers at once shows that the other one holds the port.
    std::future<ReadResult> waiting;
    TwoReads(&waiting);
    EXPECT_EQ(port_->Close(1), S_OK);
    ReadResult r = waiting.get();
    EXPECT_EQ(r.hr, S_OK) << "a wait ended by Close is no failure";
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(port_->Close(1), SP_E_NOTOPEN);
}

TEST_F(SerialPortTest, ReadLineEndsAtTheFirstTerminator) {
    ASSERT_EQ(port_->Open(1), S_OK);
    ASSERT_TRUE(pty_.Send("ab\r\ncd", 6));
    // Let all six bytes reach the queue, so they come in one Read.
    HANDLE h = Handle();
    COMSTAT stat{};
    // Polls the driver's input count, since the bytes sent at the far end arrive in their own
    // time.
    do {
        ASSERT_TRUE(ClearCommError(h, nullptr, &stat));
    } while (stat.cbInQue < 6);
    BYTE line[10];
    // The filler shows which bytes ReadLine wrote: of "ab\r\ncd" it keeps two, puts a zero at
    // index 2 and leaves index 3 alone.
    std::memset(line, 0xEE, sizeof line);
    DWORD count = 10;
    EXPECT_EQ(port_->ReadLine(1, line, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(line[0], 'a');
    EXPECT_EQ(line[1], 'b');
    EXPECT_EQ(line[2], 0);
    EXPECT_EQ(line[3], 0xEE) << "bytes after the terminator are dropped";

    // A line that fills the count has no terminator.
    ASSERT_TRUE(pty_.Send("wxyz", 4));
    // Exactly the length sent, which leaves no room for a zero, so a caller must go by the count.
    // Getting "wxyz" also shows that the "cd" of the first line was not kept for this call.
    count = 4;
    EXPECT_EQ(port_->ReadLine(1, line, &count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), 4), "wxyz");
}

TEST_F(SerialPortTest, WriteLineAndLargeTransfersInPieces) {
    ASSERT_EQ(port_->Open(1), S_OK);
    ASSERT_EQ(port_->SetConfig(1, {19200, 8, 0, 0, 0}), S_OK);
    // Only the text is counted going in. The count that comes back, 5, includes the CR and LF that
    // WriteLine adds.
    DWORD count = 3;
    EXPECT_EQ(port_->WriteLine(1, reinterpret_cast<const BYTE*>("abc"), &count), S_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(pty_.Receive(5), (Bytes{'a', 'b', 'c', '\r', '\n'}));

    Bytes data(10000);
    // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts the pattern, so data[0] is
    // 0 but data[256] is 1, and a lost or repeated block shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    // Written while the far end reads, since the line holds less than the whole.
    std::future<Bytes> far = std::async(std::launch::async, [&] { return pty_.Receive(data.size()); });
    count = static_cast<DWORD>(data.size());
    EXPECT_EQ(port_->WriteAll(1, data.data(), &count), S_OK);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(far.get(), data);

    std::thread sender([&] {
        // Twelve pieces of 777 bytes and a last one of 676. ReadAll has to keep reading across
        // them until its count is full.
        for (size_t at = 0; at < data.size(); at += 777) pty_.Send(data.data() + at, std::min<size_t>(777, data.size() - at));
    });
    Bytes back(data.size());
    count = static_cast<DWORD>(back.size());
    EXPECT_EQ(port_->ReadAll(1, back.data(), &count), S_OK);
    sender.join();
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(back, data);
}

TEST_F(SerialPortTest, PendingTransfersCompleteThroughTheOverlappedResult) {
    ASSERT_EQ(port_->Open(1), S_OK);
    // Takes effect on one transfer only, so it is armed right before the Write and again before
    // the Read.
    plat::SerialPendNextTransfer();
    DWORD count = 4;
    EXPECT_EQ(port_->Write(1, reinterpret_cast<const BYTE*>("pend"), &count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(pty_.Receive(4), (Bytes{'p', 'e', 'n', 'd'}));

    ASSERT_TRUE(pty_.Send("back", 4));
    HANDLE h = Handle();
    COMSTAT stat{};
    // With all four bytes queued first, the single Read below can return the whole text.
    do {
        ASSERT_TRUE(ClearCommError(h, nullptr, &stat));
    } while (stat.cbInQue < 4);
    plat::SerialPendNextTransfer();
    BYTE buffer[8];
    count = 4;
    EXPECT_EQ(port_->Read(1, buffer, &count), S_OK);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
}

TEST_F(SerialPortTest, TheLastBytesBeforeACloseAlwaysArrive) {
    const Bytes last = {0x40, 0x80, 0x05, 0, 0, 0, 0, 0x0D, 0xC8, 0x00, 0x50, 0x91, 0x0D};
    // The far end reads only after Close, so bytes still on their way must survive it. Such a loss
    // would depend on timing, hence the many cycles, each with a fresh Open.
    for (int cycle = 0; cycle < 200; ++cycle) {
        ASSERT_EQ(port_->Open(1), S_OK) << cycle;
        ASSERT_EQ(port_->SetConfig(1, {19200, 8, 0, 0, 0}), S_OK);
        DWORD count = static_cast<DWORD>(last.size());
        ASSERT_EQ(port_->WriteAll(1, last.data(), &count), S_OK);
        ASSERT_EQ(port_->Close(1), S_OK);
        ASSERT_EQ(pty_.Receive(last.size()), last) << "cycle " << cycle;
    }
}

// The manual clock is switched on after the base SetUp and off before the base TearDown, so the
// object is created and released in real time.
class SerialPortClockTest : public SerialPortTest {
protected:
    void SetUp() override {
        SerialPortTest::SetUp();
        plat::ClockSetManual(true);
    }
    void TearDown() override {
        plat::ClockSetManual(false);
        SerialPortTest::TearDown();
    }

    // Runs a Read on a thread and lets exactly its 100 ms pause pass on the manual clock.
    HRESULT ReadWithPause(DWORD* count) {
        // Eight bytes, so callers must not pass a larger *count. The buffer and *count stay valid
        // for the thread because get() below waits for it to finish.
        BYTE buffer[8];
        std::future<HRESULT> result = std::async(std::launch::async, [&] { return port_->Read(1, buffer, count); });
        // The clock may move only once the Read has entered its timed wait. Time advanced earlier
        // would not count towards the pause, and the Read would then wait for time that never
        // passes.
        plat::testing::SpinUntilPendingTimedWaits(1);
        // After 99 ms the Read must still be waiting. The single millisecond that follows
        // completes the 100.
        EXPECT_FALSE(plat::ClockAdvance(plat::testing::Ms(99)) && result.wait_for(std::chrono::seconds(0)) ==
                                                                      std::future_status::ready);
        plat::ClockAdvance(plat::testing::Ms(1));
        return result.get();
    }
};

TEST_F(SerialPortClockTest, AClosedPortIsReportedAfterAPause) {
    DWORD count = 5;
    EXPECT_EQ(ReadWithPause(&count), SP_E_NOTOPEN);
    EXPECT_EQ(count, 0u);
}

TEST_F(SerialPortClockTest, AVanishedDeviceFailsAfterAPause) {
    ASSERT_EQ(port_->Open(1), S_OK);
    // Both ends go away while the port object still holds its handle. Read then fails with E_FAIL
    // and not SP_E_NOTOPEN, and the entry stays open until Close.
    pty_.CloseSlave();
    pty_.CloseMaster();
    DWORD count = 5;
    EXPECT_EQ(ReadWithPause(&count), E_FAIL);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(port_->Close(1), S_OK);
}

}  // namespace
