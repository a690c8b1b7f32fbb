/*
 * Checks the create calls and the file naming, reading each outcome from the last error:
 * ERROR_SUCCESS for a new mutex, ERROR_ALREADY_EXISTS for a live one. The cross-process cases
 * steer Peer helpers with lines of text: after "go" a peer answers "first" or "exists". Where
 * order matters, the test reads that answer before its own create, so the peer's create has
 * finished by then.
 */
#include "platform/win32/mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/win32/errors.h"
#include "platform/win32/handle.h"
#include "platform/win32/peer_testing.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::Peer;

class MutexTest : public plat::testing::RuntimeDirTest {};

constexpr const char* kName = "Tolvane Mutex 2011";

TEST_F(MutexTest, SecondCreateInTheProcessFindsTheFirstUntilTheLastHandleCloses) {
    HANDLE first = CreateMutexA(nullptr, TRUE, kName);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE second = CreateMutexA(nullptr, FALSE, kName);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(first, second);
    // The session prefixes name the same mutex.
    HANDLE global = CreateMutexW(nullptr, FALSE, u"Global\\Tolvane Mutex 2011");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(global));
    // Only `second` is still open here, so the mutex must outlive the handle that created it.
    HANDLE third = CreateMutexA(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(third));
    // With `second` and `third` closed no handle is left, and the same name has to start afresh.
    HANDLE again = CreateMutexA(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(MutexTest, UnnamedMutexesAreAlwaysNew) {
    // Null and "" take the same unnamed path. `a` is still open when `b` is made, so ERROR_SUCCESS
    // for `b` shows that the two are not shared.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        HANDLE a = CreateMutexA(nullptr, FALSE, name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        HANDLE b = CreateMutexA(nullptr, FALSE, name);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(a);
        CloseHandle(b);
    }
}

TEST_F(MutexTest, NameOfAnotherKindIsRefused) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "shared name");
    ASSERT_NE(event, nullptr);
    // Clears the error left by CreateEventA, so the value checked below must come from the mutex
    // call.
    SetLastError(0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "shared name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    // One unit over the limit; a name of exactly MAX_PATH units would still pass the length check.
    const std::u16string tooLong(MAX_PATH + 1, u'm');
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, tooLong.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST(MutexFileNameTest, NamesBecomeSafeFileNames) {
    struct Case {
        std::u16string name;
        std::string file;
    } cases[] = {
        {u"Tolvane Mutex 2011", "mutex-Tolvane%20Mutex%202011"},
        {u"Global\\a.b_c-d", "mutex-a.b_c-d"},
        {u"Local\\x", "mutex-x"},
        {u"../../etc/passwd", "mutex-..%2F..%2Fetc%2Fpasswd"},
        {u"\u4E2D", "mutex-%E4%B8%AD"},
    };
    // The slash cases show that a name cannot leave the directory, as '/' turns into %2F while
    // dots stay. U+4E2D is three bytes in UTF-8 and so yields three escapes.
    for (const Case& c : cases) EXPECT_EQ(plat::MutexFileName(c.name), c.file);
    // Long names become a digest; different long names, different digests.
    const std::string a = plat::MutexFileName(std::u16string(200, u'a'));
    // Differs from `a` in the last unit only. Both would take 206 bytes in plain form (6 + 200),
    // well above the limit of 120.
    const std::string b = plat::MutexFileName(std::u16string(199, u'a') + u"b");
    EXPECT_EQ(a.rfind("mutex-#", 0), 0u);
    // Seven characters of "mutex-#" plus two 64-bit values at 16 hex digits each.
    EXPECT_EQ(a.size(), 7u + 32u);
    EXPECT_NE(a, b);
}

TEST_F(MutexTest, AnotherProcessSeesTheMutexWhileItsHolderLives) {
    {
        Peer holder(dir_, {"mutex", kName});
        holder.Say("go");
        ASSERT_EQ(holder.Line(), "first");
        HANDLE mine = CreateMutexA(nullptr, FALSE, kName);
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        CloseHandle(mine);
        // The peer has to be gone before the next create, because its lock would otherwise still
        // count.
        EXPECT_EQ(holder.Wait(), 0);
    }
    // The holder ended: the next creator is first.
    HANDLE mine = CreateMutexA(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    {
        // And this process now holds it for others.
        Peer second(dir_, {"mutex", kName});
        // `mine` is still open at this point, so the peer must not be first.
        second.Say("go");
        EXPECT_EQ(second.Line(), "exists");
    }
    CloseHandle(mine);
}

TEST_F(MutexTest, ClosingTheLastHandleLetsOthersBeFirst) {
    Peer holder(dir_, {"mutex", kName});
    holder.Say("go");
    ASSERT_EQ(holder.Line(), "first");
    // The peer gives up its handle but is not waited for, so this covers release by CloseHandle
    // instead of by process exit.
    holder.Say("close");
    ASSERT_EQ(holder.Line(), "closed");
    HANDLE mine = CreateMutexA(nullptr, FALSE, kName);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(mine);
}

TEST_F(MutexTest, ProcessesStartingAtOnceAreNeverBothFirst) {
    for (int round = 0; round < 5; ++round) {
        // A fresh name each round keeps locks from an earlier round out of the count.
        const std::string name = "race " + std::to_string(round);
        std::vector<std::unique_ptr<Peer>> peers;
        // All six peers are constructed before the first "go", which brings their creates as close
        // together as possible.
        for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<Peer>(dir_, std::vector<std::string>{"mutex", name}));
        for (auto& p : peers) p->Say("go");
        int first = 0;
        for (auto& p : peers) {
            const std::string answer = p->Line();
            EXPECT_TRUE(answer == "first" || answer == "exists") << answer;
            first += answer == "first";
        }
        // Two firsts would mean that probe and lock were not one step; none would mean that a
        // creator saw a lock although nobody had been first.
        EXPECT_EQ(first, 1) << "round " << round;
    }
}

TEST_F(MutexTest, WithoutARuntimeDirectoryTheMutexIsThisProcessOnly) {
    chmod(dir_.c_str(), 0755);  // open to others: refused
    ::testing::internal::CaptureStderr();
    HANDLE a = CreateMutexA(nullptr, FALSE, "local only");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE b = CreateMutexA(nullptr, FALSE, "local only");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    // JoinOthers gives up before it opens anything when there is no directory, so no file may
    // appear. The second create above was answered from the process's own name table.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + plat::MutexFileName(u"local only")));
    CloseHandle(a);
    CloseHandle(b);
}

}  // namespace
