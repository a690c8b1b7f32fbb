// The ANSI forms of the module and path calls, over their wide forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/module.h"
#include "platform/win32/path.h"
#include "platform/win32/settings.h"

namespace {

// Runs the tests with ANSI code page 936 and puts back the process-wide state they change: the
// program path, the setting overrides and the current directory.
class AnsiFormsTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        cwd_ = cwd;
    }
    void TearDown() override {
        plat::SetMainProgramPathForTesting("");
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
        plat::ClearSettingOverride("VELMORA_DRIVE_C");
        // Comes before the base class's TearDown, because a test may have left the process inside
        // the temporary directory.
        EXPECT_EQ(chdir(cwd_.c_str()), 0);
        TempDirTest::TearDown();
    }
    std::string cwd_;
};

TEST_F(AnsiFormsTest, ModuleFileNameOfTheMainProgramInTheAnsiCodePage) {
    struct Case {
        const char* codePage;
        std::string path;      // UTF-8, as the host names it
        std::string expected;  // the bytes answered
    } cases[] = {
        {"936", "/opt/game/tolvane", "/opt/game/tolvane"},
        {"936", "/opt/\xE6\xB8\xB8\xE6\x88\x8F/tolvane", "/opt/\xD3\xCE\xCF\xB7/tolvane"},
        {"936", "/opt/\xF0\x9F\x98\x80/t", "/opt/?/t"},  // a character CP936 cannot hold
        {"65001", "/opt/\xE6\xB8\xB8/t", "/opt/\xE6\xB8\xB8/t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", c.codePage);
        plat::SetMainProgramPathForTesting(c.path);
        char buffer[MAX_PATH];
        SetLastError(0);
        // The length counts bytes of the code page without the terminator. The two characters of
        // the second case take 6 bytes in UTF-8 but 4 in CP936, so the answer is 5 + 4 + 8 = 17.
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), c.expected.size());
        EXPECT_EQ(std::string(buffer), c.expected);
        // Putting "?" for a character the code page lacks is no error, so the last error stays as
        // it was.
        EXPECT_EQ(GetLastError(), 0u);
    }
}

TEST_F(AnsiFormsTest, ModuleFileNameCutsBetweenWholeCharacters) {
    plat::SetMainProgramPathForTesting("/\xE6\xB8\xB8\xE6\x88\x8F");  // "/" and two double-byte characters
    // The whole name needs 5 bytes and a terminator. Size 5 leaves 4 for text: "/" and the first
    // character use 3, and half of the second may not go in. Size 3 leaves 2, enough for "/"
    // alone, and size 1 holds just the terminator.
    struct Case {
        DWORD size;
        std::string expected;
    } cases[] = {{5, "/\xD3\xCE"}, {4, "/\xD3\xCE"}, {3, "/"}, {2, "/"}, {1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[8];
        // With no zero byte in the buffer beforehand, the comparison below depends on the call
        // writing the terminator.
        std::fill(std::begin(buffer), std::end(buffer), 'X');
        SetLastError(0);
        // A cut name answers the buffer size, not the bytes written: size 5 answers 5 for 3 bytes
        // of text.
        EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, c.size), c.size);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(std::string(buffer), c.expected);
    }
    char buffer[8];
    // Six bytes is the smallest buffer that fits, and the answer leaves the terminator out.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, 6), 5u);
    EXPECT_EQ(std::string(buffer), "/\xD3\xCE\xCF\xB7");
}

TEST_F(AnsiFormsTest, OverrideGoesBackToTheRealProgram) {
    plat::SetMainProgramPathForTesting(Host("tolvane"));
    char buffer[4096];
    ASSERT_GT(GetModuleFileNameA(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::string(buffer), Host("tolvane"));
    plat::SetMainProgramPathForTesting("");
    // The real path may hold characters that CP936 lacks; as UTF-8 it can be compared byte for
    // byte with the link's target.
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "65001");
    ASSERT_GT(GetModuleFileNameA(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_EQ(std::string(buffer), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(AnsiFormsTest, FullPathName) {
    // Drive C: now stands for the temporary directory. The files named below are not created,
    // since the full name is worked out from the text.
    plat::SetSettingOverride("VELMORA_DRIVE_C", Host());
    struct Case {
        std::string path;
        std::string expected;
        const char* filePart;  // null: none
    } cases[] = {
        {"C:\\games\\a.vmo", Host("games/a.vmo"), "a.vmo"},
        {"C:\\games\\..\\\xD3\xCE\\", Host("\xD3\xCE/"), nullptr},  // CP936 in and out; trailing separator
        {"/x//y/./z", "/x/y/z", "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[MAX_PATH];
        // Starts non-null, so a null afterwards shows that the call cleared it.
        LPSTR part = buffer;
        EXPECT_EQ(GetFullPathNameA(c.path.c_str(), sizeof buffer, buffer, &part), c.expected.size());
        EXPECT_EQ(std::string(buffer), c.expected);
        if (c.filePart == nullptr) {
            EXPECT_EQ(part, nullptr);
        } else {
            ASSERT_NE(part, nullptr);
            EXPECT_STREQ(part, c.filePart);
        }
    }
    // Too small: the size needed with the terminator, an empty buffer.
    char small[4] = "zzz";
    LPSTR part = small;
    // Seven characters and the terminator make 8. Success leaves the terminator out of the count,
    // so an answer above the buffer size means that nothing was stored.
    EXPECT_EQ(GetFullPathNameA("/abcdef", sizeof small, small, &part), 8u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(part, nullptr);
    EXPECT_EQ(GetFullPathNameA(nullptr, sizeof small, small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetFullPathNameA("a|b", sizeof small, small, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

TEST_F(AnsiFormsTest, SetCurrentDirectory) {
    // The directory is made under its UTF-8 name and entered under its CP936 bytes, so the call
    // has to convert between them.
    std::filesystem::create_directory(Host("\xE6\xB8\xB8"));  // 游 on the host
    ASSERT_TRUE(SetCurrentDirectoryA((Host() + "/\xD3\xCE").c_str()));
    EXPECT_EQ(std::filesystem::current_path().string(), Host("\xE6\xB8\xB8"));
    SetLastError(0);
    EXPECT_FALSE(SetCurrentDirectoryA(Host("missing").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetCurrentDirectoryA(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A lead byte without its trail byte is not text of the code page.
    EXPECT_FALSE(SetCurrentDirectoryA("\xD3"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
