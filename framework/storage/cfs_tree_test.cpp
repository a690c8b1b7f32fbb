/*
 * Exercises the name rules and the tree operations of an archive engine that works on a host file
 * made by the test support code. The first tests feed tables of cases to free functions; the
 * others run on a fixture that makes a new archive per test and reaches its engine through e().
 * They build a small tree, provoke refusals with exact error codes, and often call Reopen before
 * the last listing, so that the stored archive is checked and not just the engine's memory.
 * Relative paths follow the calling thread's current directory, so the order of
 * SetCurrentDirectory calls matters.
 */
#include "framework/storage/cfs_tree.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora::cfs {
namespace {

using plat::com::ComPtr;
using testing::List;
using testing::MakeFile;
using Names = std::vector<std::u16string>;

// Cuts each UTF-16 unit down to one char without any encoding, so the result serves only as a
// label in failure messages and is never compared.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// --- Names, paths and patterns ----------------------------------------------------------------------

TEST(CfsNames, ValidAndCreatableNames) {
    // A valid name may be looked up; a creatable one may also be given to a new entry. In this
    // table every creatable name is valid, but not the other way round.
    struct Case {
        std::u16string name;
        bool valid;
        bool creatable;
    };
    // Only exactly one or two dots are special: "..." and "..data" can be created. Length limits
    // creation and not validity, so 255 units pass both checks while 256 units are valid but not
    // creatable.
    const Case cases[] = {
        {u"readme.txt", true, true}, {u"", false, false},       {u"a/b", false, false},   {u"a\\b", false, false},
        {u"c:", false, false},       {u"a*", false, false},     {u"a?", false, false},    {u"\"q\"", false, false},
        {u"<a>", false, false},      {u"a|b", false, false},    {u".", true, false},      {u"..", true, false},
        {u"...", true, true},        {u"..data", true, true},   {u".hidden", true, true},
        {u"\u00C9t\u00E9", true, true},                         {std::u16string(255, u'n'), true, true},
        {std::u16string(256, u'n'), true, false},
    };
    for (const Case& c : cases) {
        // The label is cut at 20 units to keep the names of 255 and 256 units out of the failure
        // output.
        SCOPED_TRACE(Narrow(c.name.substr(0, 20)));
        EXPECT_EQ(IsValidName(c.name.c_str(), c.name.size()), c.valid);
        EXPECT_EQ(IsCreatableName(c.name.c_str(), c.name.size()), c.creatable);
    }
}

// directoryLength includes the separator before the name, so "a/b" gives 2 and "b". A separator at
// the very end does not split the path: it stays in the name ("b/") unless the path is given as a
// directory path, which drops it first.
TEST(CfsNames, PathsSplitAtTheirLastComponent) {
    struct Case {
        std::u16string path;
        bool directoryPath;
        size_t directoryLength;
        std::u16string name;
    };
    const Case cases[] = {
        {u"b", false, 0, u"b"},         {u"a/b", false, 2, u"b"},      {u"a/b/", false, 2, u"b/"},
        {u"a/b/", true, 2, u"b"},       {u"\\a\\b", false, 3, u"b"},   {u"/a", false, 1, u"a"},
        {u"a/", true, 0, u"a"},         {u"\\", false, 0, u"\\"},      {u"a\\b/c", false, 4, u"c"},
        {u"x//", true, 2, u""},  // only one trailing separator is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        const CoCFSPathParts parts = SplitPath(c.path.c_str(), c.directoryPath);
        EXPECT_EQ(parts.directoryLength, c.directoryLength);
        // The name is compared over nameLength units, since an ignored trailing separator must not
        // count: "a/b/" as a directory path gives "b".
        EXPECT_EQ(std::u16string(parts.name, parts.nameLength), c.name);
    }
}

TEST(CfsNames, PatternsMatchLowerCaseNames) {
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool matches;
    };
    // The less obvious rules: '?' does not stand for a dot, "*." takes names without a dot, and a
    // '*' that ends a longer pattern needs at least one more character ("abc*" refuses "abc").
    // Elsewhere '*' may have to try several lengths: in "*aa" against "aaa" it must take just the
    // first 'a'.
    const Case cases[] = {
        {u"*.txt", u"b.txt", true},   {u"*.txt", u"a", false},        {u"*.txt", u"b.txt.bak", false},
        {u"b*", u"b.txt", true},      {u"b*", u"c.txt", false},       {u"a?c", u"abc", true},
        {u"a?c", u"a.c", false},      {u"abc*", u"abc", false},       {u"abc*", u"abcd", true},
        {u"*", u"anything", true},    {u"*.", u"noext", true},        {u"*.", u"has.ext", false},
        {u"*aa", u"aaa", true},       {u"*??b", u"ab", false},        {u"*??b", u"xyb", true},
        {u"*?*abc", u"abc", false},   {u"*?*abc", u"xabc", true},     {u"a*b*c", u"axxbyyc", true},
        {u"a*b*c", u"axxbyy", false}, {u"readme.txt", u"readme.txt", true}, {u"readme.txt", u"readme.tx", false},
        {u"?", u"", false},           {u"", u"", true},               {u"", u"a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern) + " / " + Narrow(c.name));
        EXPECT_EQ(MatchPattern(c.pattern, c.name, std::char_traits<char16_t>::length(c.name)), c.matches);
    }
}

// --- Tree operations --------------------------------------------------------------------------------

class CfsTree : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so e() is not used there without
    // an engine.
    void SetUp() override {
        engine_ = testing::CreateArchive(host_.Get());
        ASSERT_TRUE(engine_);
    }
    // Commits (by destroying the engine) and opens the archive again.
    void Reopen(bool readOnly = false) {
        // The old engine must be gone before the next one opens the host file; otherwise the new
        // one would read the archive without the changes still to be committed.
        engine_.reset();
        HRESULT hr = S_OK;
        engine_ = testing::OpenArchive(host_.Get(), readOnly, &hr);
        ASSERT_EQ(hr, S_OK);
    }
    // Usable only while engine_ holds an engine, so not between a reset and the next open.
    CCoCFSLite& e() { return *engine_; }

    // Declared before engine_ and therefore destroyed after it: the engine still commits to the
    // host file in its destructor.
    ComPtr<ICoFile> host_ = testing::NewMemFile();
    std::unique_ptr<CCoCFSLite> engine_;
};

// The codes tell the cases apart: E_FAIL when a file already has the name, E_INVALIDARG when the
// name is not allowed or the parent cannot be reached.
TEST_F(CfsTree, CreateDirectoryAndItsAnswers) {
    EXPECT_EQ(e().CreateDirectory(u"docs/"), S_OK);
    EXPECT_EQ(e().IsDirectory(u"docs"), 1);
    EXPECT_EQ(e().CreateDirectory(u"docs"), S_OK);  // exists already
    ASSERT_EQ(MakeFile(e(), u"docs/a.txt"), S_OK);
    EXPECT_EQ(e().CreateDirectory(u"docs/a.txt"), E_FAIL);
    EXPECT_EQ(e().CreateDirectory(u"missing/x"), E_INVALIDARG);
    EXPECT_EQ(e().CreateDirectory(u"a//b"), E_INVALIDARG);
    // Unlike "a//b", whose first directory is missing as well, this path starts in an existing
    // directory, so the empty component alone causes the refusal.
    EXPECT_EQ(e().CreateDirectory(u"docs//b"), E_INVALIDARG);
    EXPECT_EQ(e().CreateDirectory(u"bad:name"), E_INVALIDARG);
    EXPECT_EQ(e().CreateDirectory(u"docs/a.txt/x"), E_INVALIDARG);  // a file is no directory
    EXPECT_EQ(e().CreateDirectory(u"\\docs\\sub"), S_OK);
    Reopen();
    // Each line holds a full path, with '/' after a directory and the size after a file. Children
    // follow their directory in the order they were made, so a.txt comes before sub.
    EXPECT_EQ(testing::Tree(e()), u"\\docs/\n\\docs\\a.txt 0\n\\docs\\sub/\n");
}

TEST_F(CfsTree, NamesFoldOnlyAToZAndKeepTheirCase) {
    ASSERT_EQ(MakeFile(e(), u"readme.txt"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"Docs"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"\u00C9t\u00E9"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"\u00E9t\u00E9"), S_OK);  // another name: É and é do not fold
    EXPECT_EQ(e().Exists(u"ReadMe.TXT"), 1);
    EXPECT_EQ(e().Exists(u"DOCS"), 1);
    // The T folds to t, but the last É differs from the é that ends both stored names, so neither
    // matches.
    EXPECT_EQ(e().Exists(u"\u00C9T\u00C9"), 0);
    EXPECT_EQ(MakeFile(e(), u"README.TXT"), E_ACCESSDENIED);  // the same name
    Reopen();
    // The listing shows the spelling given at creation, although lookups ignore the case of A to
    // Z.
    EXPECT_EQ(List(e(), u"*"), (Names{u"readme.txt", u"Docs", u"\u00C9t\u00E9", u"\u00E9t\u00E9"}));
}

TEST_F(CfsTree, NameLengthAndDotNamesAreRefusedWhereEntriesAreMade) {
    const std::u16string longest(255, u'n');
    const std::u16string tooLong(256, u'n');
    ASSERT_EQ(e().CreateDirectory(longest.c_str()), S_OK);
    ASSERT_EQ(MakeFile(e(), u"f"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"sub"), S_OK);
    EXPECT_EQ(e().CreateDirectory(tooLong.c_str()), E_INVALIDARG);
    EXPECT_EQ(MakeFile(e(), tooLong.c_str()), E_INVALIDARG);
    EXPECT_EQ(e().MoveFile(u"f", tooLong.c_str()), E_INVALIDARG);
    // The dots are tried at the root and below a directory. The exact code matters: if "." were
    // taken for a directory that exists already, CreateDirectory would answer S_OK as it does for
    // any existing one.
    for (const char16_t* dots : {u".", u"..", u"sub/.", u"sub/.."}) {
        SCOPED_TRACE(Narrow(dots));
        EXPECT_EQ(e().CreateDirectory(dots), E_INVALIDARG);
        EXPECT_EQ(MakeFile(e(), dots), E_INVALIDARG);
        EXPECT_EQ(e().MoveFile(u"f", dots), E_INVALIDARG);
    }
    // Looking up an overlong name is no error; it is just not found.
    EXPECT_EQ(e().Exists(tooLong.c_str()), 0);
    Reopen();
    // The refused calls left nothing behind, and f still has its old name after three kinds of
    // failed moves.
    EXPECT_EQ(List(e(), u"*"), (Names{longest, u"f", u"sub"}));
    EXPECT_EQ(List(e(), u"sub/*"), Names{});
}

TEST_F(CfsTree, CurrentDirectoryIsWrittenWhenItFits) {
    WCHAR buffer[8];
    ASSERT_EQ(e().GetCurrentDirectory(8, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\");
    // Even the root needs two units, the backslash and the terminator.
    EXPECT_EQ(e().GetCurrentDirectory(1, buffer), E_OUTOFMEMORY);
    ASSERT_EQ(e().CreateDirectory(u"abc"), S_OK);
    ASSERT_EQ(e().SetCurrentDirectory(u"abc"), S_OK);
    // Filled with a marker so that the checks below can tell which units a call wrote.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // "\abc" takes 4 units and its terminator a fifth, so 4 is one too few and 5 just fits. On
    // failure the caller still gets an empty string and not a part of the path.
    EXPECT_EQ(e().GetCurrentDirectory(4, buffer), E_OUTOFMEMORY);
    EXPECT_EQ(buffer[0], u'\0');
    ASSERT_EQ(e().GetCurrentDirectory(5, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\abc");
    EXPECT_EQ(buffer[5], u'#');  // only the buffer given is written
    EXPECT_EQ(e().SetCurrentDirectory(u"nowhere"), E_INVALIDARG);
    ASSERT_EQ(e().SetCurrentDirectory(u"/"), S_OK);
    ASSERT_EQ(e().GetCurrentDirectory(8, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\");
}

// Two threads with their own current directories; each resolves relative paths against its own.
TEST_F(CfsTree, EachThreadHasItsOwnCurrentDirectory) {
    ASSERT_EQ(e().CreateDirectory(u"a"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"b"), S_OK);
    ASSERT_EQ(e().SetCurrentDirectory(u"a"), S_OK);

    // The engine is used by one thread at a time: the two threads take turns.
    std::mutex mutex;
    std::condition_variable turn;
    // Counts the turns: this thread runs at the even values 0, 2 and 4, the other one at 1 and 3.
    // Passing each turn through the mutex also orders the accesses of both threads to the engine.
    int step = 0;
    auto waitFor = [&](int s) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before sleeping and after each wake-up, so a turn that was
        // passed on before the wait began is not missed.
        turn.wait(lock, [&] { return step == s; });
    };
    auto next = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++step;
        turn.notify_all();
    };
    // Filled in by the other thread and read here only after join, so they need no lock of their
    // own.
    std::u16string seenFirst, seenLater;
    HRESULT madeInB = E_FAIL;
    std::thread other([&] {
        WCHAR buffer[16];
        waitFor(1);
        e().GetCurrentDirectory(16, buffer);  // a new thread starts at the root
        seenFirst = buffer;
        e().SetCurrentDirectory(u"b");
        madeInB = e().CreateDirectory(u"inner");
        next();
        waitFor(3);
        // By now this engine has served the first thread's relative paths again; the answer must
        // still be \b.
        e().GetCurrentDirectory(16, buffer);
        seenLater = buffer;
        next();
    });
    next();
    waitFor(2);
    WCHAR buffer[16];
    ASSERT_EQ(e().GetCurrentDirectory(16, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\a");
    // The other thread has already made a directory by the same relative name. S_OK alone would
    // not tell the two apart, so the absolute paths are checked below.
    EXPECT_EQ(e().CreateDirectory(u"inner"), S_OK);
    next();
    waitFor(4);
    other.join();
    EXPECT_EQ(seenFirst, u"\\");
    EXPECT_EQ(seenLater, u"\\b");
    EXPECT_EQ(madeInB, S_OK);
    EXPECT_EQ(e().IsDirectory(u"/a/inner"), 1);
    EXPECT_EQ(e().IsDirectory(u"/b/inner"), 1);
    // The other thread's current directory \b is in use.
    EXPECT_EQ(e().RemoveDirectory(u"/b/inner"), S_OK);
    // The directory is empty by now and the other thread has been joined, so the refusal comes
    // only from the engine's record of that thread's directory, which outlives the thread.
    EXPECT_EQ(e().RemoveDirectory(u"/b"), E_ACCESSDENIED);
    // Drops the record of the calling thread only. The second call finds none left and fails.
    EXPECT_EQ(e().DetachThread(), S_OK);
    EXPECT_EQ(e().DetachThread(), E_FAIL);
}

// The codes again separate the cases: E_FAIL for a missing entry or one of the wrong kind,
// E_INVALIDARG for a missing parent, E_ACCESSDENIED for an entry that is not empty or is in use.
TEST_F(CfsTree, RemoveDirectoryAndDeleteFile) {
    ASSERT_EQ(e().CreateDirectory(u"d"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"d/f"), S_OK);
    EXPECT_EQ(e().RemoveDirectory(u"d"), E_ACCESSDENIED);  // not empty
    EXPECT_EQ(e().RemoveDirectory(u"d/f"), E_FAIL);        // a file
    EXPECT_EQ(e().RemoveDirectory(u"nothing"), E_FAIL);
    EXPECT_EQ(e().RemoveDirectory(u"no/thing"), E_INVALIDARG);
    EXPECT_EQ(e().DeleteFile(u"d"), E_FAIL);  // a directory
    EXPECT_EQ(e().DeleteFile(u"d/missing"), E_FAIL);
    CCoCFSFileHandler* open = nullptr;
    ASSERT_EQ(e().OpenFile(&open, u"d/f", kGenericRead, kOpenExisting), S_OK);
    EXPECT_EQ(e().DeleteFile(u"d/f"), E_ACCESSDENIED);
    EXPECT_EQ(e().RemoveDirectory(u"d"), E_ACCESSDENIED);  // in use by the open file
    ASSERT_EQ(e().CloseFile(open), S_OK);
    EXPECT_EQ(e().DeleteFile(u"d/f"), S_OK);
    EXPECT_EQ(e().SetCurrentDirectory(u"d"), S_OK);
    // The file is gone, so only the current directory stands in the way. The path is absolute
    // because "d" would now be looked up inside d itself.
    EXPECT_EQ(e().RemoveDirectory(u"/d"), E_ACCESSDENIED);  // this thread's current directory
    EXPECT_EQ(e().SetCurrentDirectory(u"\\"), S_OK);
    EXPECT_EQ(e().RemoveDirectory(u"d/"), S_OK);
    EXPECT_EQ(e().Exists(u"d"), 0);
    Reopen();
    EXPECT_EQ(testing::Tree(e()), u"");
}

TEST_F(CfsTree, MoveRenamesAndMovesFilesAndDirectories) {
    // The order of creation matters, as the listings below compare the order of the entries.
    ASSERT_EQ(e().CreateDirectory(u"dir1"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"dir2"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"x"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"a.txt"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"y"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"dir1/a.txt"), S_OK);

    // Same length in the same directory: renamed in place, so the order stays.
    ASSERT_EQ(e().MoveFile(u"a.txt", u"b.txt"), S_OK);
    EXPECT_EQ(List(e(), u"*"), (Names{u"dir1", u"dir2", u"x", u"b.txt", u"y"}));
    // Another length: the entry is made anew at the end.
    ASSERT_EQ(e().MoveFile(u"b.txt", u"longer.txt"), S_OK);
    EXPECT_EQ(List(e(), u"*"), (Names{u"dir1", u"dir2", u"x", u"y", u"longer.txt"}));
    // Same length into another directory.
    ASSERT_EQ(e().MoveFile(u"dir1/a.txt", u"dir2\\b.txt"), S_OK);
    // The names have the same length, but the parent changes, so the entry has to leave dir1 and
    // cannot be renamed where it is.
    EXPECT_EQ(List(e(), u"dir1/*"), Names{});
    EXPECT_EQ(List(e(), u"dir2/*"), (Names{u"b.txt"}));
    // Only the case changes: nothing happens, and the stored case stays.
    EXPECT_EQ(e().MoveFile(u"x", u"X"), S_OK);
    EXPECT_EQ(e().Exists(u"x"), 1);
    EXPECT_EQ(List(e(), u"x"), (Names{u"x"}));

    // B.TXT names the existing b.txt, since the target is looked up with A to Z folded.
    EXPECT_EQ(e().MoveFile(u"y", u"dir2/B.TXT"), E_FAIL);  // target exists
    EXPECT_EQ(e().MoveFile(u"none", u"z"), E_FAIL);        // no source
    EXPECT_EQ(e().MoveFile(u"y", u"nodir/z"), E_INVALIDARG);
    EXPECT_EQ(e().MoveFile(u"bad|name", u"z"), E_INVALIDARG);
    Reopen();
    // The refused moves changed nothing: y is still in its place, and the order of the entries
    // survives the reopening.
    EXPECT_EQ(testing::Tree(e()), u"\\dir1/\n\\dir2/\n\\dir2\\b.txt 0\n\\x 0\n\\y 0\n\\longer.txt 0\n");
}

TEST_F(CfsTree, MovedDirectoryKeepsItsSubtreeAndCannotEnterIt) {
    ASSERT_EQ(e().CreateDirectory(u"a"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"a/b"), S_OK);
    // Its name begins with the name of a, to catch a subtree check that compares path text without
    // regard to the component boundary.
    ASSERT_EQ(e().CreateDirectory(u"ab"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"a/b/f"), S_OK);

    // Into its own subtree, however the target is written, and from whichever current directory.
    struct Case {
        const char16_t* current;
        const char16_t* from;
        const char16_t* to;
    };
    // The targets mix absolute and relative forms, both separators and another case. The first
    // names an existing directory, the others new entries, and the last moves a directory below
    // the root into itself.
    const Case inside[] = {
        {u"\\", u"\\a", u"\\a\\b"},   {u"\\", u"/a", u"a/b/x"},       {u"\\", u"a", u"a\\b/x"},
        {u"\\", u"\\a", u"a/x"},      {u"/ab", u"\\a", u"\\A\\B\\y"}, {u"/ab", u"/a/b", u"/a/b/c"},
    };
    for (const Case& c : inside) {
        SCOPED_TRACE(Narrow(c.from) + " -> " + Narrow(c.to));
        ASSERT_EQ(e().SetCurrentDirectory(c.current), S_OK);
        EXPECT_EQ(e().MoveFile(c.from, c.to), E_FAIL);
    }
    ASSERT_EQ(e().SetCurrentDirectory(u"\\"), S_OK);
    // ab is beside a, not below it.
    ASSERT_EQ(e().MoveFile(u"\\a", u"\\ab\\x"), S_OK);
    EXPECT_EQ(e().Exists(u"a"), 0);
    // The file was never named in the move; it is found because the whole subtree went along.
    EXPECT_EQ(e().Exists(u"ab/x/b/f"), 1);
    Reopen();
    EXPECT_EQ(testing::Tree(e()), u"\\ab/\n\\ab\\x/\n\\ab\\x\\b/\n\\ab\\x\\b\\f 0\n");
}

TEST_F(CfsTree, MoveOfWhatIsInUseIsRefused) {
    ASSERT_EQ(e().CreateDirectory(u"d"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"d/sub"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"d/sub/f"), S_OK);
    CCoCFSFileHandler* open = nullptr;
    // Opened with zero for access and disposition: even such an open counts as use.
    ASSERT_EQ(e().OpenFile(&open, u"d/sub/f", 0, 0), S_OK);
    EXPECT_EQ(e().MoveFile(u"d/sub/f", u"d/g"), E_ACCESSDENIED);  // the file is open
    EXPECT_EQ(e().MoveFile(u"d", u"e"), E_ACCESSDENIED);          // a file below is open
    ASSERT_EQ(e().CloseFile(open), S_OK);
    ASSERT_EQ(e().SetCurrentDirectory(u"d/sub"), S_OK);
    EXPECT_EQ(e().MoveFile(u"/d", u"/e"), E_ACCESSDENIED);  // the current directory is below
    ASSERT_EQ(e().SetCurrentDirectory(u"/"), S_OK);
    // The same move works once nothing below d is in use, so the refusals above came from use
    // alone.
    EXPECT_EQ(e().MoveFile(u"d", u"e"), S_OK);
    EXPECT_EQ(e().Exists(u"e/sub/f"), 1);
}

// Deleting entries while they are enumerated: the enumeration goes on with the entry after the
// one deleted, so "delete every match" works.
TEST_F(CfsTree, EntriesDeletedDuringAnEnumerationAreStepped) {
    // "keep" sits between the matches, so the enumeration must pass an entry that does not match
    // right after a deletion.
    for (const char16_t* name : {u"a.tmp", u"keep", u"b.tmp", u"c.tmp"}) ASSERT_EQ(MakeFile(e(), name), S_OK);
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    Names deleted;
    HRESULT hr = e().FindFirst(&search, &record, u"*.tmp");
    while (SUCCEEDED(hr)) {
        deleted.emplace_back(record.name);
        // The entry the search stands on is deleted before FindNext is called; the search has to
        // find its way on without it.
        EXPECT_EQ(e().DeleteFile(record.name), S_OK);
        hr = e().FindNext(search, &record);
    }
    EXPECT_EQ(hr, E_INVALIDARG);  // the last match was the last entry
    EXPECT_EQ(deleted, (Names{u"a.tmp", u"b.tmp", u"c.tmp"}));
    EXPECT_EQ(e().FindClose(search), S_OK);
    // A closed handle is recognised and refused, both when closed again and when stepped.
    EXPECT_EQ(e().FindClose(search), E_HANDLE);
    EXPECT_EQ(e().FindNext(search, &record), E_HANDLE);
    EXPECT_EQ(List(e(), u"*"), (Names{u"keep"}));
}

TEST_F(CfsTree, FindFollowsTheWildcardRules) {
    for (const char16_t* name : {u"a", u"b.txt", u"c.TXT"}) ASSERT_EQ(MakeFile(e(), name), S_OK);
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    ASSERT_EQ(e().FindFirst(&search, &record, u"*.txt"), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"b.txt");
    EXPECT_EQ(record.nameLength, 5);
    // The offset of the first character after the dot: in "b.txt" the dot is at 1, so the
    // extension starts at 2.
    EXPECT_EQ(record.extension, 2);
    EXPECT_EQ(record.flags, 0);
    ASSERT_EQ(e().FindNext(search, &record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"c.TXT");
    EXPECT_EQ(e().FindNext(search, &record), E_INVALIDARG);  // c.TXT is the last entry
    ASSERT_EQ(e().FindClose(search), S_OK);

    ASSERT_EQ(e().CreateDirectory(u"sub"), S_OK);
    ASSERT_EQ(e().CreateDirectory(u"empty"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"sub/abc"), S_OK);

    // FindNext ends in two ways: E_INVALIDARG when the last match was also the last entry, E_FAIL
    // when entries follow but none of them matches. After b.txt come c.TXT, sub, empty and d.txt,
    // so "b*" takes the second way.
    ASSERT_EQ(MakeFile(e(), u"d.txt"), S_OK);
    ASSERT_EQ(e().FindFirst(&search, &record, u"b*"), S_OK);
    EXPECT_EQ(e().FindNext(search, &record), E_FAIL);  // no later match: the handle is cleared
    EXPECT_EQ(e().FindNext(search, &record), E_FAIL);
    ASSERT_EQ(e().FindClose(search), S_OK);

    // "*.*" lists every entry, also those without a dot such as a and sub.
    EXPECT_EQ(List(e(), u"*.*"), (Names{u"a", u"b.txt", u"c.TXT", u"sub", u"empty", u"d.txt"}));
    EXPECT_EQ(List(e(), u"sub\\a?c"), (Names{u"abc"}));
    // The trailing '*' needs one more character, so abc itself is not listed.
    EXPECT_EQ(List(e(), u"/sub/abc*"), Names{});
    // An empty directory fails with the same code as a missing one or a pattern without a match,
    // and no handle is given out.
    EXPECT_EQ(e().FindFirst(&search, &record, u"empty/*"), E_INVALIDARG);
    EXPECT_EQ(search, nullptr);
    EXPECT_EQ(e().FindFirst(&search, &record, u"nowhere/*"), E_INVALIDARG);
    EXPECT_EQ(e().FindFirst(&search, &record, u"zzz*"), E_INVALIDARG);
    // A name without wildcards works as a pattern too. Entries follow sub, so the next step
    // answers E_FAIL.
    ASSERT_EQ(e().FindFirst(&search, &record, u"sub"), S_OK);
    EXPECT_EQ(record.flags, kEntryDirectory);
    EXPECT_EQ(e().FindNext(search, &record), E_FAIL);
    ASSERT_EQ(e().FindClose(search), S_OK);
    EXPECT_EQ(e().FindClose(nullptr), E_HANDLE);
}

TEST_F(CfsTree, ReadOnlyArchiveRefusesEveryChange) {
    ASSERT_EQ(e().CreateDirectory(u"d"), S_OK);
    ASSERT_EQ(MakeFile(e(), u"f"), S_OK);
    Reopen(true);
    // Taken after the read-only open and compared after the engine is destroyed, so the check
    // covers the whole life of that engine.
    const std::vector<BYTE> before = testing::FileBytes(host_.Get());
    EXPECT_EQ(e().CreateDirectory(u"new"), E_ACCESSDENIED);
    EXPECT_EQ(e().RemoveDirectory(u"d"), E_ACCESSDENIED);
    EXPECT_EQ(e().DeleteFile(u"f"), E_ACCESSDENIED);
    EXPECT_EQ(e().MoveFile(u"f", u"g"), E_ACCESSDENIED);
    EXPECT_EQ(e().SetTag(u"a", u"b"), E_ACCESSDENIED);
    EXPECT_EQ(e().RemoveTag(u"AUTHOR"), E_ACCESSDENIED);
    const BYTE id[16] = {1};
    EXPECT_EQ(e().SetId(id), E_ACCESSDENIED);
    EXPECT_EQ(e().Commit(), E_ACCESSDENIED);
    // Reading works.
    EXPECT_EQ(e().SetCurrentDirectory(u"d"), S_OK);
    // The leading separator is needed, as the current directory is now d.
    EXPECT_EQ(List(e(), u"/*"), (Names{u"d", u"f"}));
    // Destroying a writable engine commits; here it must leave the host file as it was.
    engine_.reset();
    EXPECT_EQ(testing::FileBytes(host_.Get()), before);
}

}  // namespace
}  // namespace velmora::cfs
