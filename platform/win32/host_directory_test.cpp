// Open host directories: their listings against FindFirstFileW's, the names-and-kinds form, and
// the files opened relative to them (exact names only, no links, the share-mode lock, what the
// open saw), also after the directory was renamed.
#include "platform/win32/host_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/host_file_info.h"
#include "platform/win32/time.h"

namespace {

using plat::testing::W;
using plat::testing::WriteHostFile;

class HostDirectoryTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(mkdir(Host("d").c_str(), 0777), 0);
        WriteHostFile(Host("d/b.txt"), "bee");
        WriteHostFile(Host("d/A.TXT"), "a");
        WriteHostFile(Host("d/c.dat"), std::string(5000, 'c'));
        WriteHostFile(Host("d/a.txt"), "lower a");
        ASSERT_EQ(mkdir(Host("d/Sub").c_str(), 0777), 0);
        ASSERT_EQ(symlink("b.txt", Host("d/link").c_str()), 0);
        ASSERT_EQ(symlink("Sub", Host("d/dirlink").c_str()), 0);
        ASSERT_EQ(symlink("missing", Host("d/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo(Host("d/pipe").c_str(), 0666), 0);
        // Host names no Windows name can hold: never listed.
        for (const char* odd : {"co:lon", "star*", "tab\tname"}) WriteHostFile(Host(std::string("d/") + odd), "");
    }

    // FindFirstFileW's entries of `pattern` without "." and "..".
    std::vector<WIN32_FIND_DATAW> Found(const std::u16string& pattern) {
        std::vector<WIN32_FIND_DATAW> found;
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) return found;
        do {
            const std::u16string name(data.cFileName);
            if (name != u"." && name != u"..") found.push_back(data);
        } while (FindNextFileW(search, &data));
        FindClose(search);
        return found;
    }

    static std::string Read(HANDLE h) {
        char buffer[8192];
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
        return std::string(buffer, done);
    }
};

void ExpectSameData(const WIN32_FIND_DATAW& listed, const WIN32_FIND_DATAW& found) {
    EXPECT_EQ(std::u16string(listed.cFileName), std::u16string(found.cFileName));
    EXPECT_EQ(listed.dwFileAttributes, found.dwFileAttributes);
    EXPECT_EQ(listed.dwReserved0, found.dwReserved0);
    EXPECT_EQ(listed.nFileSizeLow, found.nFileSizeLow);
    EXPECT_EQ(listed.nFileSizeHigh, found.nFileSizeHigh);
    EXPECT_EQ(plat::FileTimeValue(listed.ftLastWriteTime), plat::FileTimeValue(found.ftLastWriteTime));
    EXPECT_EQ(plat::FileTimeValue(listed.ftCreationTime), plat::FileTimeValue(found.ftCreationTime));
}

// Both forms list what FindFirstFileW finds, in its order; the complete form with the same data,
// the names-and-kinds form with only the kind of plain files and directories and everything for
// the entries it had to look at.
TEST_F(HostDirectoryTest, ListingsAreFindFirstFilesEntriesInItsOrder) {
    plat::HostDirectory directory;
    // Matched without regard to case, as the directory of a pattern is.
    ASSERT_EQ(directory.Open(Win("D").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(directory.HostPath(), Host("d"));
    for (const char16_t* pattern : {u"*.*", u"*.TXT", u"?.dat", u"nothing*"}) {
        SCOPED_TRACE(plat::ToUtf8(pattern));
        const std::vector<WIN32_FIND_DATAW> found = Found(Win("d") + u"\\" + pattern);
        for (const bool namesAndKinds : {false, true}) {
            SCOPED_TRACE(namesAndKinds ? "names and kinds" : "complete");
            std::vector<plat::ListedEntry> listed = {plat::ListedEntry{u"stale", {}, true}};
            ASSERT_EQ(directory.List(pattern, namesAndKinds, &listed), static_cast<DWORD>(ERROR_SUCCESS));
            ASSERT_EQ(listed.size(), found.size());
            for (size_t i = 0; i < listed.size(); ++i) {
                WIN32_FIND_DATAW data;
                plat::ToFindData(listed[i], &data);
                const bool plain = found[i].dwReserved0 == 0 &&
                                   (std::u16string(found[i].cFileName) != u"pipe");
                SCOPED_TRACE(plat::ToUtf8(listed[i].name));
                if (namesAndKinds && plain) {
                    EXPECT_FALSE(listed[i].complete);
                    EXPECT_EQ(listed[i].name, std::u16string(found[i].cFileName));
                    EXPECT_EQ(data.dwFileAttributes, found[i].dwFileAttributes);
                    EXPECT_EQ(listed[i].info.size, 0u) << "not looked at";
                    EXPECT_EQ(plat::FileTimeValue(data.ftLastWriteTime), 0u) << "not looked at";
                } else {
                    EXPECT_TRUE(listed[i].complete);
                    ExpectSameData(data, found[i]);
                }
            }
        }
    }
    // The fixture has links of every kind, a pipe and several names in two cases: all listed.
    EXPECT_EQ(Found(Win("d") + u"\\*.*").size(), 9u);
}

TEST_F(HostDirectoryTest, WhatDoesNotOpenOrListSaysWhy) {
    plat::HostDirectory directory;
    std::vector<plat::ListedEntry> listed;
    EXPECT_EQ(directory.List(u"*.*", false, &listed), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(directory.OpenFile(u"b.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    const struct {
        const char* name;
        std::u16string path;
        DWORD error;
    } cases[] = {
        {"missing", Win("none"), ERROR_PATH_NOT_FOUND},
        {"below a missing one", Win("none\\deeper"), ERROR_PATH_NOT_FOUND},
        {"a file", Win("d\\b.txt"), ERROR_PATH_NOT_FOUND},
        {"a wildcard", Win("d\\*"), ERROR_INVALID_NAME},
        {"a bad character", Win("d|x"), ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directory.Open(c.path.c_str()), c.error);
        EXPECT_FALSE(directory.IsOpen());
    }
    EXPECT_EQ(directory.Open(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A directory reached through a link opens as the directory it leads to.
    ASSERT_EQ(directory.Open(Win("d\\dirlink").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(directory.List(u"*.*", true, &listed), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(listed.empty()) << "Sub is empty";
}

// A file opens only under its exact listed name and only when it is a regular file; everything
// else is refused with its own error, so a caller knows to take the path that handles it.
TEST_F(HostDirectoryTest, OpensRegularFilesUnderTheirListedNamesOnly) {
    plat::HostDirectory directory;
    ASSERT_EQ(directory.Open(Win("d").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE h = directory.OpenFile(u"a.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(Read(h), "lower a") << "the exact name, not its variant A.TXT";
    CloseHandle(h);
    const struct {
        const char* name;
        std::u16string file;
        DWORD access;
        DWORD error;
    } cases[] = {
        {"another case", u"B.TXT", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {"missing", u"none.txt", GENERIC_READ, ERROR_FILE_NOT_FOUND},
        {"a link to a file", u"link", GENERIC_READ, ERROR_CANT_RESOLVE_FILENAME},
        {"a dangling link", u"dangling", GENERIC_READ, ERROR_CANT_RESOLVE_FILENAME},
        {"a directory", u"Sub", GENERIC_READ, ERROR_ACCESS_DENIED},
        {"a pipe", u"pipe", GENERIC_READ, ERROR_NOT_SUPPORTED},
        {"a path", u"Sub/x", GENERIC_READ, ERROR_INVALID_NAME},
        {"the other separator", u"Sub\\x", GENERIC_READ, ERROR_INVALID_NAME},
        {"the parent", u"..", GENERIC_READ, ERROR_INVALID_NAME},
        {"itself", u".", GENERIC_READ, ERROR_INVALID_NAME},
        {"empty", u"", GENERIC_READ, ERROR_INVALID_NAME},
        {"to write", u"b.txt", GENERIC_READ | GENERIC_WRITE, ERROR_INVALID_PARAMETER},
        {"without data access", u"b.txt", 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(directory.OpenFile(c.file, c.access, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

// The handle holds the share-mode lock as CreateFileW's does, and knows what its open saw.
TEST_F(HostDirectoryTest, OpenedFilesHoldTheShareLockAndWhatTheOpenSaw) {
    const timespec stamp[2] = {{1600000000, 700}, {1600000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("d/c.dat").c_str(), stamp, 0), 0);
    plat::HostDirectory directory;
    ASSERT_EQ(directory.Open(Win("d").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE reader = directory.OpenFile(u"c.dat", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ULONGLONG size = 0, time = 0;
    EXPECT_TRUE(plat::SizeAtOpen(reader, &size));
    EXPECT_EQ(size, 5000u);
    EXPECT_TRUE(plat::LastWriteAtOpen(reader, &time));
    EXPECT_EQ(time, (1600000000ull + 11644473600ull) * 10000000ull + 7);
    EXPECT_EQ(Read(reader), std::string(5000, 'c'));
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "opened to read only";

    // A reader admits other readers, no writer, and no delete.
    HANDLE second = Open(Win("d\\c.dat"), GENERIC_READ);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
    EXPECT_EQ(Open(Win("d\\c.dat"), GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(Win("d\\c.dat").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(reader);

    // A writer that shares nothing keeps it from opening.
    HANDLE writer = Open(Win("d\\c.dat"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(directory.OpenFile(u"c.dat", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(writer);
    HANDLE again = directory.OpenFile(u"c.dat", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the writer's lock went with it";
    CloseHandle(again);
}

// The directory stays the one that was opened: renamed, and another put in its place, it is
// still the one listed and read.
TEST_F(HostDirectoryTest, ARenamedDirectoryIsStillTheOneRead) {
    plat::HostDirectory directory;
    ASSERT_EQ(directory.Open(Win("d").c_str()), static_cast<DWORD>(ERROR_SUCCESS));
    std::filesystem::rename(Host("d"), Host("moved"));
    // Its old path is gone, but the directory is held: a missing name is a missing file.
    EXPECT_EQ(directory.OpenFile(u"none.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(mkdir(Host("d").c_str(), 0777), 0);
    WriteHostFile(Host("d/b.txt"), "the newcomer");
    WriteHostFile(Host("d/only.txt"), "");

    HANDLE h = directory.OpenFile(u"b.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Read(h), "bee");
    CloseHandle(h);
    std::vector<plat::ListedEntry> listed;
    ASSERT_EQ(directory.List(u"*.*", true, &listed), static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::u16string> names;
    for (const plat::ListedEntry& entry : listed) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"A.TXT", u"a.txt", u"b.txt", u"c.dat", u"dangling", u"dirlink",
                                                  u"link", u"pipe", u"Sub"}));

    // Moving the object keeps the directory open; the one moved from holds nothing.
    plat::HostDirectory moved(std::move(directory));
    EXPECT_FALSE(directory.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_EQ(directory.List(u"*.*", true, &listed), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    h = moved.OpenFile(u"c.dat", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

}  // namespace
