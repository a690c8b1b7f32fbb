/*
 * Checks directory searches end to end: host files are created directly, then looked up through
 * Windows-style patterns, and the names, attributes, sizes and last errors are compared. Tests of
 * matching and order go through a helper that runs a whole search and returns its names as a list,
 * while tests of entry fields, handles and snapshots call the search functions themselves. The
 * fixture rebuilds its directory for each test, so files one test adds do not reach another. The
 * wildcard matcher is also tested alone, without touching the disk.
 */
#include "platform/win32/find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"
#include "platform/win32/time.h"

namespace {

using plat::testing::W;
using plat::testing::WriteHostFile;

// Fills the directory with names in mixed case, so that sorting and matching that respected case
// would give visibly different results.
class FindTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        // Must come first: it creates the directory that Host() and Win() build their paths from.
        TempDirTest::SetUp();
        // The five bytes are the size that EntriesCarryAttributesSizesAndTimes expects.
        WriteHostFile(Host("a.txt"), "12345");
        WriteHostFile(Host("B.TXT"), "");
        WriteHostFile(Host("c.dat"), "");
        WriteHostFile(Host("noext"), "");
        WriteHostFile(Host("..data"), "");
        ASSERT_EQ(mkdir(Host("Sub").c_str(), 0777), 0);
        ASSERT_EQ(mkdir(Host("empty").c_str(), 0777), 0);
        // Host names no Windows name can hold: never reported.
        for (const char* odd : {"..\\x", "co:lon", "star*", "what?", "tab\tname", "bad\xff\xfe", "pipe|"}) {
            // Tests that compare a complete listing, such as the one for "*", fail if one of these
            // names slips through.
            WriteHostFile(Host(odd), "");
        }
    }
    void TearDown() override {
        // Done here rather than in the drive test so that it also happens when a failed ASSERT
        // ends that test early. It precedes the removal of the directory the setting points into.
        plat::ClearSettingOverride("VELMORA_DRIVE_Q");
        TempDirTest::TearDown();
    }

    // The names a search for `pattern` reports in order, or "error N" when it fails.
    std::vector<std::string> Found(const std::u16string& pattern) {
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) return {"error " + std::to_string(GetLastError())};
        std::vector<std::string> names;
        // FindFirstFileW has already stored the first entry, so the name is taken before
        // FindNextFileW is asked for another.
        do {
            names.push_back(plat::ToUtf8(data.cFileName));
        } while (FindNextFileW(search, &data));
        // Shows that the loop stopped because the entries ran out, not on some other error. It is
        // read before FindClose, which could change the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(search));
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(FindTest, PatternsMatchTheLastComponentWithoutRegardToCase) {
    // The order is that of the case-folded names: "B.TXT" falls between "a.txt" and "c.dat", and
    // "Sub" comes last, where a plain code unit sort would put both before "a.txt". The two dot
    // entries are placed ahead of the sorted part.
    const Names all = {".", "..", "..data", "a.txt", "B.TXT", "c.dat", "empty", "noext", "Sub"};
    struct Case {
        std::string pattern;
        Names names;
    } cases[] = {
        {"*.*", all},
        {"*", all},
        {"*.txt", {"a.txt", "B.TXT"}},
        {"*.TxT", {"a.txt", "B.TXT"}},
        {"?.txt", {"a.txt", "B.TXT"}},
        {"??.txt", {"error 2"}},
        {"?", {"."}},
        {".*", {".", "..", "..data"}},
        {"*ext", {"noext"}},
        {"c*", {"c.dat"}},
        {"*u*", {"Sub"}},
        {"sub", {"Sub"}},          // no wildcard: the entry itself, under its own name
        {"A.TXT", {"a.txt"}},      // the exact name "a.txt" does not exist; it is matched
        {"Sub\\", {"error 2"}},    // a trailing separator names no entry
        {"Sub/", {"error 2"}},
        {"missing", {"error 2"}},
        {"missing\\*", {"error 3"}},
        {"a.txt\\*", {"error 3"}},
        {"S*\\x", {"error 123"}},  // wildcards only in the last component
    };
    // Error 2 is ERROR_FILE_NOT_FOUND, 3 is ERROR_PATH_NOT_FOUND and 123 is ERROR_INVALID_NAME. So
    // "missing" gives 2 because the entry itself is absent, while "missing\*" gives 3 because the
    // directory to list is absent; "a.txt\*" also gives 3, since a file cannot be opened as a
    // directory.
    for (const Case& c : cases) EXPECT_EQ(Found(Win(c.pattern)), c.names) << c.pattern;
    EXPECT_EQ(Found(u"/tmp/:bad"), Names{"error 123"});
}

TEST_F(FindTest, DotEntriesForEveryDirectoryButARoot) {
    EXPECT_EQ(Found(Win("empty\\*.*")), (Names{".", ".."}));
    EXPECT_EQ(Found(Win("EMPTY/*")), (Names{".", ".."}));
    // The directory exists, but neither dot entry matches "*.txt", so the result is an empty
    // search and not a missing path.
    EXPECT_EQ(Found(Win("empty\\*.txt")), Names{"error 2"});

    // A drive's root has none, its directories have them.
    plat::SetSettingOverride("VELMORA_DRIVE_Q", Host("Sub"));
    WriteHostFile(Host("Sub/only.txt"), "");
    ASSERT_EQ(mkdir(Host("Sub/inner").c_str(), 0777), 0);
    EXPECT_EQ(Found(u"Q:\\*.*"), (Names{"inner", "only.txt"}));
    // The ".." is resolved while the path is normalized, before anything is listed, so this lists
    // the drive's root and again shows no dots.
    EXPECT_EQ(Found(u"Q:\\inner\\..\\*"), (Names{"inner", "only.txt"}));
    EXPECT_EQ(Found(u"Q:\\inner\\*"), (Names{".", ".."}));
    // The same directory reached as a host path is no root.
    EXPECT_EQ(Found(Win("Sub\\*")), (Names{".", "..", "inner", "only.txt"}));
    // Neither is the host's "/" given any.
    const Names root = Found(u"/*");
    // Stops the test before front() is called on an empty vector, which would be undefined.
    ASSERT_FALSE(root.empty());
    EXPECT_NE(root.front(), ".");
}

TEST_F(FindTest, EntriesCarryAttributesSizesAndTimes) {
    // A FILETIME counts units of 100 ns, so the last seven digits are a fraction of 0.1234567 s.
    // Rounding to seconds, or even microseconds, on the way to the disk and back would change the
    // value.
    const FILETIME stamp = plat::MakeFileTime(132223104001234567ull);
    HANDLE h = Open(Win("a.txt"), GENERIC_WRITE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &stamp));
    CloseHandle(h);
    // The relative target is resolved from the link's own directory, so it reaches the fixture's
    // "Sub" whatever the working directory is.
    ASSERT_EQ(symlink("Sub", Host("link").c_str()), 0);

    WIN32_FIND_DATAW data;
    // Filling the structure with a nonzero pattern makes the zero checks below prove that the
    // search cleared those fields.
    std::memset(&data, 0xAB, sizeof data);
    HANDLE search = FindFirstFileW(Win("A.txt").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(plat::FileTimeValue(data.ftLastWriteTime), 132223104001234567ull);
    EXPECT_EQ(data.cAlternateFileName[0], 0);
    EXPECT_EQ(data.dwReserved0, 0u);
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(search));

    // The fixture's "star*" would sort before "Sub" if it were reported, so getting "Sub" first
    // also shows that it was skipped.
    search = FindFirstFileW(Win("s*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(data.cFileName), u"Sub");
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(data.nFileSizeLow, 0u);
    EXPECT_TRUE(FindClose(search));

    search = FindFirstFileW(Win("link").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // A link to a directory carries both bits: the directory bit from its target and the reparse
    // bit for the link itself.
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(data.dwReserved0, IO_REPARSE_TAG_SYMLINK);
    EXPECT_TRUE(FindClose(search));
}

TEST_F(FindTest, SizesOfFourGigabytesAndMoreFillTheHighHalf) {
    const int fd = open(Host("big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data. The size is 4 GiB + 7, so the upper 32 bits hold 1
    // and the lower 32 bits hold 7. The result is kept so that the descriptor is closed before the
    // test may skip.
    const bool sparse = ftruncate(fd, 0x100000007ll) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "the file system refuses a sparse file of 4 GiB";
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Win("big").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, 7u);
    FindClose(search);
}

TEST_F(FindTest, SearchHandlesAreTheirOwnKind) {
    WIN32_FIND_DATAW data;
    EXPECT_EQ(FindFirstFileW(nullptr, &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(FindFirstFileW(Win("*").c_str(), nullptr), INVALID_HANDLE_VALUE);

    HANDLE file = Open(Win("a.txt"), GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextFileW(file, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The kind of object is checked before anything is closed, so a file handle is refused and
    // stays usable.
    EXPECT_FALSE(FindClose(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(file));  // FindClose left it open

    HANDLE search = FindFirstFileW(Win("*").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(search, nullptr), INVALID_FILE_SIZE);  // not a file
    EXPECT_TRUE(FindClose(search));
    // No handle is opened after the close above, so the old value cannot have been given to a new
    // object.
    EXPECT_FALSE(FindClose(search));
    EXPECT_FALSE(FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FindTest, TheSnapshotIsTakenAtTheStart) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(Win("*.txt").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Matches the pattern but is created after the entries were collected, so the search must end
    // after "B.TXT", which is still reported although it is deleted next.
    WriteHostFile(Host("later.txt"), "");
    ASSERT_EQ(unlink(Host("B.TXT").c_str()), 0);
    EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
    ASSERT_TRUE(FindNextFileW(search, &data));
    EXPECT_EQ(std::u16string(data.cFileName), u"B.TXT");
    EXPECT_FALSE(FindNextFileW(search, &data));
    FindClose(search);
}

// FindsAnyEntry answers what FindFirstFileW would, with the same last error, for patterns that
// find something (by wildcard, by name, only the dots) and patterns that find nothing for each
// of the reasons.
TEST_F(FindTest, FindsAnyEntryAgreesWithFindFirstFile) {
    const char* const patterns[] = {
        "*.*",        "*.txt",         "a.TXT",         "empty\\*.*", "empty\\*.x", "*.none",
        "missing.txt", "nodir\\*.*", "a.txt\\*.*", "Sub\\",      "*\\x",
    };
    for (const char* relative : patterns) {
        SCOPED_TRACE(relative);
        const std::u16string pattern = Win(relative);
        WIN32_FIND_DATAW data;
        // An arbitrary marker: a successful search has to replace it with ERROR_SUCCESS, and a
        // call that left the last error alone would be noticed.
        SetLastError(12345);
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        // Saved before FindClose, which may set a last error of its own.
        const DWORD findError = GetLastError();
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        SetLastError(12345);
        EXPECT_EQ(plat::FindsAnyEntry(pattern.c_str()), search != INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), findError);
    }
    SetLastError(0);
    EXPECT_FALSE(plat::FindsAnyEntry(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FindPattern, WildcardMatching) {
    struct Case {
        std::u16string pattern, name;
        bool matches;
    } cases[] = {
        {u"*.*", u"noext", true},   {u"*.*", u"", true},        {u"*", u"", true},
        {u"a*b*c", u"aXbYc", true}, {u"a*b*c", u"aXbYcZ", false}, {u"*a", u"bba", true},
        {u"*a", u"bab", false},     {u"a?c", u"abc", true},     {u"a?c", u"ac", false},
        {u"**x", u"yyx", true},     {u"*.TXT", u"a.txt", true}, {u"\u00C4*", u"\u00E4x", true},
        {u"a*a*a", u"aaa", true},   {u"a*a*a", u"aa", false},   {u"x", u"X", true},
    };
    // In "a*b*c" against "aXbYcZ" the final 'c' matches, but "Z" is left over; the matcher returns
    // to the last '*', lets it take more, runs out of name with 'c' still unmatched and fails.
    // "*.*" matches "noext" by a special case, since its dot would otherwise need a dot in the
    // name.
    for (const Case& c : cases) {
        EXPECT_EQ(plat::MatchFindPattern(c.pattern, c.name), c.matches)
            << plat::ToUtf8(c.pattern) << " ~ " << plat::ToUtf8(c.name);
    }
}

}  // namespace
