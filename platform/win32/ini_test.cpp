/*
 * Checks string reads, integer reads and writes of ini files through the profile calls, against
 * real files in a temporary directory. The table-driven test walks kCases: it lays down the
 * starting bytes, makes one call, then compares the result, the last error and the file's bytes,
 * so a new rule usually needs just a new row. Separate tests cover what a row cannot express:
 * links, permission bits, concurrent writers, an oversized file and bad arguments. The fixture
 * moves the Windows directory into the temporary one and sets code page 936 before a test body
 * runs; the bare-name and double-byte rows depend on both.
 */
#include "platform/win32/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// Selects the profile call a row makes, and with it which of `text`, `size` and `intDefault` are
// used and how `expected` is spelled.
enum class Op { Get, GetInt, Write };

// Where the call's file is.
enum class Place {
    Temp,        // "<dir>/cfg.ini", written with `before` first
    ReadOnly,    // the same, mode 0444
    // The directory "none" is never created, so the call meets a missing parent rather than a
    // missing file.
    MissingDir,  // "<dir>/none/cfg.ini"
    Bare,        // "cfg.ini", which means the Windows directory
};

// One row of the table: a starting file, one call and the outcome. Rows are filled by position, so
// a row that sets a late field has to spell out the ones before it, and a new field belongs at the
// end.
struct IniCase {
    const char* name;
    std::optional<std::string> before;  // the file's bytes; nullopt: no file
    Op op;
    const char* section;
    // Null in a Write row deletes the whole section.
    const char* key;
    // Null in a Get row stands for an empty default; null in a Write row deletes the key.
    const char* text;  // Get: the default; Write: the value
    std::string expected;  // Get: the text read; GetInt: the UINT in decimal; Write: "TRUE" or "FALSE"
    // A refused write leaves this unset, which makes the test demand the starting bytes unchanged.
    // In a row, {} means the same as nullopt.
    std::optional<std::string> after = std::nullopt;  // the file after; nullopt: as before
    // Counts the terminator: with 4, "abcdef" is read as "abc".
    DWORD size = 64;     // Get: the buffer size
    INT intDefault = -5;  // GetInt: the default
    Place place = Place::Temp;
    // The initial value means "do not check". Zero could not serve for that, since ERROR_SUCCESS
    // is itself an expected result in one row.
    DWORD error = 0xFFFFFFFF;  // the last error expected, when it matters
};

// The blanks around 640 and the CR LF endings are part of the data: refused writes must give these
// bytes back exactly.
const std::string kGame = "[Settings]\r\nGameTitle=Tolvane\r\nWindowedWidth = 640 \r\n";
// "中文" in CP936, and a CP936 character whose trail byte is 'A'.
const std::string kCp936 = "\xD6\xD0\xCE\xC4";
// Folding case byte by byte would turn 0x41 into 0x61 and make this key equal to "\x81\x61"; a row
// below checks that the two stay different.
const std::string kTrailA = "\x81\x41";

// Sizes in the cut rows are chosen around character borders. "a" plus two double-byte characters
// is 5 bytes; size 5 leaves room for 4, and the fourth byte would be half a character, so 3 bytes
// are expected. With size 3 there is room for 2, which again would split a character, so just "a"
// remains. Integer rows expect unsigned text: the default -5 appears as 4294967291, which is 2^32
// - 5.
const IniCase kCases[] = {
    // Reads: what is missing gives the default.
    {"missing file", std::nullopt, Op::Get, "Settings", "GameTitle", "GameLaunch", "GameLaunch", {}, 64, -5,
     Place::Temp, ERROR_FILE_NOT_FOUND},
    {"missing section", kGame, Op::Get, "Other", "GameTitle", "dflt", "dflt"},
    {"missing key", kGame, Op::Get, "Settings", "Nope", "dflt", "dflt", {}, 64, -5, Place::Temp, ERROR_SUCCESS},
    {"default loses trailing blanks", kGame, Op::Get, "Settings", "Nope", " a b  ", " a b"},
    {"null default is empty", kGame, Op::Get, "Settings", "Nope", nullptr, ""},
    {"empty value is empty, not the default", "[S]\r\nk=\r\n", Op::Get, "S", "k", "dflt", ""},
    {"blanks around key and value", "[S]\r\n \t k \t=  v  w \t\r\n", Op::Get, "S", "k", "", "v  w"},
    {"double quotes stripped", "[S]\nk=\"  q  \"\n", Op::Get, "S", "k", "", "  q  "},
    {"single quotes stripped", "[S]\nk='q'\n", Op::Get, "S", "k", "", "q"},
    {"unmatched quotes kept", "[S]\nk=\"q'\n", Op::Get, "S", "k", "", "\"q'"},
    {"only one pair stripped", "[S]\nk=\"\"q\"\"\n", Op::Get, "S", "k", "", "\"q\""},
    {"value cut to size - 1", "[S]\nk=abcdef\n", Op::Get, "S", "k", "", "abc", {}, 4},
    {"cut never halves a CP936 character", "[S]\nk=a" + kCp936 + "\n", Op::Get, "S", "k", "", "a\xD6\xD0", {}, 5},
    {"cut before a lone double-byte character", "[S]\nk=a" + kCp936 + "\n", Op::Get, "S", "k", "", "a", {}, 3},
    {"default cut at whole characters", std::nullopt, Op::Get, "S", "k", kCp936.c_str(), "\xD6\xD0", {}, 4},
    {"section and key in another case", kGame, Op::Get, "SETTINGS", "gametitle", "", "Tolvane"},
    {"CP936 trail byte is not folded", "[S]\n" + kTrailA + "=1\n", Op::Get, "S", "\x81\x61", "no", "no"},
    {"comment line that looks like a key", "[S]\n;k=commented\nk=real\n", Op::Get, "S", "k", "", "real"},
    {"commented key only", "[S]\n  ;k=commented\n", Op::Get, "S", "k", "dflt", "dflt"},
    {"first duplicate key wins", "[S]\nk=first\nk=second\n", Op::Get, "S", "k", "", "first"},
    {"first duplicate section wins", "[S]\na=1\n[T]\n[s]\na=2\nb=3\n", Op::Get, "S", "b", "none", "none"},
    {"keys before any section belong to none", "k=top\n[S]\n", Op::Get, "S", "k", "none", "none"},
    {"a line without '=' is ignored", "[S]\njunk\nk=v\n", Op::Get, "S", "k", "", "v"},
    {"LF, CR LF and no final line ending", "[S]\r\na=1\nk=v", Op::Get, "S", "k", "", "v"},
    {"section header with blanks", "  [ S ]  \nk=v\n", Op::Get, "S", "k", "", "v"},
    {"bare name reads the Windows directory", "[S]\nk=win\n", Op::Get, "S", "k", "", "win", {}, 64, -5, Place::Bare},

    // Integers.
    {"int 42", "[S]\nk=42\n", Op::GetInt, "S", "k", nullptr, "42"},
    {"int +7", "[S]\nk=+7\n", Op::GetInt, "S", "k", nullptr, "7"},
    {"int -1 is two's complement", "[S]\nk=-1\n", Op::GetInt, "S", "k", nullptr, "4294967295"},
    {"int leading digits", "[S]\nk=12abc\n", Op::GetInt, "S", "k", nullptr, "12"},
    {"int of letters", "[S]\nk=abc\n", Op::GetInt, "S", "k", nullptr, "0"},
    {"int hex is not read", "[S]\nk=0x10\n", Op::GetInt, "S", "k", nullptr, "0"},
    {"int empty gives the default", "[S]\nk=\n", Op::GetInt, "S", "k", nullptr, "4294967291"},
    {"int missing gives the default", "[S]\n", Op::GetInt, "S", "k", nullptr, "7", {}, 64, 7},
    {"int quoted", "[S]\nk=\"650\"\n", Op::GetInt, "S", "k", nullptr, "650"},
    {"int missing file", std::nullopt, Op::GetInt, "S", "k", nullptr, "800", {}, 64, 800},

    // Writes.
    {"write creates the file", std::nullopt, Op::Write, "Settings", "Focus", "200000", "TRUE",
     "[Settings]\r\nFocus=200000\r\n"},
    {"write adds the section at the end", "; top\r\n[A]\r\nx=1\r\n", Op::Write, "B", "k", "v", "TRUE",
     "; top\r\n[A]\r\nx=1\r\n[B]\r\nk=v\r\n"},
    {"write adds a line ending before a new section", "[A]\nx=1", Op::Write, "B", "k", "v", "TRUE",
     "[A]\nx=1\r\n[B]\r\nk=v\r\n"},
    {"write adds the key after the section's last key", "[A]\r\nx=1\r\n; note\r\n\r\n[B]\r\ny=2\r\n", Op::Write, "a",
     "k", "v", "TRUE", "[A]\r\nx=1\r\nk=v\r\n; note\r\n\r\n[B]\r\ny=2\r\n"},
    {"write adds the key to an empty section", "[A]\r\n[B]\r\n", Op::Write, "A", "k", "v", "TRUE",
     "[A]\r\nk=v\r\n[B]\r\n"},
    {"write replaces in place, keeping the rest", "; " + kCp936 + "\r\n[Settings]\r\nGameTitle=" + kCp936 +
         "\r\n  eyewide = 649 \r\nFOV=6500\nTail=" + kTrailA + "\r\n",
     Op::Write, "Settings", "EyeWide", "650", "TRUE",
     "; " + kCp936 + "\r\n[Settings]\r\nGameTitle=" + kCp936 + "\r\nEyeWide=650\r\nFOV=6500\nTail=" + kTrailA +
         "\r\n"},
    {"write behind a last line that ends in a lone CR", "[A]\r\n; c\r", Op::Write, "B", "k", "v", "TRUE",
     "[A]\r\n; c\r\r\n[B]\r\nk=v\r\n"},
    {"write replaces the first duplicate only", "[S]\nk=1\nk=2\n", Op::Write, "S", "k", "9", "TRUE",
     "[S]\nk=9\nk=2\n"},
    {"write keeps a line without an ending", "[S]\nk=1", Op::Write, "S", "k", "22", "TRUE", "[S]\nk=22"},
    {"write of a null value deletes the key", "[S]\r\na=1\r\nk=2\r\nb=3\r\n", Op::Write, "S", "k", nullptr, "TRUE",
     "[S]\r\na=1\r\nb=3\r\n"},
    {"write of a null key deletes the section", "[S]\r\na=1\r\n[T]\r\nb=2\r\n", Op::Write, "S", nullptr, nullptr,
     "TRUE", "[T]\r\nb=2\r\n"},
    {"deleting what is missing changes nothing", std::nullopt, Op::Write, "S", "k", nullptr, "TRUE"},
    {"write into a missing directory", std::nullopt, Op::Write, "S", "k", "v", "FALSE", {}, 64, -5,
     Place::MissingDir, ERROR_PATH_NOT_FOUND},
    {"write to a read-only file", kGame, Op::Write, "Settings", "GameTitle", "x", "FALSE", {}, 64, -5,
     Place::ReadOnly, ERROR_ACCESS_DENIED},
    {"write with a line break in the value", kGame, Op::Write, "Settings", "k", "a\r\n[Evil]", "FALSE", {}, 64, -5,
     Place::Temp, ERROR_INVALID_PARAMETER},
    {"write with '=' in the key", kGame, Op::Write, "Settings", "a=b", "c", "FALSE", {}, 64, -5, Place::Temp,
     ERROR_INVALID_PARAMETER},
    {"write with ']' in the section", kGame, Op::Write, "A]B", "k", "c", "FALSE", {}, 64, -5, Place::Temp,
     ERROR_INVALID_PARAMETER},
    {"write goes to the Windows directory for a bare name", std::nullopt, Op::Write, "S", "k", "v", "TRUE",
     "[S]\r\nk=v\r\n", 64, -5, Place::Bare},
};

class IniTest : public plat::testing::TempDirTest {
protected:
    // The base class goes first because Host() is used right after it. The overrides then keep
    // bare file names inside the test's own directory and fix the code page that the CP936 rows
    // are written for.
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directory(Host("windows"));
        plat::SetSettingOverride("VELMORA_WINDOWS_DIR", Host("windows"));
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    }
    // Undoes SetUp in reverse, so the overrides do not outlive the directory they point into.
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_WINDOWS_DIR");
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
        TempDirTest::TearDown();
    }

    // The names in a host directory.
    static std::set<std::string> Names(const std::string& dir) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(IniTest, ProfileSemantics) {
    for (const IniCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both directories start empty for each row, so no row sees the file of an earlier one. A
        // 0444 file does not hinder this: deleting needs write permission on the directory, not on
        // the file.
        std::filesystem::remove_all(Host("case"));
        std::filesystem::create_directory(Host("case"));
        std::filesystem::remove_all(Host("windows"));
        std::filesystem::create_directory(Host("windows"));
        const std::string dir = c.place == Place::Bare ? Host("windows") : Host("case");
        // `file` is where the test prepares and inspects the bytes; `path` is what the call is
        // given. They differ for a bare name, which must end up in the windows directory, and for
        // the missing directory, where `dir` must stay empty, proving that "none" was not created.
        const std::string file = dir + "/cfg.ini";
        std::string path = file;
        if (c.place == Place::Bare) path = "cfg.ini";
        if (c.place == Place::MissingDir) path = dir + "/none/cfg.ini";
        if (c.before) WriteHostFile(file, *c.before);
        // Comes after the write above, which the mode would otherwise block for an ordinary user.
        if (c.place == Place::ReadOnly) chmod(file.c_str(), 0444);

        // A nonzero marker. The "missing key" row expects ERROR_SUCCESS, so it passes only if the
        // call itself resets the last error.
        SetLastError(0xDEAD);
        std::string got;
        if (c.op == Op::Get) {
            // Filled with 'X' so that the terminator found below must have been written by the
            // call; the 8 spare bytes lie beyond the size the call is told.
            std::vector<char> buffer(c.size + 8, 'X');
            const DWORD n = GetPrivateProfileStringA(c.section, c.key, c.text, buffer.data(), c.size, path.c_str());
            got.assign(buffer.data());
            // The returned count is in bytes without the terminator, so a value cut to "a\xD6\xD0"
            // returns 3.
            EXPECT_EQ(n, got.size());
            EXPECT_LT(n, c.size);
        } else if (c.op == Op::GetInt) {
            // The result is unsigned, so a stored -1 compares as "4294967295".
            got = std::to_string(GetPrivateProfileIntA(c.section, c.key, c.intDefault, path.c_str()));
        } else {
            got = WritePrivateProfileStringA(c.section, c.key, c.text, path.c_str()) ? "TRUE" : "FALSE";
        }
        EXPECT_EQ(got, c.expected);
        if (c.error != 0xFFFFFFFF) {
            EXPECT_EQ(GetLastError(), c.error);
        }

        // Reads are held to this too: they must not alter the file, nor create one that was
        // missing.
        const std::optional<std::string> expectedAfter = c.after ? c.after : c.before;
        if (expectedAfter) {
            EXPECT_EQ(ReadHostFile(file), *expectedAfter);
            // No temporary file is left beside it, whatever happened.
            EXPECT_EQ(Names(dir), std::set<std::string>{"cfg.ini"});
        } else {
            EXPECT_TRUE(Names(dir).empty());
        }
    }
}

// Root would be allowed to replace a 0444 file; the mode bits refuse it all the same, and no
// temporary file appears even in a writable directory.
TEST_F(IniTest, ReadOnlyFileIsRefusedBeforeAnythingIsWritten) {
    const std::string file = Host("ro.ini");
    WriteHostFile(file, kGame);
    chmod(file.c_str(), 0444);
    // Cleared first, so that the error checked below cannot be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("Settings", "GameTitle", "x", file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The file lies directly in the temporary root here, next to the "windows" directory from
    // SetUp. A temporary file would be a third name.
    EXPECT_EQ(Names(Host()), (std::set<std::string>{"ro.ini", "windows"}));
    EXPECT_EQ(ReadHostFile(file), kGame);
}

// A link at the path keeps pointing at the file it names; that file gets the new text.
TEST_F(IniTest, WriteThroughALinkReplacesTheLinkedFile) {
    WriteHostFile(Host("real.ini"), "[S]\r\nk=1\r\n");
    // The target is relative and so resolves against the link's own directory.
    std::filesystem::create_symlink("real.ini", Host("link.ini"));
    ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "2", Host("link.ini").c_str()));
    // Renaming a new file onto the given path would have replaced the link with a regular file.
    EXPECT_TRUE(std::filesystem::is_symlink(Host("link.ini")));
    EXPECT_EQ(ReadHostFile(Host("real.ini")), "[S]\r\nk=2\r\n");
}

// The new file keeps the old one's permission bits.
TEST_F(IniTest, RewriteKeepsTheMode) {
    WriteHostFile(Host("m.ini"), "[S]\r\n");
    // 0640 differs from the 0644 a new file gets under the common umask 022 and from the 0600 of
    // mkstemp, so a freshly created file would be noticed.
    chmod(Host("m.ini").c_str(), 0640);
    ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", Host("m.ini").c_str()));
    // The keyword struct is needed because the function stat has the same name.
    struct stat st {};
    ASSERT_EQ(stat(Host("m.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Threads writing different keys of one file lose none of them.
TEST_F(IniTest, ConcurrentWritesToOnePathLoseNothing) {
    const std::string file = Host("c.ini");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is copied because the loop changes it while threads run; `file` can be a reference
        // because the threads are joined before it goes out of scope.
        threads.emplace_back([t, &file] {
            for (int i = 0; i < 10; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(WritePrivateProfileStringA("S", key.c_str(), "1", file.c_str()));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        for (int i = 0; i < 10; ++i) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            // The default 0 differs from the stored 1, so a lost key fails here and is named in
            // the message.
            EXPECT_EQ(GetPrivateProfileIntA("S", key.c_str(), 0, file.c_str()), 1u) << key;
        }
    }
}

// A file above the bound reads as missing and is never rewritten (that would lose its tail).
TEST_F(IniTest, OversizedFileIsUnreadableAndKept) {
    const std::string file = Host("big.ini");
    std::string text = "[S]\nk=v\n";
    // One byte above the bound. The valid "k=v" stays at the front and the padding is one long
    // comment line, so getting the default shows that the file was refused whole, not read up to
    // the bound.
    text.resize(plat::ini::kMaxFileSize + 1, ';');
    WriteHostFile(file, text);
    char buffer[16];
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "d", buffer, sizeof buffer, file.c_str()), 1u);
    EXPECT_STREQ(buffer, "d");
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "w", file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
    EXPECT_EQ(std::filesystem::file_size(file), text.size());
}

TEST_F(IniTest, BadArguments) {
    // Starts nonempty, so the empty string expected below proves that the failing call cleared the
    // buffer.
    char buffer[8] = "zz";
    SetLastError(0);
    EXPECT_EQ(GetPrivateProfileStringA(nullptr, "k", "d", buffer, sizeof buffer, Host("x.ini").c_str()), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_STREQ(buffer, "");
    // A null buffer with a nonzero size is an error, unlike the null default text, which a table
    // row accepts.
    EXPECT_EQ(GetPrivateProfileStringA("S", "k", "d", nullptr, 8, Host("x.ini").c_str()), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(WritePrivateProfileStringA(nullptr, "k", "v", Host("x.ini").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The path exists but is a directory; the write must report access denied, not a missing path.
    std::filesystem::create_directory(Host("adir"));
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", Host("adir").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
