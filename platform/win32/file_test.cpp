/*
 * Runs the Win32 file calls against real host files and checks both sides of each behaviour: the
 * Win32 result with its last error, and what the host then sees through stat or a direct read.
 * Tests name a file through Host() for host calls and through Win() for the calls under test.
 * Rules with many combinations are tables of cases run in a loop, where each row must leave the
 * files and handles ready for the next. The last error is overwritten by later calls, so tests
 * preset it where a stale value could mislead and read it soon after the call.
 */
#include "platform/win32/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/host_file_info.h"
#include "platform/win32/settings.h"
#include "platform/win32/time.h"
#include "platform/win32/waitable.h"

namespace {

using plat::testing::HostExists;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;

// Helpers shared by the tests below. They work on the handle's own position, so the order in which
// a test calls them matters.
class FileTest : public plat::testing::TempDirTest {
protected:
    // True when the open succeeded (the handle is closed again).
    bool Opens(const std::u16string& path, DWORD access, DWORD disposition = OPEN_EXISTING,
               DWORD share = FILE_SHARE_READ) {
        HANDLE h = Open(path, access, disposition, share);
        // Nothing else is called after a failed open, so the last error is still the open's own
        // when the caller reads it.
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }

    // Reads from the start of the file, at most 64 bytes, and leaves the position after the last
    // byte read. With "hello world" that is position 11, the end of the file.
    std::string ReadAll(HANDLE h) {
        std::string out(64, '\0');
        DWORD done = 0;
        EXPECT_NE(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_TRUE(ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &done, nullptr));
        out.resize(done);
        return out;
    }

    // A short write counts as a failure too, because the count must equal the text's length. The
    // text goes to the current position and moves it.
    bool Write(HANDLE h, const std::string& text) {
        DWORD done = 0;
        return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
    }

    // Moving by zero from the current position returns that position. The high part makes offsets
    // past 4 GiB readable: high 1 and low 0x13 give 0x100000013. The inner cast to DWORD keeps a
    // high part with its top bit set from being sign-extended.
    ULONGLONG Position(HANDLE h) {
        LONG high = 0;
        const DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
        return (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
    }
};

// Every failure a caller tests for, with the code GetLastError reports for it.
TEST_F(FileTest, ErrorCodeTable) {
    WriteHostFile(Host("file.txt"), "data");
    ASSERT_EQ(mkdir(Host("full").c_str(), 0777), 0);
    WriteHostFile(Host("full/inner.txt"), "x");
    ASSERT_EQ(mkdir(Host("empty").c_str(), 0777), 0);
    // The two links point at each other, so resolving either never ends and the host gives ELOOP.
    // Their targets are relative names and therefore stay inside the test's own directory.
    ASSERT_EQ(symlink("loop2", Host("loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", Host("loop2").c_str()), 0);
    // Both handles stay open for the whole table. The writer makes held.txt conflict with later
    // opens, even a reading one, because that open shares reading only while a writer is present.
    // The reader serves the rows that need a handle without write access, and the seek rows.
    HANDLE writer = Open(Win("held.txt"), GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    HANDLE reader = Open(Win("file.txt"), GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);

    // One component of 300 characters is longer than the 255 bytes that common Linux file systems
    // accept for a name.
    const std::u16string longName = Win(std::string(300, 'n'));
    // The calls are stored and run later by the loop, so the handles and longName they capture by
    // reference must outlive the table. The rows share one directory: each is expected to fail, so
    // none changes what the next one finds. file.txt is held by the reader throughout, yet the
    // create-new and move-onto rows expect the "exists" codes, which means existence is reported
    // ahead of a sharing conflict.
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when the call succeeded
        DWORD error;
    } cases[] = {
        {"missing file in an existing directory", [&] { return Opens(Win("missing.txt"), GENERIC_READ); }, ERROR_FILE_NOT_FOUND},
        {"missing directory", [&] { return Opens(Win("nodir\\x.txt"), GENERIC_READ); }, ERROR_PATH_NOT_FOUND},
        {"a file used as a directory", [&] { return Opens(Win("file.txt\\x.txt"), GENERIC_READ); }, ERROR_PATH_NOT_FOUND},
        {"second writer", [&] { return Opens(Win("held.txt"), GENERIC_WRITE); }, ERROR_SHARING_VIOLATION},
        {"reader beside a writer", [&] { return Opens(Win("held.txt"), GENERIC_READ); }, ERROR_SHARING_VIOLATION},
        {"delete of an open file", [&] { return DeleteFileW(Win("held.txt").c_str()) != FALSE; }, ERROR_SHARING_VIOLATION},
        {"open of a directory", [&] { return Opens(Win("empty"), GENERIC_READ); }, ERROR_ACCESS_DENIED},
        {"write through a read-only handle", [&] { return Write(reader, "x"); }, ERROR_ACCESS_DENIED},
        {"read through a write-only handle", [&] { DWORD n; char c; return ReadFile(writer, &c, 1, &n, nullptr) != FALSE; }, ERROR_ACCESS_DENIED},
        {"delete of a directory", [&] { return DeleteFileW(Win("empty").c_str()) != FALSE; }, ERROR_ACCESS_DENIED},
        {"directory not empty", [&] { return RemoveDirectoryW(Win("full").c_str()) != FALSE; }, ERROR_DIR_NOT_EMPTY},
        {"remove a file as a directory", [&] { return RemoveDirectoryW(Win("file.txt").c_str()) != FALSE; }, ERROR_DIRECTORY},
        {"create-new of an existing file", [&] { return Opens(Win("file.txt"), GENERIC_WRITE, CREATE_NEW); }, ERROR_FILE_EXISTS},
        {"create an existing directory", [&] { return CreateDirectoryW(Win("empty").c_str(), nullptr) != FALSE; }, ERROR_ALREADY_EXISTS},
        {"create a directory where a file is", [&] { return CreateDirectoryW(Win("file.txt").c_str(), nullptr) != FALSE; }, ERROR_ALREADY_EXISTS},
        {"create a directory in a missing one", [&] { return CreateDirectoryW(Win("nodir\\d").c_str(), nullptr) != FALSE; }, ERROR_PATH_NOT_FOUND},
        {"move onto an existing file", [&] { return MoveFileExW(Win("full\\inner.txt").c_str(), Win("file.txt").c_str(), 0) != FALSE; }, ERROR_ALREADY_EXISTS},
        {"replace a directory", [&] { return MoveFileExW(Win("full\\inner.txt").c_str(), Win("empty").c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE; }, ERROR_ACCESS_DENIED},
        {"move of a missing file", [&] { return MoveFileExW(Win("missing").c_str(), Win("other").c_str(), 0) != FALSE; }, ERROR_FILE_NOT_FOUND},
        {"negative seek", [&] { return SetFilePointer(reader, -1, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER; }, ERROR_NEGATIVE_SEEK},
        {"unknown seek origin", [&] { return SetFilePointer(reader, 0, nullptr, 3) != INVALID_SET_FILE_POINTER; }, ERROR_INVALID_PARAMETER},
        {"disposition 0", [&] { return Opens(Win("file.txt"), GENERIC_READ, 0); }, ERROR_INVALID_PARAMETER},
        {"disposition 6", [&] { return Opens(Win("file.txt"), GENERIC_READ, 6); }, ERROR_INVALID_PARAMETER},
        {"truncate without write access", [&] { return Opens(Win("file.txt"), GENERIC_READ, TRUNCATE_EXISTING); }, ERROR_INVALID_PARAMETER},
        {"':' inside a path", [&] { return Opens(Win("a:b"), GENERIC_READ, OPEN_ALWAYS); }, ERROR_INVALID_NAME},
        {"wildcard in a file name", [&] { return Opens(Win("a*.txt"), GENERIC_WRITE, CREATE_ALWAYS); }, ERROR_INVALID_NAME},
        {"name too long", [&] { return Opens(longName, GENERIC_WRITE, CREATE_ALWAYS); }, ERROR_FILENAME_EXCED_RANGE},
        {"links in a loop", [&] { return Opens(Win("loop1"), GENERIC_READ); }, ERROR_CANT_RESOLVE_FILENAME},
        {"closed handle", [&] { return GetFileSize(reinterpret_cast<HANDLE>(0x7ffffff0), nullptr) != INVALID_FILE_SIZE; }, ERROR_INVALID_HANDLE},
        {"device name", [&] { return Opens(u"\\\\.\\LPT1", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0); }, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so that a call which fails without setting a code shows up as 0
        // instead of passing with the code of the row before.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.what;
    }
    EXPECT_EQ(ReadHostFile(Host("file.txt")), "data");  // no failed call touched it
    EXPECT_TRUE(CloseHandle(writer));
    EXPECT_TRUE(CloseHandle(reader));
}

TEST_F(FileTest, MoveBetweenFileSystemsFailsWithNotSameDevice) {
    struct stat tmp, shm;
    // The move must really cross file systems, which a differing st_dev proves. The target must
    // also be writable, or the move could fail for lack of permission and give another code.
    if (stat("/dev/shm", &shm) != 0 || stat(Host().c_str(), &tmp) != 0 || tmp.st_dev == shm.st_dev ||
        access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no second writable file system at /dev/shm";
    }
    WriteHostFile(Host("a.txt"), "a");
    // The process id keeps the target name apart from that of another test run going on at the
    // same time.
    const std::u16string target = u"/dev/shm/velmora_move_" + W(std::to_string(getpid()));
    SetLastError(0);
    // MOVEFILE_COPY_ALLOWED is passed and the move is still expected to fail: no copy stands in
    // for the rename, and the source stays where it was.
    EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_TRUE(HostExists(Host("a.txt")));
}

TEST_F(FileTest, ShareModesWithinOneProcess) {
    WriteHostFile(Host("f.bin"), "content");
    const DWORD R = GENERIC_READ, RW = GENERIC_READ | GENERIC_WRITE, SR = FILE_SHARE_READ,
                SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
    // `allowed` is the outcome of the second open while the first handle is still open. Two opens
    // conflict when either one uses an access that the other does not share. In the last row the
    // first open shares writing, but the second does not and meets a handle that writes, so it is
    // refused.
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool allowed;
    } cases[] = {
        {R, SR, R, SR, true},             // any number of readers
        {R, SR, RW, SR, false},           // no writer beside a reader
        {RW, SR, R, SR, false},           // nothing beside a writer
        {GENERIC_WRITE, SR, RW, SR, false},
        {0, SR, RW, SR, true},            // a handle without data access holds nothing
        {RW, SR, 0, SR, true},
        {RW, SRW, RW, SRW, true},         // writers that share writing
        {RW, SRW, RW, SR, false},         // but not with one that does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                        << c.secondAccess << "/" << c.secondShare);
        HANDLE first = Open(Win("f.bin"), c.firstAccess, OPEN_EXISTING, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        SetLastError(0);
        HANDLE second = Open(Win("f.bin"), c.secondAccess, OPEN_EXISTING, c.secondShare);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.allowed);
        if (second != INVALID_HANDLE_VALUE) {
            CloseHandle(second);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        // Both handles must be gone before the next row starts. One left open would turn a later
        // allowed row into a sharing violation.
        CloseHandle(first);
    }
    // Closing the last handle frees the file for a writer again.
    EXPECT_TRUE(Opens(Win("f.bin"), RW));
}

TEST_F(FileTest, DeleteAndMoveWaitForTheLastHandle) {
    WriteHostFile(Host("a.txt"), "a");
    WriteHostFile(Host("b.txt"), "b");
    HANDLE a = Open(Win("a.txt"), GENERIC_READ);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open(Win("b.txt"), GENERIC_READ);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DeleteFileW(Win("a.txt").c_str()));
    // c.txt does not exist, so this refusal can only come from the open handle on the source.
    EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("c.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(a);
    // The target is held now: replacing it is refused too.
    EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(b);
    // This is the call that was refused two steps earlier, with nothing changed but the closed
    // handle on b.txt. The host then finds the content "a" under the name b.txt.
    EXPECT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadHostFile(Host("b.txt")), "a");
    EXPECT_FALSE(HostExists(Host("a.txt")));
    EXPECT_TRUE(DeleteFileW(Win("b.txt").c_str()));
    EXPECT_FALSE(HostExists(Host("b.txt")));
}

// A child process holds a handle; the parent's conflicting opens fail until the child lets go.
// The two synchronise through pipes only.
TEST_F(FileTest, ShareModesBetweenProcesses) {
    WriteHostFile(Host("shared.bin"), "0123456789");
    // `allowed` is about the parent's open while the child holds its handle. The child's own open
    // has to succeed in every row, or the row proves nothing.
    struct Case {
        DWORD childAccess;
        DWORD parentAccess;
        bool allowed;
    } cases[] = {
        {GENERIC_WRITE, GENERIC_READ, false},
        {GENERIC_WRITE, GENERIC_WRITE, false},
        {GENERIC_READ, GENERIC_WRITE, false},
        {GENERIC_READ, GENERIC_READ, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "child " << std::hex << c.childAccess << ", parent " << c.parentAccess);
        // One pipe for each direction. `ready` tells the parent that the child has tried its open,
        // so the parent cannot run ahead of it. `release` keeps the child, and with it the handle,
        // alive until the parent has finished its checks.
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        const std::u16string path = Win("shared.bin");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HANDLE h = CreateFileW(path.c_str(), c.childAccess, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            const char opened = h != INVALID_HANDLE_VALUE ? 1 : 0;
            char byte = 0;
            // The read blocks until the parent lets go. The handle is not closed here, so its
            // release comes from the end of the process. _exit skips the exit handlers and stream
            // flushing of the forked test runner, and keeps the child from carrying on with the
            // parent's test. Exit code 2 means a pipe failed, 1 that the open failed.
            if (write(ready[1], &opened, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(2);
            _exit(opened ? 0 : 1);
        }
        // With the parent's copy of this write end closed, a child that dies early makes the read
        // below return 0 and fail the assertion. With the copy open, the read would wait forever.
        close(ready[1]);
        close(release[0]);
        char opened = 0;
        ASSERT_EQ(read(ready[0], &opened, 1), 1);
        ASSERT_EQ(opened, 1);

        SetLastError(0);
        HANDLE h = Open(path, c.parentAccess);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.allowed);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            // Deleting is refused in the same state, also where the child only reads, so a handle
            // in another process protects the file just as a local one does.
            EXPECT_FALSE(DeleteFileW(path.c_str()));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }

        ASSERT_EQ(write(release[1], "x", 1), 1);
        int status = 0;
        // Waiting makes sure that the child has ended before the final open below. Without it that
        // open could still meet the child's handle and fail by chance.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(ready[0]);
        close(release[1]);
        // The child's handle went with it.
        EXPECT_TRUE(Opens(path, GENERIC_READ | GENERIC_WRITE));
    }
    // The rows open the file without writing to it, so the ten bytes must have survived all of
    // them.
    EXPECT_EQ(ReadHostFile(Host("shared.bin")), "0123456789");
}

TEST_F(FileTest, TruncatingOpensCheckSharingFirst) {
    WriteHostFile(Host("keep.txt"), "precious");
    HANDLE reader = Open(Win("keep.txt"), GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        // Reading access is tried as well, because CREATE_ALWAYS empties the file whatever access
        // is asked for. Two plain readers could share the file, but a reader whose open would
        // empty it is refused.
        for (DWORD access : {GENERIC_WRITE, GENERIC_READ}) {
            // TRUNCATE_EXISTING without write access fails as an invalid parameter, which the
            // error table covers, so it cannot show a sharing violation.
            if (disposition == TRUNCATE_EXISTING && access == GENERIC_READ) continue;
            SetLastError(0);
            EXPECT_FALSE(Opens(Win("keep.txt"), access, disposition)) << disposition << " " << access;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
            // Read back after every refusal: an open that emptied the file first and checked
            // sharing afterwards would return the right code and still lose the content.
            EXPECT_EQ(ReadHostFile(Host("keep.txt")), "precious");
        }
    }
    EXPECT_EQ(ReadAll(reader), "precious");
    CloseHandle(reader);
    // A reading handle that truncates still reads; others may read beside it afterwards.
    HANDLE truncating = Open(Win("keep.txt"), GENERIC_READ, CREATE_ALWAYS);
    ASSERT_NE(truncating, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadHostFile(Host("keep.txt")), "");
    EXPECT_TRUE(Opens(Win("keep.txt"), GENERIC_READ));
    // Emptying the file through the open gives the handle no right to write. It asked for
    // GENERIC_READ and has only that.
    EXPECT_FALSE(Write(truncating, "x"));
    CloseHandle(truncating);
}

TEST_F(FileTest, DispositionsOnMissingAndExistingFiles) {
    // `lastError` counts for opens that succeed as well. CREATE_ALWAYS and OPEN_ALWAYS report
    // ERROR_ALREADY_EXISTS beside a valid handle when the file was there before, and callers use
    // this to tell a new file from an old one. The other successes must leave 0.
    struct Case {
        DWORD disposition;
        bool exists;
        bool opens;
        DWORD lastError;
        const char* contentAfter;  // null: no file afterwards
    } cases[] = {
        {CREATE_NEW, false, true, 0, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, 0, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, 0, "old"},
        {OPEN_ALWAYS, false, true, 0, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
        // Removes what the previous row left behind. The result is ignored because there may be no
        // file, as before the first row.
        unlink(Host("f").c_str());
        if (c.exists) WriteHostFile(Host("f"), "old");
        // A value that no row expects. Starting from 0 would not show whether a successful open
        // really resets the last error.
        SetLastError(1234);
        HANDLE h = Open(Win("f"), GENERIC_READ | GENERIC_WRITE, c.disposition);
        // Read before the handle is closed and the host is asked, since those calls may change the
        // last error.
        EXPECT_EQ(GetLastError(), c.lastError);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        EXPECT_EQ(HostExists(Host("f")), c.contentAfter != nullptr);
        if (c.contentAfter) {
            EXPECT_EQ(ReadHostFile(Host("f")), c.contentAfter);
        }
    }
}

// A truncating open empties a file and stamps its modification time, also when the file is
// empty already (where the emptying itself is skipped).
TEST_F(FileTest, TruncatingOpensStampTheTimeOfEmptyAndFullFiles) {
    const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
    for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
        for (const char* content : {"", "old bytes"}) {
            SCOPED_TRACE(testing::Message() << "disposition " << disposition << " content '" << content << "'");
            WriteHostFile(Host("t"), content);
            // Must come after the content is written, because writing stamps the modification time
            // with the present. The first entry is the access time, the second the modification
            // time.
            ASSERT_EQ(utimensat(AT_FDCWD, Host("t").c_str(), old, 0), 0);
            HANDLE h = Open(Win("t"), GENERIC_READ | GENERIC_WRITE, disposition);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
            struct stat st {};
            // stat looks at the size and the times without reading the file, so the check itself
            // cannot move the access time it is about to compare.
            ASSERT_EQ(stat(Host("t").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 0);
            // Whole seconds are enough here, because a fresh stamp lies many years after the old
            // one.
            EXPECT_NE(st.st_mtim.tv_sec, old[1].tv_sec) << "the modification time is stamped";
            EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec) << "the access time is left";
        }
    }
}

TEST_F(FileTest, ReadWriteSeekAndEndOfFile) {
    HANDLE h = Open(Win("rw.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Write(h, "hello world"));
    EXPECT_EQ(ReadAll(h), "hello world");
    char byte = 0;
    // Preset to a value the read cannot return, so the 0 checked below must have been stored by
    // the call.
    DWORD done = 99;
    EXPECT_TRUE(ReadFile(h, &byte, 1, &done, nullptr));  // at the end: success, nothing read
    EXPECT_EQ(done, 0u);
    // A read of zero bytes succeeds even without a place to store the count.
    EXPECT_TRUE(ReadFile(h, &byte, 0, nullptr, nullptr));

    // Past the end, then a write leaves a gap of zeros.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_END), 15u);
    ASSERT_TRUE(Write(h, "!"));
    // Eleven bytes of text, four zeros up to position 15 and the "!" make 16. The explicit length
    // is needed because the literal contains zeros, at which a plain C string would end.
    EXPECT_EQ(ReadHostFile(Host("rw.bin")), std::string("hello world\0\0\0\0!", 16));

    // SetEndOfFile cuts or extends at the position and leaves the position where it was.
    EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(Position(h), 5u);
    EXPECT_EQ(GetFileSize(h, nullptr), 5u);
    // From 5 forward by 3 is 8, so the next SetEndOfFile extends the five-byte file by three
    // zeros.
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_CURRENT), 8u);
    ASSERT_TRUE(SetEndOfFile(h));
    EXPECT_EQ(ReadHostFile(Host("rw.bin")), std::string("hello\0\0\0", 8));
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 7u);

    // A failed seek leaves the position alone.
    EXPECT_EQ(SetFilePointer(h, -100, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    // 7 - 100 would be -93, so the seek was refused and the position is still the 7 set before it.
    EXPECT_EQ(Position(h), 7u);

    // Positioned transfers read and write at their offset and move the position after them.
    OVERLAPPED at{};
    // The transfer starts at offset 1 although the handle stands at 7. It reads "el" out of
    // "hello" and leaves the position at 1 + 2 = 3, and InternalHigh receives the byte count.
    at.Offset = 1;
    char two[2] = {};
    EXPECT_TRUE(ReadFile(h, two, 2, &done, &at));
    EXPECT_EQ(std::string(two, 2), "el");
    EXPECT_EQ(at.InternalHigh, 2u);
    EXPECT_EQ(Position(h), 3u);

    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    // The first close ended the handle, so closing the same value again has to fail.
    EXPECT_FALSE(CloseHandle(h));

    // A handle that only reads can neither cut, flush nor stamp the file.
    HANDLE reader = Open(Win("rw.bin"), GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    FILETIME t{1, 1};
    EXPECT_FALSE(SetEndOfFile(reader));
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_FALSE(SetFileTime(reader, nullptr, nullptr, &t));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFileSize(reader, nullptr), 8u);
    CloseHandle(reader);
}

// The size and the last-write time an open saw are handed out only while they are this handle's
// truth: an existing file opened as it is; not a file the open made or emptied, and not after
// the handle wrote, cut or stamped it; never for a handle that is no host file.
TEST_F(FileTest, SizeAtOpenIsTheOpensSizeUntilTheHandleChangesTheFile) {
    // 2021-03-04 05:06:07.123456789: the time keeps its 100 ns, not the host's nanoseconds.
    const timespec stamp[2] = {{1614834367, 123456789}, {1614834367, 123456789}};
    // 11644473600 is the number of seconds from 1601 to 1970, and one second holds 10000000 units
    // of 100 ns. The 123456789 ns become 1234567 units, and the last 89 ns are dropped.
    constexpr ULONGLONG kStampTime = (1614834367ull + 11644473600ull) * 10000000ull + 1234567ull;
    // Puts the file back to 1234 bytes and the known time before each row, since rows and changes
    // alter it. The time is set last because writing the content would replace it.
    const auto write = [&] {
        WriteHostFile(Host("sized.bin"), std::string(1234, 'x'));
        ASSERT_EQ(utimensat(AT_FDCWD, Host("sized.bin").c_str(), stamp, 0), 0);
    };
    write();
    // `size` is compared only when `known` is true. Otherwise the output variable must keep the
    // value it had before the call.
    struct Case {
        const char* name;
        DWORD access;
        DWORD disposition;
        bool known;
        ULONGLONG size;
    };
    const Case cases[] = {
        {"opened to read", GENERIC_READ, OPEN_EXISTING, true, 1234},
        {"opened to write", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, true, 1234},
        {"opened always", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true, 1234},
        {"emptied by the open", GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write();
        HANDLE h = Open(Win("sized.bin"), c.access, c.disposition);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // 77 is neither the size nor the time of the file, so a store made in spite of a false
        // result would be seen.
        ULONGLONG size = 77;
        EXPECT_EQ(plat::SizeAtOpen(h, &size), c.known);
        EXPECT_EQ(size, c.known ? c.size : 77u) << "nothing is stored when the size is not known";
        ULONGLONG time = 77;
        EXPECT_EQ(plat::LastWriteAtOpen(h, &time), c.known);
        EXPECT_EQ(time, c.known ? kStampTime : 77u);
        CloseHandle(h);
    }
    HANDLE made = Open(Win("made.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    ULONGLONG size = 0;
    ULONGLONG time = 0;
    EXPECT_FALSE(plat::SizeAtOpen(made, &size)) << "made by the open";
    EXPECT_FALSE(plat::LastWriteAtOpen(made, &time)) << "made by the open";
    CloseHandle(made);

    enum class Change { kWrite, kCut, kStamp };
    for (const Change change : {Change::kWrite, Change::kCut, Change::kStamp}) {
        SCOPED_TRACE(change == Change::kWrite ? "written" : change == Change::kCut ? "cut" : "stamped");
        write();
        HANDLE h = Open(Win("sized.bin"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (change == Change::kCut) {
            // Moving to 10 first makes SetEndOfFile shrink the file from 1234 bytes to 10, so the
            // size seen at the open is no longer true.
            EXPECT_EQ(SetFilePointer(h, 10, nullptr, FILE_BEGIN), 10u);
            ASSERT_TRUE(SetEndOfFile(h));
        } else if (change == Change::kWrite) {
            EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 1234u);
            ASSERT_TRUE(Write(h, "more"));
        } else {
            // 10000000 units of 100 ns put the new time one second after the old one.
            const FILETIME later = plat::MakeFileTime(kStampTime + 10000000);
            ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &later));
        }
        // A change of the times alone leaves the size the open saw true.
        EXPECT_EQ(plat::SizeAtOpen(h, &size), change == Change::kStamp);
        EXPECT_FALSE(plat::LastWriteAtOpen(h, &time));
        CloseHandle(h);
    }
    EXPECT_FALSE(plat::SizeAtOpen(INVALID_HANDLE_VALUE, &size));
    EXPECT_FALSE(plat::LastWriteAtOpen(INVALID_HANDLE_VALUE, &time));
    // An event is a live handle of another kind, so the refusal has to come from what the handle
    // refers to and not from a failed lookup.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(plat::SizeAtOpen(event, &size)) << "not a file";
    EXPECT_FALSE(plat::LastWriteAtOpen(event, &time)) << "not a file";
    CloseHandle(event);
}

// INVALID_SET_FILE_POINTER and INVALID_FILE_SIZE are also valid low halves: success clears the
// last error so callers can tell.
TEST_F(FileTest, SentinelResultsClearTheLastError) {
    HANDLE h = Open(Win("s.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 0;
    SetLastError(ERROR_ACCESS_DENIED);
    // With the high part given, the low part is taken as unsigned: this is position 4294967295,
    // not -1. The returned low half equals INVALID_SET_FILE_POINTER, and only the last error of 0
    // marks it as success.
    EXPECT_EQ(SetFilePointer(h, static_cast<LONG>(0xFFFFFFFF), &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(high, 0);
    if (!SetEndOfFile(h)) {
        CloseHandle(h);
        GTEST_SKIP() << "the file system refuses a 4 GiB sparse file";
    }
    SetLastError(ERROR_ACCESS_DENIED);
    // Preset to 7 so that the 0 expected below must have been written by the call. The file is
    // 4294967295 bytes long, whose low half is the same as INVALID_FILE_SIZE.
    DWORD sizeHigh = 7;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(sizeHigh, 0u);
    CloseHandle(h);
}

TEST_F(FileTest, OffsetsBeyondFourGigabytesUseTheHighPart) {
    HANDLE h = Open(Win("big.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LONG high = 1;
    ASSERT_EQ(SetFilePointer(h, 0x20, &high, FILE_BEGIN), 0x20u);
    EXPECT_EQ(high, 1);
    // Extends the file to 0x100000020 bytes without writing data. Not every file system accepts
    // that, so a refusal skips the test and does not fail it.
    if (!SetEndOfFile(h)) {
        CloseHandle(h);
        GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB";
    }
    DWORD sizeHigh = 0;
    EXPECT_EQ(GetFileSize(h, &sizeHigh), 0x20u);
    EXPECT_EQ(sizeHigh, 1u);

    high = 1;
    ASSERT_EQ(SetFilePointer(h, 0x10, &high, FILE_BEGIN), 0x10u);
    ASSERT_TRUE(Write(h, "far"));
    // A negative 64-bit distance: -3 as high -1, low 0xFFFFFFFD.
    high = -1;
    // The three bytes of "far" were written at 0x100000010 and left the position at 0x100000013.
    // Going back 3 returns to where they start, with 1 in the high part.
    EXPECT_EQ(SetFilePointer(h, -3, &high, FILE_CURRENT), 0x10u);
    EXPECT_EQ(high, 1);
    char text[3] = {};
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(h, text, 3, &done, nullptr));
    EXPECT_EQ(std::string(text, done), "far");
    EXPECT_EQ(Position(h), 0x100000013ull);

    // Without a high part the result must fit in 32 bits: refused, the position unchanged.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Position(h), 0x100000013ull);
    // Reading at the end of the big file is success with nothing.
    high = 1;
    // 0x100000020 is the exact size of the file, because the three bytes written earlier lie
    // inside it and did not make it longer.
    SetFilePointer(h, 0x20, &high, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(h, text, 3, &done, nullptr));
    EXPECT_EQ(done, 0u);
    // Seeking below zero from far away fails and stays put.
    high = -2;
    // High -2 and low 0 form the distance -0x200000000. From 0x100000020 that leads to
    // -0xFFFFFFE0, which is below zero.
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(Position(h), 0x100000020ull);
    CloseHandle(h);
}

TEST_F(FileTest, FileTimeRoundTripAndHostValue) {
    HANDLE h = Open(Win("t.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // A fresh file's last-write time is the host's st_mtim in 100 ns units since 1601.
    struct stat st;
    ASSERT_EQ(stat(Host("t.bin").c_str(), &st), 0);
    FILETIME write{}, access{};
    ASSERT_TRUE(GetFileTime(h, nullptr, &access, &write));
    // The host keeps nanoseconds and a FILETIME keeps units of 100 ns, so the division drops the
    // last two digits and the comparison can be exact.
    EXPECT_EQ(plat::FileTimeValue(write),
              (static_cast<ULONGLONG>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                  static_cast<ULONGLONG>(st.st_mtim.tv_nsec) / 100);

    // 2020-01-01 00:00:00 UTC plus 0.1234567 s; and 1960 for a time before 1970.
    const ULONGLONG stamps[] = {132223104001234567ull, 123129504000000000ull + 42};
    const FILETIME accessStamp = plat::MakeFileTime(130000000000000000ull);
    // Set once before the loop. Each round then sets only the write time and checks that this
    // access time is unchanged.
    ASSERT_TRUE(SetFileTime(h, nullptr, &accessStamp, nullptr));
    for (ULONGLONG stamp : stamps) {
        const FILETIME wanted = plat::MakeFileTime(stamp);
        ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &wanted));
        FILETIME got{}, gotAccess{};
        ASSERT_TRUE(GetFileTime(h, nullptr, &gotAccess, &got));
        EXPECT_EQ(plat::FileTimeValue(got), stamp);
        // Only the last-write time was given: the access time stays.
        EXPECT_EQ(plat::FileTimeValue(gotAccess), 130000000000000000ull);
        // The host's own view is compared as well, because a get and a set that shared the same
        // mistake would still agree with each other. For the second stamp, the 42 units above the
        // whole second must appear as 4200 ns.
        ASSERT_EQ(stat(Host("t.bin").c_str(), &st), 0);
        LONGLONG seconds = 0;
        LONG nanoseconds = 0;
        plat::UnixFromFileTime(stamp, &seconds, &nanoseconds);
        EXPECT_EQ(st.st_mtim.tv_sec, seconds);
        EXPECT_EQ(st.st_mtim.tv_nsec, nanoseconds);
    }
    // The opposite direction: 123456789 ns give 1234567 units, so this matches the first stamp
    // although 89 ns are lost.
    EXPECT_EQ(plat::FileTimeFromUnix(1577836800, 123456789), 132223104001234567ull);

    // The high half sets the top bit, which makes the value 2^63, one more than a signed 64-bit
    // number can hold.
    const FILETIME tooLarge{0, 0x80000000u};
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &tooLarge));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

TEST_F(FileTest, MoveRenamesReplacesAndChangesCase) {
    WriteHostFile(Host("a.txt"), "A");
    WriteHostFile(Host("b.txt"), "B");
    ASSERT_EQ(mkdir(Host("dir").c_str(), 0777), 0);
    WriteHostFile(Host("dir/inside.txt"), "I");

    EXPECT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadHostFile(Host("b.txt")), "A");
    // Directories move with their contents, and may be renamed to another case.
    EXPECT_TRUE(MoveFileExW(Win("dir").c_str(), Win("moved").c_str(), 0));
    EXPECT_EQ(ReadHostFile(Host("moved/inside.txt")), "I");
    // Names are found without regard to case, so the new name already leads to the source itself.
    // That must not count as an existing target, because no replace flag is given.
    EXPECT_TRUE(MoveFileExW(Win("moved").c_str(), Win("MOVED").c_str(), 0));
    EXPECT_TRUE(HostExists(Host("MOVED/inside.txt")));
    EXPECT_FALSE(HostExists(Host("moved")));
    EXPECT_TRUE(MoveFileExW(Win("b.txt").c_str(), Win("B.txt").c_str(), 0));
    EXPECT_TRUE(HostExists(Host("B.txt")));
    EXPECT_FALSE(HostExists(Host("b.txt")));
    // A directory never replaces a file.
    EXPECT_FALSE(MoveFileExW(Win("MOVED").c_str(), Win("B.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(MoveFileExW(Win("B.txt").c_str(), Win("x").c_str(), 4));  // delay until reboot
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(FileTest, DirectoriesAndAttributes) {
    EXPECT_TRUE(CreateDirectoryW(Win("Sub").c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(Win("SUB").c_str(), nullptr));  // exists in another case
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // "sub" finds the existing "Sub", while the new last part keeps the spelling it was given. The
    // trailing backslash does not become part of the name.
    EXPECT_TRUE(CreateDirectoryW(Win("sub\\Deeper\\").c_str(), nullptr));
    EXPECT_TRUE(HostExists(Host("Sub/Deeper")));
    WriteHostFile(Host("Sub/f.txt"), "f");
    ASSERT_EQ(symlink("Sub", Host("dirlink").c_str()), 0);
    ASSERT_EQ(symlink("missing", Host("dangling").c_str()), 0);

    // A link is marked as a reparse point on top of the attributes of what it leads to. The
    // dangling one leads nowhere, so it is reported like a plain file and not as missing.
    struct Case {
        const char* name;
        DWORD attributes;
    } cases[] = {
        {"Sub", FILE_ATTRIBUTE_DIRECTORY},
        {"sub\\f.TXT", FILE_ATTRIBUTE_ARCHIVE},
        {"dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT},
        {"dangling", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT},
        {"nothing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& c : cases) EXPECT_EQ(GetFileAttributesW(Win(c.name).c_str()), c.attributes) << c.name;
    // Checks the error left by the last row, "nothing". This row has to stay at the end of the
    // table, or the last error would belong to another name.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    const std::string ansi = Host("Sub");
    EXPECT_EQ(GetFileAttributesA(ansi.c_str()), FILE_ATTRIBUTE_DIRECTORY);

    // Deleting a link removes the link, not what it points to.
    EXPECT_TRUE(DeleteFileW(Win("dirlink").c_str()));
    EXPECT_TRUE(HostExists(Host("Sub/f.txt")));
    EXPECT_TRUE(DeleteFileW(Win("SUB\\F.TXT").c_str()));
    // The order matters: a directory is removed only when empty, so f.txt and then the inner
    // directory have to go before "Sub" itself.
    EXPECT_TRUE(RemoveDirectoryW(Win("sub\\deeper").c_str()));
    EXPECT_TRUE(RemoveDirectoryW(Win("sub").c_str()));
    EXPECT_FALSE(HostExists(Host("Sub")));
    EXPECT_FALSE(RemoveDirectoryW(Win("sub").c_str()));
    // The directory that held "sub" still exists, so the code says that the name is missing, not
    // the path.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileTest, AnsiNamesUseTheAnsiCodePage) {
    // "文" in code page 936.
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    const std::string name = Host("") + "/\xCE\xC4.txt";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    // Cleared before the assertion, because a failing ASSERT leaves the test at once and would
    // keep code page 936 in force for the tests after it.
    plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // The two bytes CE C4 of the ANSI name must arrive on the host as E6 96 87, the UTF-8 form of
    // the same character.
    EXPECT_TRUE(HostExists(Host("\xE6\x96\x87.txt")));
}

}  // namespace
