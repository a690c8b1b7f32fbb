/*
 * Exercises the string-table functions against two owners: the test program itself, registered
 * under a null module, and a small shared library that registers its own table. The fixture
 * installs the table before a test and removes it afterwards, so each test begins with the full
 * set of entries and may replace or clear them. Buffers are filled with a marker first, which lets
 * the tests tell a written unit from one left alone. The last test stands outside the fixture and
 * follows a table from library start-up to unloading.
 */
#include "platform/win32/resource.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/module.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

// The ids are unsorted and 401 occurs twice, so a lookup that assumed order or took the last match
// would fail here.
const plat::StringResource kTable[] = {
    {100, u"Velmora"},
    {401, u"Service could not be created"},
    {7, u""},
    {8, nullptr},
    {401, u"second entry with the same id"},
    {500, u"\u4E2D\u6587ab"},  // two Chinese characters, then ASCII
};

// The test program's own table, removed again after each test.
class Strings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plat::SetModuleStrings(nullptr, kTable, std::size(kTable))); }
    void TearDown() override {
        plat::ClearModuleStrings(nullptr);
        // Only one test sets this override, but clearing it here also covers an early exit from
        // that test; otherwise later tests would convert with code page 936.
        plat::ClearSettingOverride("VELMORA_ANSI_CODEPAGE");
    }
};

TEST_F(Strings, CopiesTruncatesAndTerminates) {
    const std::u16string text = u"Service could not be created";  // 28 units; first id 401 wins
    const int len = static_cast<int>(text.size());
    struct Case {
        int cchMax;
        int copied;
    } cases[] = {{100, len}, {len + 1, len}, {len, len - 1}, {5, 4}, {1, 0}};
    // For the 28-unit text, cchMax 29 just holds everything with its terminator, 28 loses the last
    // unit, 5 leaves "Serv" and 1 leaves the terminator alone.
    for (const Case& c : cases) {
        WCHAR buf[128];
        std::fill(std::begin(buf), std::end(buf), u'#');
        EXPECT_EQ(LoadStringW(nullptr, 401, buf, c.cchMax), c.copied) << c.cchMax;
        EXPECT_EQ(std::u16string(buf), text.substr(0, static_cast<size_t>(c.copied))) << c.cchMax;
        // buf[c.copied] is the terminator, so the unit after it must still hold the marker.
        EXPECT_EQ(buf[c.copied + 1], u'#') << "nothing past the terminator, cchMax " << c.cchMax;
    }
    // A null instance is the main program.
    WCHAR buf[16];
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 100, buf, 16), 7);
    EXPECT_EQ(std::u16string(buf), u"Velmora");
}

TEST_F(Strings, ZeroSizeHandsOutAPointerToTheText) {
    const WCHAR* text = nullptr;
    EXPECT_EQ(LoadStringW(nullptr, 100, reinterpret_cast<LPWSTR>(&text), 0), 7);
    // Compares addresses, not contents: the caller must get the table's own text and no copy.
    EXPECT_EQ(text, kTable[0].text);
}

TEST_F(Strings, MissingIdsAndModulesAreReported) {
    for (UINT id : {1u, 7u, 8u, 0xFFFFFFFFu}) {  // absent, empty, null
        WCHAR buf[8] = u"xxxxxxx";
        SetLastError(0);
        EXPECT_EQ(LoadStringW(nullptr, id, buf, 8), 0) << id;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND)) << id;
        EXPECT_EQ(buf[0], 0) << id;
    }
    // The address of a local serves as a module handle for which no table was ever registered.
    int other = 0;
    WCHAR buf[8];
    EXPECT_EQ(LoadStringW(reinterpret_cast<HINSTANCE>(&other), 100, buf, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_EQ(LoadStringW(nullptr, 100, nullptr, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, -1), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(plat::SetModuleStrings(nullptr, nullptr, 3));
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, 8), 7) << "a refused table leaves the old one";

    plat::ClearModuleStrings(nullptr);
    EXPECT_EQ(LoadStringW(nullptr, 100, buf, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST_F(Strings, AnsiFormNeverSplitsADoubleByteCharacter) {
    plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
    struct Case {
        int cchMax;
        // In the first case "ab" is a literal of its own, since a and b directly after \xC4 would
        // be read as further hex digits.
        std::string bytes;
    } cases[] = {
        {16, "\xD6\xD0\xCE\xC4" "ab"},
        {5, "\xD6\xD0\xCE\xC4"},
        {4, "\xD6\xD0"},  // the second character would need bytes 3 and 4: only 3 fit
        {2, ""},
        {1, ""},
    };
    // Each Chinese character takes two bytes in code page 936. With cchMax 5, four bytes fit
    // beside the terminator and both characters are copied; with 2, one byte is free and nothing
    // is copied.
    for (const Case& c : cases) {
        char buf[32];
        std::fill(std::begin(buf), std::end(buf), '#');
        EXPECT_EQ(LoadStringA(nullptr, 500, buf, c.cchMax), static_cast<int>(c.bytes.size())) << c.cchMax;
        EXPECT_EQ(std::string(buf), c.bytes) << c.cchMax;
    }
    char buf[4];
    // Size 0 is an error here, whereas the wide form answers it with a pointer.
    EXPECT_EQ(LoadStringA(nullptr, 500, buf, 0), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(ModuleStrings, LibraryStartUpHandsItsTableAndFreeingRemovesIt) {
    const std::u16string path = plat::FromUtf8(TESTLIB_PATH);
    HMODULE lib = LoadLibraryW(path.c_str());
    ASSERT_NE(lib, nullptr);
    WCHAR buf[32];
    EXPECT_EQ(LoadStringW(lib, 1, buf, 32), 0) << "nothing before the library's start-up";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    auto startup = reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(lib, "TestLibStartup")));
    ASSERT_NE(startup, nullptr);
    ASSERT_EQ(startup(), 1);
    EXPECT_EQ(LoadStringW(lib, 2, buf, 32), 11);
    EXPECT_EQ(std::u16string(buf), u"testlib two");

    ASSERT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(LoadStringW(lib, 2, buf, 32), 0) << "the table went with the library";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

}  // namespace
