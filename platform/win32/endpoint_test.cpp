/*
 * Tests the cross-process window endpoints from both ends: the wire codec as pure functions, and
 * publishing, searching, sending and withdrawing over Unix datagram sockets in the fixture's
 * runtime directory. Peer child processes play the other side and report line by line. Messages
 * for this process go through Record into g_recorder on the receiving thread, and the test thread
 * takes them out with NextDelivery, so a test publishes kMine before it expects one. Some tests
 * bind sockets, write .info files or send raw bytes themselves, to set up dead entries, full
 * queues and malformed input.
 */
#include "platform/win32/endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/win32/endpoint_wire.h"
#include "platform/win32/errors.h"
#include "platform/win32/peer_testing.h"
#include "platform/win32/runtime_dir.h"

namespace {

using namespace plat::endpoint;
using plat::testing::Peer;

// The numbers are spelled out, not taken from kCopyDataMessage and kCloseMessage, so the tests do
// not follow a change of those constants.
constexpr UINT kCopyData = 0x004A;
constexpr UINT kClose = 0x0010;
HWND const kMine = reinterpret_cast<HWND>(0x7001);

// What the receiving thread delivered to this process's endpoints.
struct Delivery {
    HWND target;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    ULONG_PTR dwData;
    std::string data;
    // True when the byte just past the data is 0; stays false for a delivery whose data pointer is
    // null.
    bool terminated;
};

// One instance serves all tests, so SetUp empties it. The lock guards the queue, and the condition
// wakes a test waiting in NextDelivery.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Delivery> got;
} g_recorder;

// Precondition: when data is not null, data[size] must be readable too; for "hello" with size 5
// that is index 5. The bytes are copied, so the test can look at them after this call has
// returned.
void Record(HWND target, UINT msg, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData, const void* data, size_t size) {
    Delivery d{target, msg, wParam, lParam, dwData, {}, false};
    if (data != nullptr) {
        d.data.assign(static_cast<const char*>(data), size);
        d.terminated = static_cast<const char*>(data)[size] == 0;
    }
    // Taken only once the entry is complete, so copying a large message does not hold up the test
    // thread.
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    g_recorder.got.push_back(std::move(d));
    g_recorder.changed.notify_all();
}

// The next delivery; fails the test when none comes within a generous bound.
Delivery NextDelivery() {
    std::unique_lock<std::mutex> guard(g_recorder.lock);
    // The predicate is tested before waiting and after each wake-up, so a message that came
    // earlier is taken at once and a spurious wake-up does no harm.
    const bool came = g_recorder.changed.wait_for(guard, std::chrono::seconds(20), [] { return !g_recorder.got.empty(); });
    EXPECT_TRUE(came);
    // EXPECT_TRUE does not end the function; this return keeps front() from being called on an
    // empty deque.
    if (!came) return {};
    Delivery d = std::move(g_recorder.got.front());
    g_recorder.got.pop_front();
    return d;
}

// Runs each test with Record installed as the delivery function, and puts the earlier one back
// afterwards. The helpers find endpoint names in the directory or by a search, since the tests
// take only success or failure from Publish.
class EndpointTest : public plat::testing::RuntimeDirTest {
protected:
    void SetUp() override {
        RuntimeDirTest::SetUp();
        previous_ = CurrentDelivery();  // the window system's, when it runs in this process
        SetDelivery(Record);
        // Emptied after Record is installed, so a message left by an earlier test is not taken for
        // one of this test's.
        std::lock_guard<std::mutex> guard(g_recorder.lock);
        g_recorder.got.clear();
    }
    void TearDown() override {
        // Withdrawn while Record is still installed, before deliveries go back to the earlier
        // function. Tests that never published kMine run this too.
        Withdraw(kMine);
        SetDelivery(previous_);
        RuntimeDirTest::TearDown();
    }

    DeliverFn previous_ = nullptr;

    // For each endpoint this directory holds a socket named by its id and, beside it, a text file
    // of the same name with .info added.
    std::string WindowsDir() const { return dir_ + "/windows"; }

    // The endpoint name of this process's one published window.
    std::string OwnId() const {
        // The dash matters: for pid 42 the prefix "42-" does not match an entry "421-1".
        const std::string prefix = std::to_string(getpid()) + "-";
        for (const auto& e : std::filesystem::directory_iterator(WindowsDir())) {
            const std::string name = e.path().filename().string();
            // The test for a dot passes over the endpoint's .info file, which begins with the same
            // prefix.
            if (name.rfind(prefix, 0) == 0 && name.find('.') == std::string::npos) return name;
        }
        return "";
    }

    // The one window of `peer`, found by its title.
    std::string PeerId(const char* title) {
        const std::vector<Remote> found = FindOthers(nullptr, title);
        // No match and several matches both give an empty id, so asserting that the id is not
        // empty also asserts that the title was unique.
        return found.size() == 1 ? found[0].id : "";
    }

    // Sends raw bytes to the endpoint `id`, as a broken or hostile sender would.
    void SendRaw(const std::string& id, const std::string& bytes) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        // Asks for 1 MiB of send buffer, because the largest datagram sent here is 24 + 131072 +
        // 200 = 131296 bytes and must go in one piece.
        const int buf = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = WindowsDir() + "/" + id;
        // The added one copies the terminating zero. Path and zero must fit in sun_path (108 bytes
        // on Linux), so the runtime directory's path has to be short.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // EXPECT, not ASSERT: a failed ASSERT would return here and skip the close below.
        EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
};

std::string Header(UINT msg, DWORD wParam, DWORD lParam, DWORD dwData, DWORD size) {
    BYTE h[kHeaderSize];
    EncodeHeader(msg, wParam, lParam, dwData, size, h);
    // The length is passed because header words contain zero bytes, at which a plain C string
    // would end.
    return std::string(reinterpret_cast<const char*>(h), kHeaderSize);
}

TEST(EndpointWireTest, HeaderIsLittleEndianWords) {
    const std::string h = Header(kCopyData, 0x11223344, 0xAABBCCDD, 7, 5);
    // The explicit 24 keeps the zero bytes inside the literal. wParam and lParam have four
    // different bytes each, so a wrong byte order or two swapped fields would show.
    const std::string expected("VWM1"
                               "\x4A\x00\x00\x00"
                               "\x44\x33\x22\x11"
                               "\xDD\xCC\xBB\xAA"
                               "\x07\x00\x00\x00"
                               "\x05\x00\x00\x00",
                               24);
    EXPECT_EQ(h, expected);
}

TEST(EndpointWireTest, DecodeChecksEverything) {
    // The count must match exactly, not merely fit: "hello" is accepted with 5 and refused with 4
    // and 6. The huge count guards against 32-bit overflow: 0xFFFFFFFF + 24 wraps to 23, which a
    // careless length check would find smaller than the 29 bytes present.
    struct Case {
        const char* name;
        std::string bytes;
        WireVerdict verdict;
    } cases[] = {
        {"copy data", Header(kCopyData, 1, 2, 3, 5) + "hello", WireVerdict::Accepted},
        {"empty copy data", Header(kCopyData, 0, 0, 0, 0), WireVerdict::Accepted},
        {"close", Header(kClose, 0, 9, 0, 0), WireVerdict::Accepted},
        {"largest", Header(kCopyData, 0, 0, 0, kMaxData) + std::string(kMaxData, 'x'), WireVerdict::Accepted},
        {"short", std::string("VWM1\x4A\0\0\0", 8), WireVerdict::Short},
        {"nothing", "", WireVerdict::Short},
        {"bad magic", "VWM2" + Header(kClose, 0, 0, 0, 0).substr(4), WireVerdict::BadMagic},
        {"other message", Header(0x0400, 0, 0, 0, 0), WireVerdict::NotAllowed},
        {"paint", Header(0x000F, 0, 0, 0, 0), WireVerdict::NotAllowed},
        {"cbData above the bytes", Header(kCopyData, 0, 0, 0, 6) + "hello", WireVerdict::BadLength},
        {"cbData below the bytes", Header(kCopyData, 0, 0, 0, 4) + "hello", WireVerdict::BadLength},
        {"huge cbData", Header(kCopyData, 0, 0, 0, 0xFFFFFFFF) + "hello", WireVerdict::BadLength},
        {"close with data", Header(kClose, 0, 0, 0, 1) + "x", WireVerdict::BadLength},
        {"above the bound", Header(kCopyData, 0, 0, 0, kMaxData + 1) + std::string(kMaxData + 1, 'x'),
         WireVerdict::BadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WireMessage m;
        EXPECT_EQ(DecodeDatagram(c.bytes.data(), c.bytes.size(), &m), c.verdict);
        if (c.verdict == WireVerdict::Accepted) {
            EXPECT_EQ(m.size, c.bytes.size() - kHeaderSize);
        }
    }
    WireMessage m;
    // The table checks only verdicts and sizes; this checks the fields. Two values have the top
    // bit set and must come back unchanged. The decoded data points into this string, so it has to
    // outlive the checks.
    const std::string good = Header(kCopyData, 0x80000001, 0xFFFFFFFF, 0x12345678, 2) + "ab";
    ASSERT_EQ(DecodeDatagram(good.data(), good.size(), &m), WireVerdict::Accepted);
    EXPECT_EQ(m.msg, kCopyData);
    EXPECT_EQ(m.wParam, 0x80000001u);
    EXPECT_EQ(m.lParam, 0xFFFFFFFFu);
    EXPECT_EQ(m.dwData, 0x12345678u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.size), "ab");
}

TEST_F(EndpointTest, AnotherProcessIsFoundByTitleAndClassUntilItEnds) {
    Peer viewer(dir_, {"window", "Viewer", "DT "});
    // The child's report has to come first: a search made before it could miss the window.
    ASSERT_EQ(viewer.Line(), "ready");
    // This process's own window with the same title is left out.
    ASSERT_TRUE(Publish(kMine, "Viewer", "DT "));

    // Letter case is ignored in class and title, but length and spaces count: "dt " finds "DT ",
    // while "DT" and "DT  " do not. A null class name matches any class.
    struct Case {
        const char* className;
        const char* title;
        size_t found;
    } cases[] = {
        {nullptr, "DT ", 1}, {nullptr, "dt ", 1}, {"VIEWER", "Dt ", 1}, {nullptr, "DT", 0},
        {nullptr, "DT  ", 0}, {"Other", "DT ", 0}, {nullptr, "DebugHelper ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.className ? c.className : "(any)") + "/" + c.title);
        const std::vector<Remote> found = FindOthers(c.className, c.title);
        ASSERT_EQ(found.size(), c.found);
        if (c.found == 1) {
            EXPECT_EQ(found[0].className, "Viewer");
            EXPECT_EQ(found[0].title, "DT ");
            // rfind with position 0 looks only at the start, so this checks that the id begins
            // with the peer's pid and a dash.
            EXPECT_EQ(found[0].id.rfind(std::to_string(viewer.pid()) + "-", 0), 0u) << found[0].id;
        }
    }
    // Taken now, because no search can give the id once the child has ended.
    const std::string id = PeerId("DT ");
    EXPECT_TRUE(IsAlive(id));

    // Ended without withdrawing, as a crash would: not found, not alive, and cleared away.
    EXPECT_EQ(viewer.Wait(), 0);
    EXPECT_FALSE(IsAlive(id));
    EXPECT_TRUE(FindOthers(nullptr, "DT ").empty());
    // The files are looked at last, since it is the calls above that clear a dead entry away.
    EXPECT_FALSE(std::filesystem::exists(WindowsDir() + "/" + id));
    EXPECT_FALSE(std::filesystem::exists(WindowsDir() + "/" + id + ".info"));
}

TEST_F(EndpointTest, TitleChangesAndWithdrawalAreSeen) {
    Peer peer(dir_, {"window", "Frame", "GameLaunch"});
    ASSERT_EQ(peer.Line(), "ready");
    const std::string id = PeerId("GameLaunch");
    ASSERT_FALSE(id.empty());
    peer.Say("title Tolvane");
    ASSERT_EQ(peer.Line(), "titled");
    EXPECT_TRUE(FindOthers(nullptr, "GameLaunch").empty());
    // A rename keeps the id, so a sender that already holds it can go on using it.
    EXPECT_EQ(PeerId("tolvane"), id);
    // Many renames of one length in a row, each seen by the next search.
    for (int i = 0; i < 30; ++i) {
        // The number runs from 10 to 39, so the title's length never changes, and a search that
        // noticed renames by file size alone would return an old title.
        const std::string title = "Title " + std::to_string(10 + i);
        peer.Say("title " + title);
        ASSERT_EQ(peer.Line(), "titled");
        const std::vector<Remote> found = FindOthers(nullptr, nullptr);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].title, title);
    }
    peer.Say("withdraw");
    ASSERT_EQ(peer.Line(), "withdrawn");
    // "Title 39" is the last name given, at i = 29, so only the withdrawal can explain that it is
    // not found.
    EXPECT_TRUE(FindOthers(nullptr, "Title 39").empty());
    EXPECT_FALSE(IsAlive(id));
}

TEST_F(EndpointTest, CopyDataCrossesWholeWithItsTerminator) {
    Peer peer(dir_, {"window", "Viewer", "DT "});
    ASSERT_EQ(peer.Line(), "ready");
    const std::string id = PeerId("DT ");
    ASSERT_FALSE(id.empty());
    // 65535 letters and the terminator make 65536 bytes, the cbData the peer has to report.
    std::string text(65535, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    // A trace line arrives with its terminator counted in cbData, as the sender gave it.
    EXPECT_EQ(Send(id, kCopyData, 0, 0, 0, text.c_str(), static_cast<DWORD>(text.size() + 1)), 0u);
    const std::string line = peer.Line();
    // 74 is kCopyData (0x4A) in decimal; wParam, lParam, dwData and cbData follow it.
    const std::string head = "message " + std::to_string(0x5150) + " 74 0 0 0 65536 ";
    ASSERT_EQ(line.substr(0, head.size()), head);
    // The terminator is added as a string of one character, because appending the literal "\0"
    // would add nothing.
    EXPECT_EQ(line.substr(head.size()), text + std::string(1, '\0'));
}

TEST_F(EndpointTest, CloseArrivesWithTheSendersRealPid) {
    Peer peer(dir_, {"window", "Frame", "Tolvane"});
    ASSERT_EQ(peer.Line(), "ready");
    const std::string id = PeerId("Tolvane");
    ASSERT_FALSE(id.empty());
    // wParam forged as 0; lParam the 32-bit tag, negative included.
    EXPECT_EQ(Send(id, kClose, 0, -2, 0, nullptr, 0), 0u);
    // The wParam of 0 is replaced on the way: the peer must report this process's pid. The -2
    // travels as the word 0xFFFFFFFE and has to come back with its sign.
    EXPECT_EQ(peer.Line(), "message " + std::to_string(0x5150) + " 16 " + std::to_string(getpid()) + " -2 0 0");
}

TEST_F(EndpointTest, PeerMessagesReachThisProcess) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));
    const std::string id = OwnId();
    ASSERT_FALSE(id.empty());
    // For a copydata the last two arguments arrive as dwData and the data; for the close below,
    // the last one arrives as lParam.
    Peer sender(dir_, {"send", id, "copydata", "7", "hello"});
    EXPECT_EQ(sender.Line(), "0");
    Delivery d = NextDelivery();
    EXPECT_EQ(d.target, kMine);
    EXPECT_EQ(d.msg, kCopyData);
    EXPECT_EQ(d.dwData, 7u);
    EXPECT_EQ(d.data, "hello");
    // The sender's count of 5 includes no terminator, so the zero comes from the receiving side
    // and lets a handler read the data as a C string.
    EXPECT_TRUE(d.terminated);

    Peer closer(dir_, {"send", id, "close", "0", "4660"});
    EXPECT_EQ(closer.Line(), "0");
    d = NextDelivery();
    EXPECT_EQ(d.msg, kClose);
    EXPECT_EQ(d.wParam, static_cast<WPARAM>(closer.pid()));
    EXPECT_EQ(d.lParam, 4660);
}

TEST_F(EndpointTest, MalformedDatagramsAreDroppedAndCounted) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));
    const std::string id = OwnId();
    ASSERT_FALSE(id.empty());
    // The counter belongs to the whole process, so the test compares a difference, not a total.
    const uint64_t before = DroppedDatagrams();
    // The two oversized datagrams, 1 and 200 bytes above the bound, carry a cbData that matches
    // their bytes, so only the bound can refuse them.
    const std::string bad[] = {
        "VW",
        "XXXX" + Header(kClose, 0, 0, 0, 0).substr(4),
        Header(0x0111, 0, 0, 0, 0),                  // WM_COMMAND never crosses
        Header(kCopyData, 0, 0, 0, 100) + "short",   // cbData not what arrived
        Header(kClose, 0, 0, 0, 3) + "abc",
        Header(kCopyData, 0, 0, 0, kMaxData + 1) + std::string(kMaxData + 1, 'x'),
        Header(kCopyData, 0, 0, 0, kMaxData + 200) + std::string(kMaxData + 200, 'x'),
    };
    for (const std::string& b : bad) SendRaw(id, b);
    // One good datagram behind them: when it arrives, every one before it was looked at.
    EXPECT_EQ(Send(id, kCopyData, 0, 0, 1, "ok", 2), 0u);
    const Delivery d = NextDelivery();
    EXPECT_EQ(d.data, "ok");
    EXPECT_EQ(DroppedDatagrams() - before, std::size(bad));
    // Only "ok" may have come through. The lock is needed because the receiving thread may still
    // touch the queue.
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    EXPECT_TRUE(g_recorder.got.empty());
}

TEST_F(EndpointTest, DatagramsOfAnotherUserAreDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));
    const std::string id = OwnId();
    ASSERT_FALSE(id.empty());
    const uint64_t before = DroppedDatagrams();
    // Path and datagram are built before the fork. The child of a process with several threads
    // should not allocate, since another thread may have held the heap's lock at the fork.
    const std::string path = WindowsDir() + "/" + id;
    const std::string datagram = Header(kCopyData, 0, 0, 0, 5) + "evil!";
    const pid_t child = fork();
    if (child == 0) {
        // Connected while still allowed to reach the socket, then sending as "nobody".
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // Exit codes 2, 3 and 4 tell which step failed. _exit keeps the child from running the
        // clean-up and flushing the output buffers it inherited from the test.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
        if (setresuid(65534, 65534, 65534) != 0) _exit(3);
        _exit(send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()) ? 0 : 4);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Unless the child really sent its datagram, the drop count below would prove nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Send(id, kCopyData, 0, 0, 0, "ours", 4), 0u);
    // Sent after the child had ended, "ours" queues behind the foreign datagram; had that one been
    // let through, it would come out here first.
    EXPECT_EQ(NextDelivery().data, "ours");
    EXPECT_EQ(DroppedDatagrams() - before, 1u);
}

TEST_F(EndpointTest, AReceiverThatNeverReadsBlocksNoSender) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));  // makes the directory
    // A socket bound at an endpoint name that nobody reads.
    const std::string id = "999999-1";
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = WindowsDir() + "/" + id;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string line(1000, 'x');
    // How many datagrams a socket queues depends on the system, so the test asks for some of each
    // result, not for exact counts.
    int queued = 0, full = 0;
    for (int i = 0; i < 1000; ++i) {
        const DWORD r = Send(id, kCopyData, 0, 0, 0, line.data(), static_cast<DWORD>(line.size()));
        // A full queue has to be reported as ERROR_TIMEOUT; a send that waited for the reader
        // would never finish this loop.
        ASSERT_TRUE(r == 0 || r == ERROR_TIMEOUT) << r;
        (r == 0 ? queued : full)++;
    }
    EXPECT_GT(queued, 0);
    EXPECT_GT(full, 0);
    // The full receiver does not stop messages to another one.
    const std::string own = OwnId();
    EXPECT_EQ(Send(own, kCopyData, 0, 0, 0, "still", 5), 0u);
    EXPECT_EQ(NextDelivery().data, "still");
    close(fd);
}

TEST_F(EndpointTest, SendRefusesWhatCannotGo) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));
    const std::string own = OwnId();
    // A socket file whose process is gone: refused, and the entry is cleared away.
    const std::string stale = "999999-7";
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = WindowsDir() + "/" + stale;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing does not remove the socket file: it stays with nobody bound to it, as after a
        // crash.
        close(fd);
        // The two numbers are the lengths of class name and title, whose bytes follow the line
        // break without a gap: here class "a" and title "b".
        std::ofstream(path + ".info") << "VWI1 1 1\nab";
    }
    struct Case {
        const char* name;
        std::string id;
        UINT msg;
        DWORD size;
        DWORD result;
    } cases[] = {
        {"no such endpoint", "999999-8", kCopyData, 1, ERROR_INVALID_WINDOW_HANDLE},
        {"gone", stale, kCopyData, 1, ERROR_INVALID_WINDOW_HANDLE},
        {"a name that leaves the directory", "../x", kCopyData, 1, ERROR_INVALID_WINDOW_HANDLE},
        {"another message", own, 0x0111, 0, ERROR_NOT_SUPPORTED},
        {"above the bound", own, kCopyData, static_cast<DWORD>(kMaxData + 1), ERROR_INVALID_PARAMETER},
        {"largest", own, kCopyData, static_cast<DWORD>(kMaxData), 0},
    };
    // One byte longer than the bound, so the oversized case too has real bytes behind its count.
    const std::string data(kMaxData + 1, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(c.id, c.msg, 0, 0, 0, data.data(), c.size), c.result);
    }
    // Of the sends to this window only the largest was accepted. A refused one that had slipped
    // through would come first and differ in size.
    EXPECT_EQ(NextDelivery().data.size(), kMaxData);
    EXPECT_FALSE(std::filesystem::exists(WindowsDir() + "/" + stale));
    EXPECT_FALSE(std::filesystem::exists(WindowsDir() + "/" + stale + ".info"));
}

TEST_F(EndpointTest, EntriesOfEndedProcessesAreClearedAwayByFinders) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));
    // An entry whose socket nobody has bound any more, with a title nobody looks for: met by a
    // search for something else, it is cleared away all the same.
    const std::string ghost = WindowsDir() + "/999999998-1";
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, ghost.c_str(), ghost.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    // The length 5 fits "Other", so the entry is well formed and only its dead socket can be the
    // reason for clearing it away.
    std::ofstream(ghost + ".info") << "VWI1 0 5\nOther";
    EXPECT_TRUE(FindOthers(nullptr, "DT ").empty());
    EXPECT_FALSE(std::filesystem::exists(ghost + ".info"));
    EXPECT_FALSE(std::filesystem::exists(ghost));
}

TEST_F(EndpointTest, ASearchSeesEveryEntryMadeOrRemovedSinceTheLastOne) {
    ASSERT_TRUE(Publish(kMine, "Frame", "Mine"));  // makes the directory
    // A live entry of another process: its socket bound and kept open, its info file beside it.
    struct Entry {
        std::string path;
        int fd = -1;
    };
    // The made-up pid in the id sets the entry apart from this process's own window, which
    // searches leave out.
    auto make = [&](const std::string& id, const std::string& title) {
        Entry e{WindowsDir() + "/" + id, socket(AF_UNIX, SOCK_DGRAM, 0)};
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, e.path.c_str(), e.path.size() + 1);
        EXPECT_EQ(bind(e.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::ofstream(e.path + ".info") << "VWI1 0 " << title.size() << "\n" << title;
        return e;
    };
    // Removes both files itself, so the next search has nothing left to clear away and must notice
    // the change in the directory.
    auto remove = [](const Entry& e) {
        close(e.fd);
        unlink((e.path + ".info").c_str());
        unlink(e.path.c_str());
    };
    // Sets the directory's modification time well in the past, so that a listing made now may
    // be kept for the searches that follow.
    auto settle = [&] {
        // UTIME_OMIT leaves the access time alone; only the modification time moves, back by 60
        // seconds.
        timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, WindowsDir().c_str(), times, 0), 0);
    };
    auto ids = [](const std::vector<Remote>& found) {
        std::vector<std::string> out;
        for (const Remote& r : found) out.push_back(r.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    // Both rounds take the same steps. The number n gives each round its own ids, so an entry
    // remembered from the first cannot pass for one of the second.
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled directory" : "directory just changed");
        const std::string n = settled ? "2" : "1";
        if (settled) settle();
        // Gives the search a chance to keep a listing without the entry made next, which the
        // following search must find all the same.
        EXPECT_TRUE(FindOthers(nullptr, "DT ").empty());
        // Made right after a search that found nobody, in the same clock tick as likely as not.
        const Entry first = make("999991-" + n, "DT ");
        EXPECT_EQ(ids(FindOthers(nullptr, "DT ")), Ids{"999991-" + n});
        if (settled) settle();
        // Nothing changes between this search and the next, so the second may use a kept listing
        // and must give the same answer.
        EXPECT_EQ(ids(FindOthers(nullptr, "DT ")), Ids{"999991-" + n});
        EXPECT_EQ(ids(FindOthers(nullptr, "DT ")), Ids{"999991-" + n});
        const Entry other = make("999992-" + n, "Other");
        // Ids are compared in order, so 999991 has to come before 999992 however the directory
        // lists them.
        EXPECT_EQ(ids(FindOthers(nullptr, nullptr)), (Ids{"999991-" + n, "999992-" + n}));
        if (settled) settle();
        EXPECT_EQ(ids(FindOthers(nullptr, nullptr)), (Ids{"999991-" + n, "999992-" + n}));
        remove(first);
        EXPECT_TRUE(FindOthers(nullptr, "DT ").empty());
        // The other entry must survive the removal: only the first may vanish from the result.
        EXPECT_EQ(ids(FindOthers(nullptr, nullptr)), Ids{"999992-" + n});
        remove(other);
        EXPECT_TRUE(FindOthers(nullptr, nullptr).empty());
    }
}

TEST_F(EndpointTest, AnUnsafeRuntimeDirectoryTurnsCrossProcessFeaturesOff) {
    struct Case {
        const char* name;
        void (*spoil)(const std::string& dir);
        // A piece of the message expected on stderr, not the whole of it.
        const char* reason;
    } cases[] = {
        {"open to others", [](const std::string& d) { chmod(d.c_str(), 0755); }, "open to group or others (mode 0755)"},
        {"open to the group", [](const std::string& d) { chmod(d.c_str(), 0710); }, "open to group or others"},
        {"owned by another user",
         [](const std::string& d) {
             if (chown(d.c_str(), 65534, 65534) != 0) {
             }
         },
         "owned by another user"},
        {"a link", [](const std::string& d) { std::filesystem::rename(d, d + ".real"); std::filesystem::create_directory_symlink(d + ".real", d); },
         "cannot be opened as a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "owned by another user" && geteuid() != 0) continue;  // cannot be made
        // The pointer difference is the case's index, so each case has its own directory, "0" to
        // "3", and nothing decided about one path carries over to the next.
        const std::string dir = dir_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        c.spoil(dir);
        // Set only after the spoiling, so the first look at this directory already meets the
        // unsound state.
        plat::SetSettingOverride("VELMORA_RUNTIME_DIR", dir);
        ::testing::internal::CaptureStderr();
        // All four calls fall within one capture, so a message repeated by a later call would
        // raise the line count above 1.
        EXPECT_FALSE(plat::RuntimeDirectory());
        EXPECT_FALSE(Publish(kMine, "Frame", "Mine"));
        EXPECT_TRUE(FindOthers(nullptr, nullptr).empty());
        EXPECT_EQ(Send("1-1", kClose, 0, 0, 0, nullptr, 0), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
        const std::string err = ::testing::internal::GetCapturedStderr();
        // One message, naming the directory and the reason.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(dir), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    // A sound directory, made when missing, with mode 0700.
    const std::string fresh = dir_ + "/fresh";
    // This call makes the missing directory; the empty string means there is no complaint.
    EXPECT_EQ(plat::CheckRuntimeDirectory(fresh), "");
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
