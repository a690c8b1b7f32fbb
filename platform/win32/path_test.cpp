#include "platform/win32/path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"

namespace {

using plat::testing::HostExists;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;

// Runs each test inside its temporary directory as the current directory, with drive Q mapped
// to "drive" inside it and C to "/"; everything is put back afterwards.
class PathTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_ = cwd;
        ASSERT_EQ(chdir(Host().c_str()), 0);
        ASSERT_EQ(mkdir(Host("drive").c_str(), 0777), 0);
        plat::SetSettingOverride("VELMORA_DRIVE_Q", Host("drive") + "/");
        plat::SetSettingOverride("VELMORA_DRIVE_C", "/");
    }
    void TearDown() override {
        for (const char* name : {"VELMORA_DRIVE_Q", "VELMORA_DRIVE_C", "VELMORA_DRIVE_R", "VELMORA_WINDOWS_DIR",
                                 "VELMORA_SYSTEM_DIR"}) {
            plat::ClearSettingOverride(name);
        }
        EXPECT_EQ(chdir(saved_.c_str()), 0);
        TempDirTest::TearDown();
    }

    // GetFullPathNameW of `path` as UTF-8, or "error N".
    std::string Full(const std::u16string& path) {
        WCHAR buffer[1024];
        const DWORD n = GetFullPathNameW(path.c_str(), 1024, buffer, nullptr);
        if (n == 0) return "error " + std::to_string(GetLastError());
        return plat::ToUtf8(std::u16string(buffer, n));
    }

    std::string saved_;
};

TEST_F(PathTest, FullPathNamesAreLexicalAndNative) {
    const std::string cwd = Host();
    const std::string q = Host("drive");
    struct Case {
        std::u16string path;
        std::string full;
    } cases[] = {
        {u"a\\b\\..\\c", cwd + "/a/c"},
        {u"a/./b//c", cwd + "/a/b/c"},
        {u".", cwd},
        {u"sub\\", cwd + "/sub/"},
        {u"\\x\\\\y\\", "/x/y/"},
        {u"/opt/game/x.vmo", "/opt/game/x.vmo"},
        {u"\\..\\..\\etc", "/etc"},
        {u"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..", "/"},
        {u"C:\\games\\a.vmo", "/games/a.vmo"},
        {u"c:/games/../b", "/b"},
        {u"Q:\\games\\a.vmo", q + "/games/a.vmo"},
        {u"q:\\..\\..\\..\\x", q + "/x"},      // never above the drive's root
        {u"Q:rel", q + "/rel"},                 // a drive-relative name starts at the root
        {u"Q:", q},
        {u"Q:\\", q + "/"},
        {u"dir\\*.txt", cwd + "/dir/*.txt"},    // wildcards are only text here
        {u"", "error 3"},
        {u"ab:c", "error 123"},
        {u"x\\y:z", "error 123"},
        {u"a|b", "error 123"},
        {u"a\"b", "error 123"},
        {u"a<b", "error 123"},
        {u"tab\there", "error 123"},
        {u"1:\\x", "error 123"},
    };
    for (const Case& c : cases) EXPECT_EQ(Full(c.path), c.full) << plat::ToUtf8(c.path);

    // A drive whose setting is no absolute host path cannot be used.
    plat::SetSettingOverride("VELMORA_DRIVE_R", "relative/dir");
    EXPECT_EQ(Full(u"R:\\x"), "error 15");
    EXPECT_FALSE(CreateFileW(u"R:\\x", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr) !=
                 INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DRIVE));
}

TEST_F(PathTest, FullPathBufferAndFilePart) {
    WCHAR buffer[16];
    WCHAR* filePart = nullptr;
    // "/abc/def" is 8 units: it fits a buffer of 9, not of 8.
    EXPECT_EQ(GetFullPathNameW(u"\\abc\\def", 9, buffer, &filePart), 8u);
    EXPECT_EQ(std::u16string(buffer), u"/abc/def");
    EXPECT_EQ(filePart, buffer + 5);
    buffer[0] = u'x';
    EXPECT_EQ(GetFullPathNameW(u"\\abc\\def", 8, buffer, &filePart), 9u);
    EXPECT_EQ(buffer[0], 0);  // left empty, never unterminated
    EXPECT_EQ(filePart, nullptr);
    EXPECT_EQ(GetFullPathNameW(u"\\abc\\def", 0, nullptr, nullptr), 9u);
    // A result that ends with a separator has no file part.
    EXPECT_EQ(GetFullPathNameW(u"\\abc\\", 16, buffer, &filePart), 5u);
    EXPECT_EQ(filePart, nullptr);
    EXPECT_EQ(GetFullPathNameW(nullptr, 16, buffer, &filePart), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(PathTest, DriveRootsMapIntoTheirDirectory) {
    ASSERT_TRUE(CreateDirectoryW(u"Q:\\games", nullptr));
    HANDLE h = CreateFileW(u"Q:\\games\\a.vmo", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(HostExists(Host("drive/games/a.vmo")));
    // ".." cannot leave the drive: this names the same file.
    h = CreateFileW(u"q:\\..\\..\\games\\A.VMO", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

TEST_F(PathTest, ComponentsMatchWithoutRegardToCase) {
    ASSERT_EQ(mkdir(Host("Data").c_str(), 0777), 0);
    WriteHostFile(Host("Data/Game.VMO"), "game");
    WriteHostFile(Host("Data/\xC3\x84rger.txt"), "umlaut");                       // Ärger
    WriteHostFile(Host("Data/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"), "cyrillic");  // Привет

    struct Case {
        std::u16string path;
        const char* content;
    } cases[] = {
        {u"DATA\\game.vmo", "game"},
        {u"data/GAME.vmo", "game"},
        {u"data\\\u00E4RGER.TXT", "umlaut"},
        {u"DATA\\\u043F\u0420\u0418\u0412\u0415\u0422", "cyrillic"},
    };
    for (const Case& c : cases) {
        HANDLE h = Open(c.path, GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << plat::ToUtf8(c.path);
        char text[16] = {};
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(h, text, sizeof text, &done, nullptr));
        EXPECT_EQ(std::string(text, done), c.content);
        CloseHandle(h);
    }

    // A create meets the existing variant: CREATE_NEW refuses, CREATE_ALWAYS truncates it.
    EXPECT_EQ(Open(u"data\\GAME.VMO", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    HANDLE h = Open(u"DATA\\game.vmo", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_EQ(ReadHostFile(Host("Data/Game.VMO")), "");
    EXPECT_FALSE(HostExists(Host("DATA")));

    // New names are created as given, inside the directory that was found.
    h = Open(u"data\\New.Txt", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(HostExists(Host("Data/New.Txt")));
    EXPECT_TRUE(CreateDirectoryW(u"DATA\\NewDir", nullptr));
    EXPECT_TRUE(HostExists(Host("Data/NewDir")));
}

TEST_F(PathTest, ExactNamesWinAndVariantsChooseTheSmallest) {
    WriteHostFile(Host("a.txt"), "lower");
    WriteHostFile(Host("A.TXT"), "upper");
    EXPECT_EQ(plat::MatchCase(Host("a.txt")), Host("a.txt"));
    EXPECT_EQ(plat::MatchCase(Host("A.TXT")), Host("A.TXT"));
    EXPECT_EQ(plat::MatchCase(Host("a.Txt")), Host("A.TXT"));  // 'A' < 'a' in byte order
    EXPECT_EQ(plat::MatchCase(Host("missing/A.txt")), Host("missing/A.txt"));
    EXPECT_EQ(plat::MatchCase(Host("A.TXT/x")), Host("A.TXT/x"));
    // Host names that a Windows name cannot hold are never matched.
    WriteHostFile(Host("odd\\name"), "");
    EXPECT_EQ(plat::MatchCase(Host("ODD\\NAME")), Host("ODD\\NAME"));
}

TEST_F(PathTest, KeptListingsFollowOwnAndOutsideChanges) {
    std::filesystem::create_directories(Host("many"));
    WriteHostFile(Host("many/Outside.bin"), "made by another program");
    EXPECT_EQ(plat::MatchCase(Host("many/OUTSIDE.BIN")), Host("many/Outside.bin"));
    // Names this process makes are found at once, through the kept listing.
    for (const char16_t* name : {u"many\\One.txt", u"many\\two.txt"}) {
        HANDLE h = Open(name, GENERIC_WRITE, CREATE_NEW);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    ASSERT_TRUE(CreateDirectoryW(u"many\\Sub", nullptr));
    EXPECT_EQ(plat::MatchCase(Host("many/ONE.TXT")), Host("many/One.txt"));
    EXPECT_EQ(plat::MatchCase(Host("many/TWO.txt")), Host("many/two.txt"));
    EXPECT_EQ(plat::MatchCase(Host("many/sub/x")), Host("many/Sub/x"));
    // Removals by this process and by others: a name that is gone is never answered.
    ASSERT_TRUE(DeleteFileW(u"many\\one.txt"));
    EXPECT_EQ(plat::MatchCase(Host("many/ONE.TXT")), Host("many/ONE.TXT"));
    ASSERT_EQ(unlink(Host("many/Outside.bin").c_str()), 0);
    EXPECT_EQ(plat::MatchCase(Host("many/OUTSIDE.BIN")), Host("many/OUTSIDE.BIN"));
    // A rename by this process: the old name goes, the new one is found.
    ASSERT_TRUE(MoveFileExW(u"many\\two.txt", u"many\\Three.txt", 0));
    EXPECT_EQ(plat::MatchCase(Host("many/TWO.TXT")), Host("many/TWO.TXT"));
    EXPECT_EQ(plat::MatchCase(Host("many/three.TXT")), Host("many/Three.txt"));
}

// Which host entry an open reaches, for every disposition, when the name exists as written,
// only in another case, in both, or not at all. Each row runs twice: once in a directory this
// process has not listed, once in one whose listing it keeps (both must choose alike).
TEST_F(PathTest, OpensAndCreatesReachTheSameEntryWithAndWithoutAKeptListing) {
    struct Case {
        std::vector<std::string> present;  // files made first, each holding its own name; "@x" a dangling link x
        std::u16string asked;
        DWORD disposition;
        DWORD lastError;
        const char* seen;    // what the handle reads first; null: the open fails
        std::string after;   // the directory afterwards, "name=content;" sorted; the handle wrote "W"
    } cases[] = {
        {{"a.txt"}, u"a.txt", OPEN_EXISTING, 0, "a.txt", "a.txt=a.txtW;"},
        {{"A.TXT"}, u"a.txt", OPEN_EXISTING, 0, "A.TXT", "A.TXT=A.TXTW;"},
        {{"a.txt", "A.TXT"}, u"a.txt", OPEN_EXISTING, 0, "a.txt", "A.TXT=A.TXT;a.txt=a.txtW;"},
        {{"a.txt", "A.TXT"}, u"A.TXT", OPEN_EXISTING, 0, "A.TXT", "A.TXT=A.TXTW;a.txt=a.txt;"},
        {{"a.txt", "A.TXT"}, u"a.Txt", OPEN_EXISTING, 0, "A.TXT", "A.TXT=A.TXTW;a.txt=a.txt;"},
        {{}, u"a.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr, ""},
        {{"A.TXT"}, u"a.txt", TRUNCATE_EXISTING, 0, "", "A.TXT=W;"},
        {{}, u"a.txt", TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, nullptr, ""},
        {{"A.TXT"}, u"a.txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "A.TXT", "A.TXT=A.TXTW;"},
        {{"a.txt", "A.TXT"}, u"a.Txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "A.TXT", "A.TXT=A.TXTW;a.txt=a.txt;"},
        {{}, u"a.txt", OPEN_ALWAYS, 0, "", "a.txt=W;"},
        {{"A.TXT"}, u"a.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS, "", "A.TXT=W;"},
        {{"a.txt", "A.TXT"}, u"a.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS, "", "A.TXT=A.TXT;a.txt=W;"},
        {{"b.txt"}, u"a.txt", CREATE_ALWAYS, 0, "", "a.txt=W;b.txt=b.txt;"},
        {{"A.TXT"}, u"a.txt", CREATE_NEW, ERROR_FILE_EXISTS, nullptr, "A.TXT=A.TXT;"},
        {{"a.txt"}, u"a.txt", CREATE_NEW, ERROR_FILE_EXISTS, nullptr, "a.txt=a.txt;"},
        {{}, u"A.txt", CREATE_NEW, 0, "", "A.txt=W;"},
        // A dangling link is an entry: it is not replaced, and a create through it is refused.
        {{"@a.txt"}, u"a.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND, nullptr, "a.txt=@;"},
        {{"@a.txt"}, u"A.TXT", CREATE_ALWAYS, ERROR_FILE_EXISTS, nullptr, "a.txt=@;"},
        {{"@a.txt"}, u"a.txt", CREATE_NEW, ERROR_FILE_EXISTS, nullptr, "a.txt=@;"},
        // Directories on the way match as well; a missing one is a missing path.
        {{"Sub/", "Sub/f"}, u"SUB\\F", OPEN_EXISTING, 0, "Sub/f", "Sub/f=Sub/fW;Sub=/;"},
        {{"Sub/"}, u"sub\\New", CREATE_ALWAYS, 0, "", "Sub/New=W;Sub=/;"},
        {{}, u"none\\New", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND, nullptr, ""},
    };
    int row = 0;
    for (const Case& c : cases) {
        for (bool kept : {false, true}) {
            SCOPED_TRACE(testing::Message() << "row " << row << (kept ? " with a kept listing" : " unlisted"));
            const std::string dir = "r" + std::to_string(row) + (kept ? "k" : "u");
            ASSERT_EQ(mkdir(Host(dir).c_str(), 0777), 0);
            for (const std::string& name : c.present) {
                if (name[0] == '@') {
                    ASSERT_EQ(symlink("missing", Host(dir + "/" + name.substr(1)).c_str()), 0);
                } else if (name.back() == '/') {
                    ASSERT_EQ(mkdir(Host(dir + "/" + name).c_str(), 0777), 0);
                } else {
                    WriteHostFile(Host(dir + "/" + name), name);
                }
            }
            // A miss in the directories makes this process list and keep them.
            if (kept) {
                plat::MatchCase(Host(dir + "/never-there"));
                plat::MatchCase(Host(dir + "/Sub/never-there"));
            }
            SetLastError(1234);
            HANDLE h = Open(W(dir) + u"\\" + c.asked, GENERIC_READ | GENERIC_WRITE, c.disposition);
            EXPECT_EQ(GetLastError(), c.lastError);
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.seen != nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                char text[16] = {};
                DWORD done = 0;
                EXPECT_TRUE(ReadFile(h, text, sizeof text, &done, nullptr));
                if (c.seen) {
                    EXPECT_EQ(std::string(text, done), c.seen);
                }
                EXPECT_TRUE(WriteFile(h, "W", 1, &done, nullptr));
                CloseHandle(h);
            }
            std::vector<std::string> entries;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(Host(dir))) {
                const std::string name = entry.path().string().substr(Host(dir).size() + 1);
                const std::string content = entry.is_symlink()     ? "@"
                                            : entry.is_directory() ? "/"
                                                                   : ReadHostFile(entry.path().string());
                entries.push_back(name + "=" + content + ";");
            }
            std::sort(entries.begin(), entries.end());
            std::string after;
            for (const std::string& e : entries) after += e;
            EXPECT_EQ(after, c.after);
        }
        ++row;
    }
}

// A create goes ahead as written only on a listing that is current: a variant made since by
// another program (the directory's times moved) or by this process is met, not doubled.
TEST_F(PathTest, CreatesAsWrittenOnlyOnACurrentListing) {
    ASSERT_EQ(mkdir(Host("d").c_str(), 0777), 0);
    EXPECT_FALSE(plat::KeptListingLacks(Host("d/a.txt")));  // not listed yet
    plat::MatchCase(Host("d/never-there"));
    EXPECT_TRUE(plat::KeptListingLacks(Host("d/a.txt")));
    EXPECT_FALSE(plat::KeptListingLacks(Host("d/a.txt/")));
    EXPECT_FALSE(plat::KeptListingLacks(Host("d/never-there/a.txt")));

    WriteHostFile(Host("d/A.TXT"), "outside");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};  // a time no listing was read at
    ASSERT_EQ(utimensat(AT_FDCWD, Host("d").c_str(), times, 0), 0);
    EXPECT_FALSE(plat::KeptListingLacks(Host("d/a.txt")));
    HANDLE h = Open(u"d\\a.txt", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(ReadHostFile(Host("d/A.TXT")), "");
    EXPECT_FALSE(HostExists(Host("d/a.txt")));

    // This process's own create is in the listing at once.
    EXPECT_TRUE(plat::KeptListingLacks(Host("d/b.txt")));
    h = Open(u"d\\b.txt", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    CloseHandle(h);
    EXPECT_FALSE(plat::KeptListingLacks(Host("d/B.TXT")));
    EXPECT_EQ(Open(u"d\\B.TXT", GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_FALSE(HostExists(Host("d/B.TXT")));
}

TEST_F(PathTest, CaseFoldingPairs) {
    struct Case {
        std::u16string a, b;
        bool equal;
    } cases[] = {
        {u"Readme.TXT", u"readme.txt", true},
        {u"\u00C0\u00DE", u"\u00E0\u00FE", true},  // Latin-1
        {u"\u00D7", u"\u00F7", false},             // × and ÷ are no letter pair
        {u"\u0178", u"\u00FF", true},              // Ÿ ÿ
        {u"\u0139\u0100", u"\u013A\u0101", true},  // Latin Extended-A, both parities
        {u"\u0391\u03A9\u0386", u"\u03B1\u03C9\u03AC", true},  // Greek
        {u"\u03C2", u"\u03A3", true},              // final sigma
        {u"\u0401\u042F", u"\u0451\u044F", true},  // Cyrillic Ё Я
        {u"\u0531", u"\u0561", true},              // Armenian
        {u"\uFF21", u"\uFF41", true},              // full-width A
        {u"\u00DF", u"ss", false},                 // no multi-unit folding
        {u"a", u"ab", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::EqualNoCase(c.a, c.b), c.equal) << plat::ToUtf8(c.a) << " / " << plat::ToUtf8(c.b);
    }
}

TEST_F(PathTest, CurrentDirectoryIsTheProcessOne) {
    ASSERT_EQ(mkdir(Host("Work").c_str(), 0777), 0);
    WriteHostFile(Host("plain.txt"), "");
    ASSERT_TRUE(SetCurrentDirectoryW(Win("work").c_str()));

    WCHAR buffer[512];
    const DWORD n = GetCurrentDirectoryW(512, buffer);
    EXPECT_EQ(plat::ToUtf8(std::u16string(buffer, n)), Host("Work"));  // the name on the disk
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), Host("Work"));
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), n + 1);
    EXPECT_EQ(GetCurrentDirectoryW(n, buffer), n + 1);
    EXPECT_EQ(buffer[0], 0);

    // Relative names now start there.
    HANDLE h = Open(u"rel.txt", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(HostExists(Host("Work/rel.txt")));
    ASSERT_TRUE(SetCurrentDirectoryW(u".."));
    EXPECT_EQ(plat::ToUtf8(std::u16string(buffer, GetCurrentDirectoryW(512, buffer))), Host());

    struct Case {
        std::u16string path;
        DWORD error;
    } cases[] = {
        {Win("missing"), ERROR_FILE_NOT_FOUND},
        {Win("missing\\deeper"), ERROR_PATH_NOT_FOUND},
        {Win("plain.txt"), ERROR_DIRECTORY},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(SetCurrentDirectoryW(c.path.c_str())) << plat::ToUtf8(c.path);
        EXPECT_EQ(GetLastError(), c.error) << plat::ToUtf8(c.path);
    }
    EXPECT_FALSE(SetCurrentDirectoryW(nullptr));
}

TEST_F(PathTest, WindowsAndSystemDirectoriesComeFromSettings) {
    auto windows = [] {
        WCHAR buffer[512];
        const UINT n = GetWindowsDirectoryW(buffer, 512);
        return n == 0 ? "error " + std::to_string(GetLastError()) : plat::ToUtf8(std::u16string(buffer, n));
    };
    auto system = [] {
        WCHAR buffer[512];
        const UINT n = GetSystemDirectoryW(buffer, 512);
        return n == 0 ? "error " + std::to_string(GetLastError()) : plat::ToUtf8(std::u16string(buffer, n));
    };
    plat::SetSettingOverride("VELMORA_WINDOWS_DIR", "/usr/share/velmora/windows");
    EXPECT_EQ(windows(), "/usr/share/velmora/windows");
    EXPECT_EQ(system(), "/usr/share/velmora/windows/system32");
    // Values are paths like any other: drives map, trailing separators go.
    plat::SetSettingOverride("VELMORA_WINDOWS_DIR", "Q:\\Windows\\");
    EXPECT_EQ(windows(), Host("drive/Windows"));
    EXPECT_EQ(system(), Host("drive/Windows/system32"));
    plat::SetSettingOverride("VELMORA_SYSTEM_DIR", "/opt/sys/");
    EXPECT_EQ(system(), "/opt/sys");
    plat::SetSettingOverride("VELMORA_SYSTEM_DIR", "bad:name");
    EXPECT_EQ(system(), "error 123");

    WCHAR small[4] = {u'x'};
    EXPECT_EQ(GetWindowsDirectoryW(small, 4), Host("drive/Windows").size() + 1);
    EXPECT_EQ(small[0], 0);
}

}  // namespace
