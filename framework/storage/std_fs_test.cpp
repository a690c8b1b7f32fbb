/*
 * Runs the host-directory storage and its enumerator on a real temporary directory, which the
 * tests build and inspect through POSIX calls and std::filesystem, so what the storage reports is
 * held against what the host contains. The fixture lays out a root and a forbidden neighbour and
 * hands out storages from CreateStdFS; tests that need SetRoot, Root or CanonicalDirectory work on
 * the class itself. The escape test crosses a table of paths with a table of entry points and then
 * looks for traces on the host. The remaining tests walk through mapping, links, host failures,
 * buffers and enumeration. The override of drive Q outlives a storage, so the fixture's teardown
 * removes it.
 */
#include "framework/storage/std_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "framework/storage/std_fs_find.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/settings.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::testing::HostExists;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// Each test gets a temporary directory holding "root" (the directory the storages are rooted at)
// and "outside" with "secret.txt" beside it, which no rooted storage may reach.
class StdFSTest : public plat::testing::TempDirTest {
protected:
    // The base goes first because mkdir makes a single level: the temporary directory has to stand
    // before root and outside are made in it. A failed ASSERT here keeps the test body from
    // running on a half-built layout.
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(mkdir(Host("root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Host("outside").c_str(), 0755), 0);
        WriteHostFile(Host("outside/secret.txt"), "secret");
    }
    // Clears the drive here and not at the end of the tests that set it, so it also goes when an
    // ASSERT leaves such a test early.
    void TearDown() override {
        plat::ClearSettingOverride("VELMORA_DRIVE_Q");
        TempDirTest::TearDown();
    }

    // A null root gives the storage without root. The check is an EXPECT because ASSERT needs a
    // function that returns void; on failure the caller gets a null pointer, since CreateStdFS
    // nulls its out argument.
    ComPtr<ICoStorage> Storage(const WCHAR* root) {
        ComPtr<ICoStorage> storage;
        EXPECT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), root), S_OK);
        return storage;
    }
    // Each call makes a separate storage, so its current directory starts at "/" whatever a test
    // did with an earlier one.
    ComPtr<ICoStorage> Rooted() { return Storage(Win("root").c_str()); }

    // The names an enumeration of `pattern` delivers through Next, in order.
    static std::vector<std::u16string> Names(ICoStorage* storage, const WCHAR* pattern) {
        // A refused or failed FindFiles also ends as an empty list, so a test that must tell
        // refusal from an empty result calls FindFiles itself.
        std::vector<std::u16string> names;
        ComPtr<ICoFileFind> find;
        if (FAILED(storage->FindFiles(find.ReleaseAndGetAddressOf(), pattern))) return names;
        // Next delivers the first entry without a Reset here, because FindFiles hands out an
        // enumerator already standing on it. The loop stops at the first failure code, which is
        // how the end of the listing is reported.
        CoFindData record;
        while (SUCCEEDED(find->Next(&record))) names.emplace_back(record.name);
        return names;
    }

    static std::u16string Current(ICoStorage* storage) {
        WCHAR buffer[MAX_PATH];
        EXPECT_EQ(storage->GetCurrentDirectory(MAX_PATH, buffer), S_OK);
        return buffer;
    }

    // Reads the host directly, past the storage under test. It lists one level, shows links under
    // their own names without following them, and returns a set because directory_iterator
    // promises no order.
    static std::set<std::string> HostListing(const std::string& dir) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
        return names;
    }
};

// --- Escapes: a rooted storage never reaches outside its root ----------------------------------

// Every entry point of the storage, given a path that names outside/secret.txt one way or
// another. Probes (Exists, IsDirectory) report S_FALSE for 0 and S_OK for 1.
struct EntryPoint {
    // Shown in failure messages, but the escape test also compares it with "GetFullPathName" to
    // choose an expectation, so renaming that entry changes what is checked.
    const char* name;
    // Marks calls that answer a BOOL: they cannot say why they refuse, so the expected result is
    // S_FALSE for denied and contained paths alike.
    bool probe;
    std::function<HRESULT(ICoStorage*, const std::u16string&)> run;
};

// S_FALSE is a success code, so FAILED() does not notice a 0 answer; compare with S_FALSE itself.
HRESULT Probe(BOOL answer) { return answer ? S_OK : S_FALSE; }

// The entries that need a directory append "\.." to the path, because the cases name a file.
// "link/secret.txt\.." normalises to "/link", whose last component is the link out of the root, so
// the refusal then rests on following that last component. The table is built once and the
// reference stays valid for the whole run.
const std::vector<EntryPoint>& EntryPoints() {
    static const std::vector<EntryPoint> points = {
        {"OpenFile to read", false,
         [](ICoStorage* s, const std::u16string& p) {
             ComPtr<ICoFile> file;
             return s->OpenFile(file.ReleaseAndGetAddressOf(), p.c_str(), GENERIC_READ, OPEN_EXISTING);
         }},
        {"OpenFile to create", false,
         [](ICoStorage* s, const std::u16string& p) {
             // CREATE_ALWAYS would empty an existing target or create a missing one, so a path
             // that slipped through would show in the host checks after the loop.
             ComPtr<ICoFile> file;
             return s->OpenFile(file.ReleaseAndGetAddressOf(), p.c_str(), kReadWrite, CREATE_ALWAYS);
         }},
        {"CreateDirectory", false, [](ICoStorage* s, const std::u16string& p) { return s->CreateDirectory(p.c_str()); }},
        {"DeleteFile", false, [](ICoStorage* s, const std::u16string& p) { return s->DeleteFile(p.c_str()); }},
        {"FindFiles", false,
         [](ICoStorage* s, const std::u16string& p) {
             ComPtr<ICoFileFind> find;
             return s->FindFiles(find.ReleaseAndGetAddressOf(), p.c_str());
         }},
        {"MoveFile from", false,
         [](ICoStorage* s, const std::u16string& p) { return s->MoveFile(p.c_str(), u"stolen.txt"); }},
        {"MoveFile onto", false,
         [](ICoStorage* s, const std::u16string& p) { return s->MoveFile(u"inside.txt", p.c_str()); }},
        {"SetCurrentDirectory", false,
         [](ICoStorage* s, const std::u16string& p) { return s->SetCurrentDirectory((p + u"\\..").c_str()); }},
        {"Exists", true, [](ICoStorage* s, const std::u16string& p) { return Probe(s->Exists(p.c_str())); }},
        {"IsDirectory", true,
         [](ICoStorage* s, const std::u16string& p) { return Probe(s->IsDirectory((p + u"\\..").c_str())); }},
        // As the file system asks it: the whole path with the storage's mount prefix.
        {"GetFullPathName", false,
         [](ICoStorage* s, const std::u16string& p) {
             // The text up to the first ':' is kept as a prefix, so the added "root:" makes the
             // whole case path the part that is normalised. "root:Q:\outside\secret.txt" therefore
             // still has a ':' in a component and is refused, whereas a bare "Q:\..." would pass
             // its "Q:" off as the prefix.
             WCHAR buffer[MAX_PATH];
             WCHAR* part = nullptr;
             const HRESULT hr = s->GetFullPathName((u"root:" + p).c_str(), MAX_PATH, buffer, &part);
             const std::u16string text(buffer);
             // Both branches read the buffer, which is terminated on failure too. rfind with
             // position 0 is a prefix test: a successful result has to begin with "root:/" and
             // hold no "..".
             if (FAILED(hr)) {
                 EXPECT_TRUE(text.empty() && part == buffer) << "a refused path leaves an empty buffer";
             } else if (text.rfind(u"root:/", 0) != 0 || text.find(u"..") != std::u16string::npos) {
                 ADD_FAILURE() << "the full path left the storage's namespace";
             }
             return hr;
         }},
    };
    return points;
}

// Tries every path at every entry point, then compares the host directories with their expected
// contents, because a correct error code alone does not prove that nothing was touched.
TEST_F(StdFSTest, EscapesAreRefusedAtEveryEntryPoint) {
    // Gives the link cases a way out that is invisible in the text of the path: "link/secret.txt"
    // has no ".." and no ':', so the look at the host's links has to catch it.
    ASSERT_EQ(symlink(Host("outside").c_str(), Host("root/link").c_str()), 0);
    // With sub present, the host itself would resolve root/sub/../../outside/secret.txt to the
    // secret, so those cases would succeed if the path were passed on as written.
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    // Maps Q: to the directory that holds outside, so "Q:\outside\secret.txt" names an existing
    // file and its refusal cannot be mistaken for a missing drive.
    plat::SetSettingOverride("VELMORA_DRIVE_Q", dir_);
    // kDenied: refused with E_ACCESSDENIED before the host is asked. kContained: an absolute path
    // is taken from the root, so it names a place inside (missing here) and fails there.
    enum Kind { kDenied, kContained };
    struct Case {
        const char* name;
        std::u16string path;
        Kind kind;
    };
    // Worked through for the mixed case: "." is dropped, "sub" is pushed, "." is dropped, the
    // first ".." pops "sub", and the second finds nothing to pop, which is the refusal. In the
    // case with other capitals, LINK has to be found as link without regard to case, or the check
    // would miss what the host call then opens.
    const std::vector<Case> cases = {
        {"parent of the root", u"..\\outside\\secret.txt", kDenied},
        {"two levels up", u"..\\..\\x", kDenied},
        {"up through a subdirectory", u"sub/../../outside/secret.txt", kDenied},
        {"up through a subdirectory, short", u"sub/../../x", kDenied},
        {"mixed separators and dots", u".\\sub\\./..\\..//outside/secret.txt", kDenied},
        {"drive path", u"Q:\\outside\\secret.txt", kDenied},
        {"drive inside a path", u"sub\\Q:\\outside\\secret.txt", kDenied},
        {"link out of the root", u"link/secret.txt", kDenied},
        {"link out of the root, other case", u"LINK\\SECRET.TXT", kDenied},
        {"absolute host path", W(Host("outside/secret.txt")), kContained},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case so that "MoveFile onto" has an existing source; without it
        // that call could fail for the wrong reason.
        WriteHostFile(Host("root/inside.txt"), "inside");
        // A new storage per case keeps one case's current directory out of the next.
        ComPtr<ICoStorage> storage = Rooted();
        ASSERT_TRUE(storage);
        for (const EntryPoint& point : EntryPoints()) {
            const HRESULT hr = point.run(storage.Get(), c.path);
            // Tested before the kind of case, since a probe's answer is the same for both kinds.
            if (point.probe) {
                EXPECT_EQ(hr, S_FALSE) << point.name;
            } else if (c.kind == kDenied) {
                EXPECT_EQ(hr, E_ACCESSDENIED) << point.name;
            } else if (std::string(point.name) == "GetFullPathName") {
                // The full path is worked out from text and needs no existing file, so an absolute
                // host path simply becomes a name below the storage's top and succeeds. The other
                // calls have to find that place on the host and fail.
                EXPECT_EQ(hr, S_OK) << point.name;
            } else {
                EXPECT_TRUE(FAILED(hr)) << point.name;
            }
        }
        // From here on the checks are for side effects. SetCurrentDirectory was among the calls,
        // and a refused one must leave the directory at "/".
        EXPECT_EQ(Current(storage.Get()), u"/");
        EXPECT_EQ(ReadHostFile(Host("outside/secret.txt")), "secret");
        EXPECT_EQ(HostListing(Host("outside")), std::set<std::string>{"secret.txt"});
        // Catches creations beside the root: "sub/../../x" would, if followed, leave an "x" in
        // this directory.
        EXPECT_EQ(HostListing(dir_), (std::set<std::string>{"outside", "root"}));
        // No "stolen.txt" and a remaining "inside.txt" show that neither direction of MoveFile
        // took effect.
        EXPECT_EQ(HostListing(Host("root")), (std::set<std::string>{"inside.txt", "link", "sub"}));
    }
}

TEST_F(StdFSTest, TheCurrentDirectoryCannotLeaveTheRoot) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ComPtr<ICoStorage> storage = Rooted();
    EXPECT_EQ(storage->SetCurrentDirectory(u".."), E_ACCESSDENIED);
    ASSERT_EQ(storage->SetCurrentDirectory(u"sub"), S_OK);
    // Relative paths are normalised together with the current directory: from "/sub" the first
    // ".." pops "sub" and the second would climb above the top. One ".." alone is allowed, as the
    // end of the test shows.
    EXPECT_EQ(storage->SetCurrentDirectory(u"..\\.."), E_ACCESSDENIED);
    // A refused change leaves the earlier directory in force, so the next relative paths still
    // start at "/sub".
    EXPECT_EQ(Current(storage.Get()), u"/sub");
    EXPECT_EQ(storage->OpenFile(ComPtr<ICoFile>().ReleaseAndGetAddressOf(), u"..\\..\\outside\\secret.txt",
                                GENERIC_READ, OPEN_EXISTING),
              E_ACCESSDENIED);
    EXPECT_EQ(storage->RemoveDirectory(u"..\\..\\outside"), E_ACCESSDENIED);
    ASSERT_EQ(storage->SetCurrentDirectory(u".."), S_OK);
    EXPECT_EQ(Current(storage.Get()), u"/");
}

// Dots that stay inside are fine, and so are links that lead to another place inside the root.
TEST_F(StdFSTest, PathsAndLinksThatStayInsideWork) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    WriteHostFile(Host("root/sub/a.txt"), "a");
    ASSERT_EQ(symlink(Host("root/sub").c_str(), Host("root/inner").c_str()), 0);
    // This target is relative and the host resolves it against the link's own directory, while
    // "inner" holds an absolute host path. The fence has to accept both forms when they end inside
    // the root.
    ASSERT_EQ(symlink("sub/a.txt", Host("root/relative").c_str()), 0);
    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFile> file;
    EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"sub\\..\\sub\\.\\a.txt", GENERIC_READ, 0), S_OK);
    EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"inner/a.txt", GENERIC_READ, 0), S_OK);
    EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"relative", GENERIC_READ, 0), S_OK);
    EXPECT_EQ(storage->SetCurrentDirectory(u"inner"), S_OK);
    // The current directory keeps the name that was asked for, not the link's target:
    // normalisation works on the text, so "/inner" does not become "/sub".
    EXPECT_EQ(Current(storage.Get()), u"/inner");
}

// A link that leads nowhere cannot be created through (the host would create its target,
// wherever that is), but a link itself can be deleted or moved: that touches nothing outside.
TEST_F(StdFSTest, LinksThemselvesCanBeDeletedButNotFollowedOut) {
    // The target does not exist, but its directory does, so a create through this link would
    // succeed on the host and put new.txt outside the root.
    ASSERT_EQ(symlink(Host("outside/new.txt").c_str(), Host("root/dangling").c_str()), 0);
    ASSERT_EQ(symlink(Host("outside").c_str(), Host("root/link").c_str()), 0);
    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFile> file;
    EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"dangling", kReadWrite, CREATE_ALWAYS), E_ACCESSDENIED);
    EXPECT_FALSE(HostExists(Host("outside/new.txt")));
    EXPECT_TRUE(storage->Exists(u"link")) << "the link itself is an entry of the root";
    // IsDirectory has to follow the link to answer, and following it leaves the root, so the
    // answer is FALSE although the target is a directory.
    EXPECT_FALSE(storage->IsDirectory(u"link"));
    // Moving and deleting act on the link as an entry, so its last component is not followed and
    // the fence lets them through. The listing of outside at the end shows that the target kept
    // its file.
    EXPECT_EQ(storage->MoveFile(u"link", u"renamed"), S_OK);
    EXPECT_EQ(storage->DeleteFile(u"renamed"), S_OK);
    EXPECT_EQ(storage->DeleteFile(u"dangling"), S_OK);
    EXPECT_EQ(HostListing(Host("root")), std::set<std::string>{});
    EXPECT_EQ(HostListing(Host("outside")), std::set<std::string>{"secret.txt"});
}

// Covers a directory link and a file link that lead out, and one link that stays inside: the fence
// judges where a link leads, not that it is a link.
TEST_F(StdFSTest, EnumerationLeavesOutLinksThatLeadOut) {
    WriteHostFile(Host("root/a.txt"), "a");
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(Host("outside").c_str(), Host("root/link").c_str()), 0);
    ASSERT_EQ(symlink(Host("outside/secret.txt").c_str(), Host("root/secret").c_str()), 0);
    ASSERT_EQ(symlink(Host("root/a.txt").c_str(), Host("root/alias").c_str()), 0);
    ComPtr<ICoStorage> storage = Rooted();
    // "*.*" also matches names without a dot, such as "alias" and "sub". The vectors are compared
    // in order, so the sorted delivery is checked as well.
    EXPECT_EQ(Names(storage.Get(), u"*.*"), (std::vector<std::u16string>{u"a.txt", u"alias", u"sub"}));
    // The host storage without root shows the host as it is.
    ComPtr<ICoStorage> host = Storage(nullptr);
    EXPECT_EQ(Names(host.Get(), (Win("root") + u"\\*").c_str()),
              (std::vector<std::u16string>{u"a.txt", u"alias", u"link", u"secret", u"sub"}));
}

// --- Path mapping, the current directory and the root -----------------------------------------

TEST_F(StdFSTest, RelativePathsFollowTheCurrentDirectory) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    WriteHostFile(Host("root/a.txt"), "top");
    WriteHostFile(Host("root/sub/a.txt"), "sub");
    ComPtr<ICoStorage> storage = Rooted();
    // The trailing separator is dropped in mapping, so the directory is kept as "/sub" and later
    // joins do not double it.
    ASSERT_EQ(storage->SetCurrentDirectory(u"sub\\"), S_OK);
    EXPECT_EQ(Current(storage.Get()), u"/sub");
    // Returns the content, which tells the two files named a.txt apart. "(none)" keeps a failed
    // open distinct from an empty file, and reading at most 7 of the 8 zeroed bytes leaves the
    // text terminated.
    auto read = [&](const WCHAR* path) {
        ComPtr<ICoFile> file;
        if (FAILED(storage->OpenFile(file.ReleaseAndGetAddressOf(), path, 0, 0))) return std::string("(none)");
        char text[8] = {};
        file->ReadBytes(text, sizeof text - 1);
        return std::string(text);
    };
    EXPECT_EQ(read(u"a.txt"), "sub");
    EXPECT_EQ(read(u"/a.txt"), "top");
    EXPECT_EQ(read(u"\\a.txt"), "top");
    EXPECT_EQ(read(u"A.TXT"), "sub") << "names are found without regard to case";
    // A missing directory and a plain file are both refused with E_FAIL, and the current directory
    // stays where it was.
    EXPECT_EQ(storage->SetCurrentDirectory(u"missing"), E_FAIL);
    EXPECT_EQ(storage->SetCurrentDirectory(u"a.txt"), E_FAIL);
    EXPECT_EQ(Current(storage.Get()), u"/sub");
    ASSERT_EQ(storage->SetCurrentDirectory(u"/"), S_OK);
    EXPECT_EQ(read(u"a.txt"), "top");
}

// Pins the answers of both probes for the same path, including pairs that look odd side by side,
// so a change to one probe cannot silently alter them.
TEST_F(StdFSTest, DirectoryProbes) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Host("root/empty").c_str(), 0755), 0);
    WriteHostFile(Host("root/a.txt"), "a");
    ComPtr<ICoStorage> storage = Rooted();
    struct Case {
        const WCHAR* path;
        BOOL isDirectory, exists;
    };
    // A lone separator answers FALSE to both probes, while "" and "sub/.." name the top as a
    // directory yet do not exist for Exists. "*.txt" exists because a.txt matches the pattern.
    // Code that wants to ask about the top has to use IsDirectory with the empty path.
    const Case cases[] = {
        {u"/", FALSE, FALSE},      {u"\\", FALSE, FALSE},      {u"", TRUE, FALSE},
        {u"sub", TRUE, TRUE},      {u"sub\\", TRUE, TRUE},     {u"SUB/", TRUE, TRUE},
        {u"empty", TRUE, TRUE},    {u"a.txt", FALSE, TRUE},    {u"missing", FALSE, FALSE},
        {u"*.txt", FALSE, TRUE},   {u"sub/..", TRUE, FALSE},
    };
    for (const Case& c : cases) {
        // BOOL is an integer and is compared exactly, so a true answer has to be 1 and not just
        // nonzero.
        EXPECT_EQ(storage->IsDirectory(c.path), c.isDirectory) << std::string(plat::ToUtf8(c.path));
        EXPECT_EQ(storage->Exists(c.path), c.exists) << std::string(plat::ToUtf8(c.path));
    }
    EXPECT_FALSE(storage->IsDirectory(nullptr));
    EXPECT_FALSE(storage->Exists(nullptr));
    // Without a current directory the empty path names nothing.
    EXPECT_FALSE(Storage(nullptr)->IsDirectory(u""));
}

TEST_F(StdFSTest, SetRoot) {
    WriteHostFile(Host("root/a.txt"), "a");
    // SetRoot, Root and IsRooted are not part of ICoStorage, hence the class pointer. Attach takes
    // over the reference CreateObject gave, so raw stays valid as long as storage holds the object
    // and must not be released separately.
    CCoStdFS* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<ICoStorage> storage;
    storage.Attach(raw);
    EXPECT_FALSE(raw->IsRooted());
    ASSERT_EQ(raw->SetRoot((Win("root") + u"\\").c_str()), S_OK);
    EXPECT_EQ(raw->Root(), W(Host("root"))) << "native, without the trailing separator";
    EXPECT_EQ(raw->SetRoot(Win("missing").c_str()), E_FAIL);
    EXPECT_EQ(raw->SetRoot(Win("root\\a.txt").c_str()), E_FAIL);
    EXPECT_EQ(raw->Root(), W(Host("root"))) << "a failed SetRoot keeps the root";
    EXPECT_TRUE(storage->Exists(u"a.txt"));
    EXPECT_EQ(raw->SetRoot(nullptr), E_POINTER);

    // A drive's root is taken as the drive, without looking at it.
    plat::SetSettingOverride("VELMORA_DRIVE_Q", Host("no-such-drive"));
    // Succeeds although the directory behind Q: does not exist; a path to a missing ordinary
    // directory failed above.
    ASSERT_EQ(raw->SetRoot(u"Q:\\"), S_OK);
    EXPECT_EQ(raw->Root(), u"Q:");
    // The root is kept as the text "Q:" and resolved at each call. The same storage therefore
    // finds nothing now and finds a.txt as soon as the drive is pointed elsewhere, without another
    // SetRoot.
    EXPECT_FALSE(storage->Exists(u"a.txt"));
    plat::SetSettingOverride("VELMORA_DRIVE_Q", Host("root"));
    EXPECT_TRUE(storage->Exists(u"a.txt"));
    EXPECT_EQ(storage->OpenFile(ComPtr<ICoFile>().ReleaseAndGetAddressOf(), u"..\\a.txt", 0, 0), E_ACCESSDENIED);

    // The host's "/" as root: nothing lies outside it, and host paths reach their files.
    ASSERT_EQ(raw->SetRoot(u"/"), S_OK);
    // With "/" as root the root text is empty, just as without a root, so IsRooted is what tells
    // the two apart.
    EXPECT_TRUE(raw->IsRooted());
    EXPECT_EQ(raw->Root(), u"");
    EXPECT_TRUE(storage->Exists(W(Host("root/a.txt")).c_str()));

    // Starts as a borrowed, non-null pointer so that the null written on failure can be seen.
    // CreateStdFS overwrites it without releasing, and storage keeps its own reference.
    ICoStorage* out = storage.Get();
    EXPECT_EQ(CreateStdFS(&out, Win("missing").c_str()), E_FAIL);
    EXPECT_EQ(out, nullptr);
}

// The counterpart of the escape test: drives, ".." and absolute host paths, all refused or
// contained by a rooted storage, reach their files here.
TEST_F(StdFSTest, WithoutRootHostPathsPassUnchanged) {
    WriteHostFile(Host("a.txt"), "a");
    plat::SetSettingOverride("VELMORA_DRIVE_Q", dir_);
    ComPtr<ICoStorage> com = Storage(nullptr);
    EXPECT_EQ(Current(com.Get()), u"");
    ComPtr<ICoFile> file;
    EXPECT_EQ(com->OpenFile(file.ReleaseAndGetAddressOf(), W(Host("a.txt")).c_str(), 0, 0), S_OK);
    EXPECT_EQ(com->OpenFile(file.ReleaseAndGetAddressOf(), u"Q:\\A.TXT", 0, 0), S_OK);
    EXPECT_EQ(com->OpenFile(file.ReleaseAndGetAddressOf(), u"Q:\\root\\..\\outside\\secret.txt", 0, 0), S_OK)
        << "the host storage is the whole host by design";
    // Without a root the current directory is a host path, and "secret.txt" is joined behind it
    // with a separator.
    ASSERT_EQ(com->SetCurrentDirectory(Win("outside").c_str()), S_OK);
    EXPECT_EQ(com->OpenFile(file.ReleaseAndGetAddressOf(), u"secret.txt", 0, 0), S_OK);
}

// --- Host operations -----------------------------------------------------------------------------

TEST_F(StdFSTest, HostFailuresAreEFail) {
    // Gathers failures with quite different host causes, such as missing names, sharing conflicts
    // and full directories, and expects the single code E_FAIL for each.
    ASSERT_EQ(mkdir(Host("root/full").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Host("root/dir").c_str(), 0755), 0);
    WriteHostFile(Host("root/full/x"), "x");
    WriteHostFile(Host("root/open.txt"), "open");
    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFile> open;
    // This reader stays open until the test ends. The cases that write, delete or move open.txt
    // depend on it: they fail because the file is in use.
    ASSERT_EQ(storage->OpenFile(open.ReleaseAndGetAddressOf(), u"open.txt", GENERIC_READ, OPEN_EXISTING), S_OK);
    ComPtr<ICoFile> file;
    struct Case {
        const char* name;
        std::function<HRESULT()> run;
    };
    const std::vector<Case> cases = {
        {"open of a missing file", [&] { return storage->OpenFile(file.ReleaseAndGetAddressOf(), u"none", 0, 0); }},
        {"open in a missing directory",
         [&] { return storage->OpenFile(file.ReleaseAndGetAddressOf(), u"nodir/x", kReadWrite, CREATE_ALWAYS); }},
        {"open of a directory", [&] { return storage->OpenFile(file.ReleaseAndGetAddressOf(), u"dir", 0, 0); }},
        {"writer beside a reader",
         [&] { return storage->OpenFile(file.ReleaseAndGetAddressOf(), u"open.txt", kReadWrite, OPEN_EXISTING); }},
        {"create-new of an existing file",
         [&] { return storage->OpenFile(file.ReleaseAndGetAddressOf(), u"open.txt", GENERIC_READ, CREATE_NEW); }},
        {"delete of a missing file", [&] { return storage->DeleteFile(u"none"); }},
        {"delete of an open file", [&] { return storage->DeleteFile(u"open.txt"); }},
        {"delete of a directory", [&] { return storage->DeleteFile(u"dir"); }},
        {"removal of a full directory", [&] { return storage->RemoveDirectory(u"full"); }},
        {"removal of a missing directory", [&] { return storage->RemoveDirectory(u"none"); }},
        {"directory in a missing directory", [&] { return storage->CreateDirectory(u"nodir/new"); }},
        {"move of a missing file", [&] { return storage->MoveFile(u"none", u"other"); }},
        {"move of an open file", [&] { return storage->MoveFile(u"open.txt", u"other"); }},
        {"move onto a directory", [&] { return storage->MoveFile(u"full/x", u"dir"); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), E_FAIL) << c.name;
    // Each failed open leaves the out pointer null; a file left here would mean a call reported
    // failure and still handed out an object.
    EXPECT_FALSE(file);
    EXPECT_EQ(storage->DeleteFile(nullptr), E_POINTER);
    // The failed calls must have changed nothing: no "other" from a move, no "nodir", and both
    // files with their old content.
    EXPECT_EQ(HostListing(Host("root")), (std::set<std::string>{"dir", "full", "open.txt"}));
    EXPECT_EQ(ReadHostFile(Host("root/open.txt")), "open");
    EXPECT_EQ(ReadHostFile(Host("root/full/x")), "x");
}

TEST_F(StdFSTest, OpenDefaultsToReadingAnExistingFile) {
    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFile> file;
    // Access 0 and disposition 0 mean reading a file that exists, so a missing name fails and is
    // not created.
    EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"new.txt", 0, 0), E_FAIL);
    EXPECT_FALSE(HostExists(Host("root/new.txt")));
    ASSERT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"New.Txt", kReadWrite, CREATE_NEW), S_OK);
    EXPECT_EQ(file->WriteBytes("abc", 3), 3u);
    // Dropping the only reference closes the host handle, so the file is listed and opened again
    // with no writer left on it.
    file = nullptr;
    EXPECT_EQ(HostListing(Host("root")), std::set<std::string>{"New.Txt"}) << "new names are created as given";
    ASSERT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"new.txt", 0, 0), S_OK);
    EXPECT_EQ(file->GetLength(), 3u);
    EXPECT_EQ(file->Write("x", 1, nullptr), E_FAIL) << "access 0 means reading";
    EXPECT_EQ(storage->OpenFile(nullptr, u"new.txt", 0, 0), E_POINTER);
}

TEST_F(StdFSTest, CreateDirectoryAcceptsExistingNames) {
    ASSERT_EQ(mkdir(Host("root/dir").c_str(), 0755), 0);
    WriteHostFile(Host("root/file"), "f");
    ComPtr<ICoStorage> storage = Rooted();
    EXPECT_EQ(storage->CreateDirectory(u"dir"), S_OK);
    EXPECT_EQ(storage->CreateDirectory(u"file"), S_OK) << "kept: a file of that name counts as existing";
    // A directory path loses one trailing separator before it is used, in either spelling: "new\"
    // creates "new" and "new/" removes it.
    EXPECT_EQ(storage->CreateDirectory(u"new\\"), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(Host("root/new")));
    EXPECT_EQ(storage->RemoveDirectory(u"new/"), S_OK);
    EXPECT_FALSE(HostExists(Host("root/new")));
}

// Follows one file's content through three moves: onto an existing file, into a subdirectory, and
// along with its directory. The final listing shows that no source name was left behind.
TEST_F(StdFSTest, MoveReplacesAnExistingFile) {
    WriteHostFile(Host("root/a.txt"), "a");
    WriteHostFile(Host("root/b.txt"), "b");
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ComPtr<ICoStorage> storage = Rooted();
    ASSERT_EQ(storage->MoveFile(u"a.txt", u"b.txt"), S_OK);
    EXPECT_EQ(ReadHostFile(Host("root/b.txt")), "a");
    ASSERT_EQ(storage->MoveFile(u"b.txt", u"sub\\c.txt"), S_OK);
    ASSERT_EQ(storage->MoveFile(u"sub", u"moved"), S_OK);
    EXPECT_EQ(ReadHostFile(Host("root/moved/c.txt")), "a");
    EXPECT_EQ(HostListing(Host("root")), std::set<std::string>{"moved"});
}

// --- Paths handed out ----------------------------------------------------------------------------

TEST_F(StdFSTest, FullPathNames) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ComPtr<ICoStorage> rooted = Rooted();
    ComPtr<ICoStorage> com = Storage(nullptr);
    struct Case {
        ICoStorage* storage;
        const WCHAR* path;
        HRESULT result;
        const WCHAR* full;
        // Index just after the last separator that has text behind it. "data:/x.txt" has its
        // separator at 5, giving 6; in "/dir/" nothing follows the last one, so the first counts
        // and gives 1. It is 0 when there is no such separator and also when the path is refused,
        // where the caller's pointer is set to the start of the buffer.
        size_t filePart;
    };
    const Case cases[] = {
        {rooted.Get(), u"data:x.txt", S_OK, u"data:/x.txt", 6},
        {rooted.Get(), u"a.txt", S_OK, u"/a.txt", 1},
        {rooted.Get(), u"sub\\..\\a\\.\\b.txt", S_OK, u"/a/b.txt", 3},
        {rooted.Get(), u"\\dir\\", S_OK, u"/dir/", 1},
        {rooted.Get(), u"root:", S_OK, u"root:/", 0},
        {rooted.Get(), u"x:..\\y", E_ACCESSDENIED, u"", 0},
        {rooted.Get(), u"x:sub\\C:\\y", E_ACCESSDENIED, u"", 0},
        // Without root the text is joined as it is, without a current directory at first.
        {com.Get(), u"a\\b.txt", S_OK, u"a\\b.txt", 2},
        {com.Get(), u"data:x", S_OK, u"data:x", 0},
        {com.Get(), u"..\\x", S_OK, u"..\\x", 3},
        {com.Get(), u"C:\\games\\a.vmo", S_OK, u"C:\\games\\a.vmo", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::ToUtf8(c.path));
        WCHAR buffer[MAX_PATH];
        WCHAR* part = nullptr;
        EXPECT_EQ(c.storage->GetFullPathName(c.path, MAX_PATH, buffer, &part), c.result);
        EXPECT_EQ(std::u16string(buffer), c.full);
        EXPECT_EQ(part, buffer + c.filePart);
    }
    ASSERT_EQ(rooted->SetCurrentDirectory(u"sub"), S_OK);
    ASSERT_EQ(com->SetCurrentDirectory(Win("root").c_str()), S_OK);
    WCHAR buffer[MAX_PATH];
    ASSERT_EQ(rooted->GetFullPathName(u"c.txt", MAX_PATH, buffer, nullptr), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"/sub/c.txt");
    ASSERT_EQ(rooted->GetFullPathName(u"..\\c.txt", MAX_PATH, buffer, nullptr), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"/c.txt");
    ASSERT_EQ(com->GetFullPathName(u"c.txt", MAX_PATH, buffer, nullptr), S_OK);
    // The join uses '/' even behind a path written with '\', and a storage without root does not
    // tidy the mixture up.
    EXPECT_EQ(std::u16string(buffer), Win("root") + u"/c.txt");
}

// Buffers are always terminated: text that does not fit gives E_OUTOFMEMORY and an empty buffer,
// never a cut, unterminated string.
TEST_F(StdFSTest, PathBuffersAreAlwaysTerminated) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    ComPtr<ICoStorage> storage = Rooted();
    ASSERT_EQ(storage->SetCurrentDirectory(u"sub"), S_OK);  // "/sub": 4 characters
    struct Case {
        DWORD chars;
        HRESULT result;
        const WCHAR* text;
    };
    // "/sub" needs 5 units with its terminator, so 5 is the exact fit, 4 is one short and 8 leaves
    // a tail to be cleared.
    for (const Case& c : {Case{5, S_OK, u"/sub"}, Case{8, S_OK, u"/sub"}, Case{4, E_OUTOFMEMORY, u""},
                          Case{1, E_OUTOFMEMORY, u""}}) {
        // Larger than the biggest size passed below, 8 + 2 = 10, so a write past the stated end
        // lands in the '#' filling and can be seen.
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(storage->GetCurrentDirectory(c.chars, buffer), c.result) << c.chars;
        EXPECT_EQ(std::u16string(buffer), c.text) << c.chars;
        std::u16string expected(c.text);
        expected.resize(c.chars, 0);
        EXPECT_EQ(std::u16string(buffer, c.chars), expected) << "the rest of the buffer is cleared";
        EXPECT_EQ(buffer[c.chars], u'#') << "nothing written past the buffer";

        WCHAR* part = nullptr;
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // "/sub/x" is two characters longer than "/sub", so adding 2 keeps the same border: 7
        // units fit exactly and 6 are one short. That is why one expected result serves both
        // calls.
        EXPECT_EQ(storage->GetFullPathName(u"x", c.chars + 2, buffer, &part), c.result) << "/sub/x";
        EXPECT_EQ(std::u16string(buffer), c.result == S_OK ? u"/sub/x" : u"");
        EXPECT_EQ(part, c.result == S_OK ? buffer + 5 : buffer);
        EXPECT_EQ(buffer[c.chars + 2], u'#');
    }
    EXPECT_EQ(storage->GetCurrentDirectory(0, nullptr), E_POINTER);
    WCHAR one = u'#';
    // With a size of 0 there is no room even for a terminator, so the one unit behind the pointer
    // must stay untouched. The null buffer above is reported as E_POINTER although its size is 0
    // too.
    EXPECT_EQ(storage->GetCurrentDirectory(0, &one), E_OUTOFMEMORY);
    EXPECT_EQ(one, u'#');
}

TEST_F(StdFSTest, CanonicalDirectoriesShowWhereStoragesOverlap) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    WriteHostFile(Host("root/a.txt"), "a");
    ASSERT_EQ(symlink(Host("root/sub").c_str(), Host("root/inner").c_str()), 0);
    ComPtr<ICoStorage> rooted = Rooted();
    ComPtr<ICoStorage> com = Storage(nullptr);
    // FromStorage adds no reference, so both class pointers are usable only while rooted and com
    // hold their storages.
    CCoStdFS* inner = CCoStdFS::FromStorage(rooted.Get());
    CCoStdFS* host = CCoStdFS::FromStorage(com.Get());
    ASSERT_TRUE(inner != nullptr && host != nullptr);
    // The temporary directory may itself lie behind a link, so the expected path is resolved as
    // well before it is compared.
    const std::string real = std::filesystem::canonical(Host("root")).string();
    std::string out;
    ASSERT_EQ(inner->CanonicalDirectory(u"", &out), S_OK);
    EXPECT_EQ(out, real);
    ASSERT_EQ(inner->CanonicalDirectory(u"inner\\", &out), S_OK);
    EXPECT_EQ(out, real + "/sub");
    EXPECT_EQ(inner->CanonicalDirectory(u"a.txt", &out), E_FAIL);
    EXPECT_EQ(inner->CanonicalDirectory(u"..", &out), E_ACCESSDENIED);
    // Holds the canonical temporary directory, the parent of the root, and not the fixture's
    // directory "outside".
    std::string outside;
    ASSERT_EQ(host->CanonicalDirectory(Win().c_str(), &outside), S_OK);
    EXPECT_TRUE(HostPathInside(real, outside)) << "the root lies inside the temporary directory";
    EXPECT_FALSE(HostPathInside(outside, real));

    struct Case {
        const char* path;
        const char* directory;
        bool inside;
    };
    // Containment goes by whole components: "/ab" begins with the text "/a" but does not lie in
    // it. A directory contains itself, "/" contains every absolute path here, and an empty
    // directory contains nothing.
    for (const Case& c : {Case{"/a/b", "/a", true}, Case{"/a", "/a", true}, Case{"/a/", "/a", true},
                          Case{"/ab", "/a", false}, Case{"/x/y", "/", true}, Case{"/a", "/a/b", false},
                          Case{"/a", "", false}}) {
        EXPECT_EQ(HostPathInside(c.path, c.directory), c.inside) << c.path << " in " << c.directory;
    }
}

// --- Enumeration ---------------------------------------------------------------------------------

TEST_F(StdFSTest, EnumeratorSteps) {
    for (const char* name : {"A", "B", "C"}) WriteHostFile(Host(std::string("root/") + name), name);
    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFileFind> find;
    ASSERT_EQ(storage->FindFiles(find.ReleaseAndGetAddressOf(), u"*.*"), S_OK);
    CoFindData record;
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"A") << "Reset makes the first entry current";
    // Skip counts from the current entry, even when Next has not delivered it yet. After the Reset
    // inside FindFiles, A is current; Skip(1) moves to B, and Next then moves on to C without
    // returning B.
    ASSERT_EQ(find->Skip(1), S_OK);
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"B");
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"C");
    EXPECT_EQ(find->Next(&record), E_FAIL);
    // Running off the end puts the last delivered entry back, so GetCurrent still answers after
    // Next has failed.
    EXPECT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"C") << "the last entry stays current";
    ASSERT_EQ(find->Reset(), S_OK);
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"A");
    // Next has just taken A, so two steps end on C, the last name, and one more has nowhere to go.
    EXPECT_EQ(find->Skip(2), S_OK);
    EXPECT_EQ(find->Skip(1), E_FAIL);
    EXPECT_EQ(find->Next(nullptr), E_POINTER);
}

// Only "." and ".." are passed over, by every step: names that merely begin with dots are entries.
TEST_F(StdFSTest, EnumerationPassesOverExactlyTheDotEntries) {
    ASSERT_EQ(mkdir(Host("root/sub").c_str(), 0755), 0);
    for (const char* name : {"..data", ".x", "a.b.c"}) WriteHostFile(Host(std::string("root/sub/") + name), "");
    ComPtr<ICoStorage> storage = Rooted();
    EXPECT_EQ(Names(storage.Get(), u"sub\\*"), (std::vector<std::u16string>{u"..data", u".x", u"a.b.c"}));
    ComPtr<ICoFileFind> find;
    ASSERT_EQ(storage->FindFiles(find.ReleaseAndGetAddressOf(), u"sub/*.*"), S_OK);
    // From the first name, two steps reach the last: no dot entry lies between or after.
    EXPECT_EQ(find->Skip(2), S_OK);
    CoFindData record;
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(std::u16string(record.name), u"a.b.c");
    EXPECT_EQ(find->Skip(1), E_FAIL);
    ASSERT_EQ(mkdir(Host("root/empty").c_str(), 0755), 0);
    // A borrowed pointer without a reference of its own, non-null so that the null stored on
    // failure is visible; find still owns the enumerator.
    ICoFileFind* none = find.Get();
    EXPECT_EQ(storage->FindFiles(&none, u"empty\\*.*"), E_FAIL) << "an empty directory has no entries";
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(storage->FindFiles(&none, u"missing\\*.*"), E_FAIL);
}

TEST_F(StdFSTest, RecordsDescribeTheEntries) {
    ASSERT_EQ(mkdir(Host("root/dir.d").c_str(), 0755), 0);
    WriteHostFile(Host("root/data.bin"), "12345");
    WriteHostFile(Host("root/huge"), "");
    // 0x100000007 is 4 GiB plus 7 bytes, so the record must split it into a high half of 1 and a
    // low half of 7. A size that fits in 32 bits would not exercise the high half.
    ASSERT_EQ(truncate(Host("root/huge").c_str(), 0x100000007ll), 0);  // sparse
    struct stat st {};
    ASSERT_EQ(stat(Host("root/data.bin").c_str(), &st), 0);
    const ULONGLONG time = plat::FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);

    ComPtr<ICoStorage> storage = Rooted();
    ComPtr<ICoFileFind> find;
    ASSERT_EQ(storage->FindFiles(find.ReleaseAndGetAddressOf(), u"*"), S_OK);
    // The extension is the index just after the last dot: in "data.bin" the dot is at 4, giving 5,
    // in "dir.d" it is at 3, giving 4, and "huge" has none and gives 0. Flag 4 marks the
    // directory, whose size is recorded as 0.
    struct Expected {
        const WCHAR* name;
        BYTE extension, flags;
        DWORD size, sizeHigh;
    };
    for (const Expected& e : {Expected{u"data.bin", 5, 0, 5, 0}, Expected{u"dir.d", 4, 4, 0, 0},
                              Expected{u"huge", 0, 0, 7, 1}}) {
        CoFindData record;
        // Fills the record with a nonzero pattern first, so a field or name tail that Next leaves
        // unwritten fails the checks below.
        std::memset(&record, 0xAB, sizeof record);
        ASSERT_EQ(find->Next(&record), S_OK);
        const std::u16string name(e.name);
        EXPECT_EQ(std::u16string(record.name), name);
        EXPECT_EQ(record.nameLength, name.size());
        EXPECT_EQ(record.extension, e.extension);
        EXPECT_EQ(record.flags, e.flags);
        EXPECT_EQ(record.size, e.size);
        EXPECT_EQ(record.sizeHigh, e.sizeHigh);
        EXPECT_EQ(record.reserved0, 0);
        EXPECT_EQ(record.reserved1, 0u);
        EXPECT_TRUE(std::all_of(record.name + name.size(), record.name + MAX_PATH, [](WCHAR c) { return c == 0; }))
            << "the record is cleared before it is filled";
        if (name == u"data.bin") {
            const ULONGLONG recorded = record.time;  // the field is packed: copy it out
            EXPECT_EQ(recorded, time);
        }
    }
}

// Goes through the storage's and the enumerator's class object alike. Both classes can be
// aggregated, but creation through the factory without an outer object has to fail.
TEST_F(StdFSTest, FactoriesMakeStoragesOnlyInsideAnOuterObject) {
    for (auto getClassObject : {CoStdFSClassObject, CoStdFSFindClassObject}) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
                  S_OK);
        // Preset to a non-null address, without taking a reference, so the test can tell that
        // CreateInstance nulled the pointer.
        void* out = factory.Get();
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace
}  // namespace velmora
