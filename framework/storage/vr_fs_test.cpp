/*
 * Pins down how a rooted view turns caller paths into paths of its target storage, and which paths
 * it refuses. It works in three layers: the path mapping alone as a table, a view over a recording
 * target whose journal shows the exact path forwarded, and a view over real host directories with
 * a symbolic link leading out. The recording target shows what was asked, while the host
 * directories show what really changed on disk. A view carries its own current directory, so
 * within a test the order of calls matters: a relative path is read from wherever the last
 * successful SetCurrentDirectory left it.
 */
#include "framework/storage/vr_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/storage/std_fs.h"
#include "framework/storage/storage_test_doubles.h"
#include "framework/storage/vr_fs_find.h"
#include "platform/win32/file.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
using plat::testing::HostExists;
using plat::testing::W;
using velmora::CCoVrFS;
using velmora::ViewPathKind;
using velmora::testing::CRecordingStorage;
using velmora::testing::NewRecordingStorage;

// A failed bind is recorded without stopping the test, since a function that returns a value
// cannot use ASSERT. The result may then be null, so callers that go on to use the view check it
// first where it matters.
ComPtr<ICoStorage> View(ICoStorage* target, const char16_t* path) {
    ComPtr<ICoStorage> view;
    EXPECT_EQ(velmora::CreateView(target, path, view.ReleaseAndGetAddressOf()), S_OK) << plat::ToUtf8(path);
    return view;
}

std::string Name(const CoFindData& record) { return plat::ToUtf8(record.name); }

// --- The mapping ------------------------------------------------------------------------------------

TEST(ViewPath, NormalisesLexicallyAndRefusesWhatLeavesTheRoot) {
    // The kind decides what happens to a trailing separator: "sub\" as a directory maps to "/sub",
    // while "sub/" as a file keeps its slash and maps to "/sub/". An empty path as a directory
    // means the current one.
    constexpr ViewPathKind F = ViewPathKind::kFile, D = ViewPathKind::kDirectory;
    struct Case {
        const char16_t* current;
        const char16_t* path;
        ViewPathKind kind;
        const char16_t* mapped;  // null: refused
    } cases[] = {
        {u"/", u"a.txt", F, u"/a.txt"},
        {u"/", u"sub\\b.txt", F, u"/sub/b.txt"},
        {u"/sub", u"c.txt", F, u"/sub/c.txt"},
        {u"/sub", u"/a.txt", F, u"/a.txt"},
        {u"/sub", u"\\a.txt", F, u"/a.txt"},
        {u"/", u"", D, u"/"},
        {u"/sub", u"", D, u"/sub"},
        {u"/", u"sub\\", D, u"/sub"},
        {u"/", u"sub/", F, u"/sub/"},
        {u"/", u"./a/./b//c", F, u"/a/b/c"},
        {u"/a/b", u"../c", F, u"/a/c"},
        {u"/a", u"..", D, u"/"},
        {u"/", u"...", F, u"/..."},
        {u"/", u"..data", F, u"/..data"},
        {u"/", u"*.*", F, u"/*.*"},
        {u"/", u"..", D, nullptr},
        {u"/", u"..\\..\\x", F, nullptr},
        {u"/", u"sub/../../x", F, nullptr},
        {u"/a", u"../../x", F, nullptr},
        {u"/", u"/../x", F, nullptr},
        {u"/", u"C:\\x", F, nullptr},
        {u"/", u"c:x", D, nullptr},
        {u"/", u"a/b:c", F, nullptr},
    };
    for (const Case& c : cases) {
        // Starts out non-empty so that a refusal has to clear it; an untouched string would fail
        // the check against "".
        std::u16string mapped = u"left over";
        const HRESULT hr = velmora::MapViewPath(c.current, c.path, c.kind, &mapped);
        const std::string what = plat::ToUtf8(c.current) + " + " + plat::ToUtf8(c.path);
        if (c.mapped == nullptr) {
            EXPECT_EQ(hr, E_ACCESSDENIED) << what;
            EXPECT_EQ(mapped, u"") << what;
        } else {
            EXPECT_EQ(hr, S_OK) << what;
            EXPECT_EQ(mapped, c.mapped) << what;
        }
    }
}

// --- Over a recording target: what reaches the target ---------------------------------------------------

TEST(ViewForwarding, EveryPathGoesBehindTheBase) {
    ComPtr<CRecordingStorage> target = NewRecordingStorage();
    // Read back through the view's IsCompact near the end of the test, which shows that the answer
    // is the target's.
    target->compact = TRUE;
    ComPtr<ICoStorage> view = View(target.Get(), u"D:\\out\\");
    ASSERT_TRUE(view);
    EXPECT_EQ(static_cast<CCoVrFS*>(view.Get())->Base(), u"D:\\out") << "one trailing separator cut";
    // Binding asks the target two things in this order: GetFullPathName with the path as given,
    // then IsDirectory with the separator already cut.
    EXPECT_EQ(target->journal, (std::vector<std::string>{"GetFullPathName D:\\out\\", "IsDirectory D:\\out"}));

    // From here on the results of the forwarded calls mostly do not matter; the last journal line
    // shows the path that arrived. It is the base followed by the mapped view path, so "D:\out"
    // and "/a.txt" give "D:\out/a.txt".
    ComPtr<ICoFile> file;
    view->OpenFile(file.ReleaseAndGetAddressOf(), u"a.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(target->Last(), "OpenFile D:\\out/a.txt");
    view->OpenFile(file.ReleaseAndGetAddressOf(), u"sub\\b.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(target->Last(), "OpenFile D:\\out/sub/b.txt");
    // The view confirms a new current directory with the target before taking it. The relative
    // paths below therefore start at "/sub", up to the change back to the root at the end.
    ASSERT_EQ(view->SetCurrentDirectory(u"sub"), S_OK);
    EXPECT_EQ(target->Last(), "IsDirectory D:\\out/sub");
    view->OpenFile(file.ReleaseAndGetAddressOf(), u"c.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(target->Last(), "OpenFile D:\\out/sub/c.txt");
    // An empty path names the current directory, so the target gets the base plus "/sub" with no
    // separator at the end.
    view->CreateDirectory(u"");
    EXPECT_EQ(target->Last(), "CreateDirectory D:\\out/sub");
    view->RemoveDirectory(u"d\\");
    EXPECT_EQ(target->Last(), "RemoveDirectory D:\\out/sub/d");
    view->DeleteFile(u"/top.txt");
    EXPECT_EQ(target->Last(), "DeleteFile D:\\out/top.txt");
    // Each of the two paths is mapped on its own from "/sub": "a" becomes "/sub/a", and "..\b"
    // climbs one level to "/b".
    view->MoveFile(u"a", u"..\\b");
    EXPECT_EQ(target->Last(), "MoveFile D:\\out/sub/a -> D:\\out/b");
    EXPECT_TRUE(view->Exists(u"e"));
    EXPECT_EQ(target->Last(), "Exists D:\\out/sub/e");
    EXPECT_TRUE(view->IsDirectory(u"i/"));
    EXPECT_EQ(target->Last(), "IsDirectory D:\\out/sub/i");

    // Answered by the view itself.
    const size_t calls = target->journal.size();
    EXPECT_EQ(view->Commit(), S_OK);
    WCHAR buffer[MAX_PATH];
    ASSERT_EQ(view->GetCurrentDirectory(MAX_PATH, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"/sub");
    WCHAR* part = nullptr;
    ASSERT_EQ(view->GetFullPathName(u"x.txt", MAX_PATH, buffer, &part), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"/sub/x.txt") << "a view path, not a target path";
    EXPECT_EQ(std::u16string(part), u"x.txt");
    EXPECT_EQ(view->GetFullPathName(u"../../x", MAX_PATH, buffer, &part), E_ACCESSDENIED);
    // A refused or failed query leaves an empty string, so the "/sub/x.txt" written earlier cannot
    // be taken for its result.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(view->GetCurrentDirectory(4, buffer), E_OUTOFMEMORY) << "\"/sub\" and its terminator need 5";
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(target->journal.size(), calls) << "Commit and the path queries forward nothing";
    EXPECT_TRUE(view->IsCompact());

    // Back to the view's root, which needs no confirmation from the target.
    target->isDirectory = FALSE;
    // With the target now denying that anything is a directory, "missing" fails and the current
    // directory stays "/sub". The next step proves it: ".." leads from "/sub" to "/", whereas from
    // "/sub/missing" it would only reach "/sub".
    EXPECT_EQ(view->SetCurrentDirectory(u"missing"), E_FAIL);
    EXPECT_EQ(view->SetCurrentDirectory(u".."), S_OK);
    ASSERT_EQ(view->GetCurrentDirectory(MAX_PATH, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"/");
}

TEST(ViewForwarding, BindToTheTargetsRootOrToNoDirectory) {
    ComPtr<CRecordingStorage> target = NewRecordingStorage();
    for (const char16_t* root : {u"/", u"\\"}) {
        ComPtr<ICoStorage> view = View(target.Get(), root);
        ASSERT_TRUE(view);
        // The root gives an empty base because mapped paths already begin with '/'. A base of "/"
        // would turn "/a.txt" into "//a.txt".
        EXPECT_EQ(static_cast<CCoVrFS*>(view.Get())->Base(), u"");
        view->DeleteFile(u"a.txt");
        EXPECT_EQ(target->Last(), "DeleteFile /a.txt");
    }

    target->isDirectory = FALSE;
    // A non-null marker that is never dereferenced; it shows that the failing call itself sets the
    // out pointer to null.
    ICoStorage* view = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(velmora::CreateView(target.Get(), u"file.txt", &view), E_FAIL);
    EXPECT_EQ(view, nullptr);

    // A view whose bind failed (or that was never bound) is not used.
    CCoVrFS* unbound = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&unbound), S_OK);
    ComPtr<ICoStorage> held;
    // Hands the new object's reference to the smart pointer, which releases it at the end; the raw
    // pointer stays in use for Bind, which ICoStorage does not offer here.
    held.Attach(unbound);
    EXPECT_EQ(unbound->Bind(u"file.txt", target.Get()), E_FAIL);
    // The failed Bind has made calls of its own on the target. Clearing them lets the empty
    // journal below prove that none of the later calls got through.
    target->journal.clear();
    ComPtr<ICoFile> file;
    EXPECT_EQ(held->OpenFile(file.ReleaseAndGetAddressOf(), u"a", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(held->SetCurrentDirectory(u"/"), E_FAIL);
    EXPECT_FALSE(held->Exists(u"a"));
    WCHAR buffer[8];
    EXPECT_EQ(held->GetCurrentDirectory(8, buffer), E_FAIL);
    EXPECT_TRUE(target->journal.empty());
    EXPECT_EQ(unbound->Bind(nullptr, target.Get()), E_POINTER);
    EXPECT_EQ(unbound->Bind(u"/", nullptr), E_POINTER);
}

TEST(ViewForwarding, TheViewKeepsItsTargetAlive) {
    // Declared before the target so that it outlives it: the target writes to this flag when it is
    // destroyed, which could be as late as the end of the test if an expectation fails.
    bool gone = false;
    ComPtr<CRecordingStorage> target = NewRecordingStorage();
    target->destroyed = &gone;
    ComPtr<ICoStorage> view = View(target.Get(), u"/");
    // Drops the test's own reference, so only the view's keeps the target alive until the view
    // goes too.
    target.Reset();
    EXPECT_FALSE(gone);
    EXPECT_TRUE(view->Exists(u"a"));
    view.Reset();
    EXPECT_TRUE(gone);
}

TEST(ViewFind, PassesOnOnlyNamesAViewCanShow) {
    ComPtr<CRecordingStorage> target = NewRecordingStorage();
    // Hidden names stand before, between and after the good ones, so Reset, Next and the search
    // for the end each have to pass over some. "B/" is how this target is told to list a
    // directory: the record's name is plain "B" and flag 4 is set.
    target->entries = {u".", u"..", u"A", u"a\\..", u"B/", u"x:y", u"..", u"C", u""};
    ComPtr<ICoStorage> view = View(target.Get(), u"D:\\out");
    ComPtr<ICoFileFind> find;
    ASSERT_EQ(view->FindFiles(find.ReleaseAndGetAddressOf(), u"\\*.*"), S_OK);
    EXPECT_EQ(target->Last(), "FindFiles D:\\out/*.*");

    // FindFiles returns an enumerator that already stands on A. The first Next must deliver that
    // entry rather than step past it, or the list would begin with B.
    CoFindData record{};
    std::vector<std::string> names;
    while (SUCCEEDED(find->Next(&record))) names.push_back(Name(record) + (record.flags & 4 ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B/", "C"}));

    // Reset, Skip(1), Next on A, B, C delivers C; GetCurrent after the Skip shows B.
    ASSERT_EQ(find->Reset(), S_OK);
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(Name(record), "A") << "Reset makes the first entry current";
    // Skip uses up the entry that Reset left waiting and moves on to B. B then counts as passed,
    // which is why the following Next gives C.
    ASSERT_EQ(find->Skip(1), S_OK);
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(Name(record), "B");
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(Name(record), "C");
    // Only the empty name is left after C, and since a view cannot show it, there is nothing to
    // skip.
    EXPECT_EQ(find->Skip(1), E_FAIL);
    EXPECT_EQ(find->Next(nullptr), E_POINTER);

    // Nothing a view can show: no enumerator, as for an empty directory.
    target->entries = {u".", u"..", u"a/b"};
    ICoFileFind* none = reinterpret_cast<ICoFileFind*>(1);
    EXPECT_EQ(view->FindFiles(&none, u"*"), E_FAIL);
    EXPECT_EQ(none, nullptr);
    // A pattern that climbs out is refused with its own code, distinct from the E_FAIL of a search
    // that finds nothing to show.
    EXPECT_EQ(view->FindFiles(&none, u"../*"), E_ACCESSDENIED);
    EXPECT_EQ(none, nullptr);
}

TEST(ViewClasses, FactoriesMakeOnlyAggregatedObjects) {
    for (auto getClassObject : {velmora::CoVrFSClassObject, velmora::CoVrFSFindClassObject}) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
        void* out = reinterpret_cast<void*>(1);
        // The first argument is the outer object; with none given, the factory must refuse and
        // clear the out pointer.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
}

// --- Over host directories -------------------------------------------------------------------------------

// D/view is viewed through the unrooted host storage, so the view alone keeps paths inside it.
// D/x lies next to it; D/outside/secret.txt is reached by the link D/view/link.
class HostView : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(Host("view/sub"));
        std::filesystem::create_directories(Host("outside"));
        plat::testing::WriteHostFile(Host("x"), "outside the view");
        plat::testing::WriteHostFile(Host("outside/secret.txt"), "secret");
        plat::testing::WriteHostFile(Host("view/inside.txt"), "inside");
        // Gives the view a name that lies inside it while its contents lie outside, so lexical
        // checks and link checks can be told apart.
        std::filesystem::create_directory_symlink(Host("outside"), Host("view/link"));
        ASSERT_EQ(velmora::CreateStdFS(host_.ReleaseAndGetAddressOf(), nullptr), S_OK);
        view_ = View(host_.Get(), W(Host("view")).c_str());
        ASSERT_TRUE(view_);
    }

    // Every entry point of the view with one path argument, and how it shows a refusal.
    struct EntryPoint {
        const char* name;
        std::function<HRESULT(ICoStorage*, const std::u16string&)> call;
    };
    static std::vector<EntryPoint> EntryPoints() {
        // Turns a BOOL answer into the code the other entry points give, so one comparison serves
        // them all. FALSE carries no reason, so a missing file would look the same as a refusal.
        // The lambdas below capture this helper by copy because they outlive this function.
        auto fromBool = [](BOOL b) { return b ? S_OK : E_ACCESSDENIED; };
        return {
            {"OpenFile to create",
             [](ICoStorage* s, const std::u16string& p) {
                 ComPtr<ICoFile> f;
                 // CREATE_ALWAYS empties an existing file, so a path that got through to D/x would
                 // show up as lost contents in ExpectOutsideUntouched.
                 return s->OpenFile(f.ReleaseAndGetAddressOf(), p.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
             }},
            {"OpenFile to read",
             [](ICoStorage* s, const std::u16string& p) {
                 ComPtr<ICoFile> f;
                 return s->OpenFile(f.ReleaseAndGetAddressOf(), p.c_str(), GENERIC_READ, OPEN_EXISTING);
             }},
            {"CreateDirectory", [](ICoStorage* s, const std::u16string& p) { return s->CreateDirectory(p.c_str()); }},
            {"DeleteFile", [](ICoStorage* s, const std::u16string& p) { return s->DeleteFile(p.c_str()); }},
            {"RemoveDirectory", [](ICoStorage* s, const std::u16string& p) { return s->RemoveDirectory(p.c_str()); }},
            {"FindFiles",
             [](ICoStorage* s, const std::u16string& p) {
                 ComPtr<ICoFileFind> f;
                 return s->FindFiles(f.ReleaseAndGetAddressOf(), p.c_str());
             }},
            {"MoveFile from", [](ICoStorage* s, const std::u16string& p) { return s->MoveFile(p.c_str(), u"moved"); }},
            {"MoveFile onto",
             [](ICoStorage* s, const std::u16string& p) { return s->MoveFile(u"inside.txt", p.c_str()); }},
            {"SetCurrentDirectory",
             [](ICoStorage* s, const std::u16string& p) { return s->SetCurrentDirectory(p.c_str()); }},
            {"Exists", [=](ICoStorage* s, const std::u16string& p) { return fromBool(s->Exists(p.c_str())); }},
            {"IsDirectory", [=](ICoStorage* s, const std::u16string& p) { return fromBool(s->IsDirectory(p.c_str())); }},
            // As the mount table asks it: with the prefix of the mount (kept; the rest is checked).
            {"GetFullPathName",
             [](ICoStorage* s, const std::u16string& p) {
                 WCHAR buffer[MAX_PATH];
                 return s->GetFullPathName((u"view:" + p).c_str(), MAX_PATH, buffer, nullptr);
             }},
        };
    }

    // Nothing outside D/view changed.
    void ExpectOutsideUntouched(const std::string& what) {
        EXPECT_EQ(plat::testing::ReadHostFile(Host("x")), "outside the view") << what;
        EXPECT_EQ(plat::testing::ReadHostFile(Host("outside/secret.txt")), "secret") << what;
        // This file is inside the view but is checked as well: "MoveFile onto" uses it as its
        // source, and one of the escapes leaves the view and comes back to it.
        EXPECT_EQ(plat::testing::ReadHostFile(Host("view/inside.txt")), "inside") << what;
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Host())) {
            (void)entry;
            ++entries;
        }
        EXPECT_EQ(entries, 3u) << what << ": D holds view, outside and x only";
        EXPECT_FALSE(HostExists(Host("outside/moved"))) << what;
    }

    ComPtr<ICoStorage> host_, view_;
};

TEST_F(HostView, EscapesAreRefusedAtEveryEntryPoint) {
    // What counts is the walk, not where it ends: "sub\..\..\view\inside.txt" finishes inside the
    // view but steps above its root on the way, so it is refused.
    const std::u16string escapes[] = {
        u"..\\x", u"..\\..\\x", u"sub/../../x", u"..", u"C:\\x", u"c:x", u"sub\\..\\..\\view\\inside.txt",
        u"link/../../x",  // ".." is lexical: it does not climb out through the link
    };
    for (const EntryPoint& entry : EntryPoints()) {
        for (const std::u16string& path : escapes) {
            const std::string what = std::string(entry.name) + "(" + plat::ToUtf8(path) + ")";
            EXPECT_EQ(entry.call(view_.Get(), path), E_ACCESSDENIED) << what;
            // Checked after each single call, so a failure names the entry point and path that
            // caused the change.
            ExpectOutsideUntouched(what);
        }
    }
    // From a subdirectory one ".." is allowed, two are not.
    ASSERT_EQ(view_->SetCurrentDirectory(u"sub"), S_OK);
    EXPECT_TRUE(view_->Exists(u"..\\inside.txt"));
    EXPECT_FALSE(view_->Exists(u"..\\..\\x"));
    EXPECT_EQ(view_->SetCurrentDirectory(u"..\\.."), E_ACCESSDENIED);
    ExpectOutsideUntouched("after SetCurrentDirectory");
}

TEST_F(HostView, AbsolutePathsStartAtTheViewsRoot) {
    const std::u16string hostX = W(Host("x"));  // the host path of D/x, read as a view path
    // D/x exists on the host, so a path passed on unchanged would be found. Read as a view path it
    // lies below D/view, where nothing has that name; it is therefore a permitted path that fails
    // with E_FAIL, not a refused one.
    EXPECT_FALSE(view_->Exists(hostX.c_str()));
    EXPECT_EQ(view_->DeleteFile(hostX.c_str()), E_FAIL);
    ComPtr<ICoFile> file;
    EXPECT_EQ(view_->OpenFile(file.ReleaseAndGetAddressOf(), hostX.c_str(), GENERIC_WRITE, CREATE_ALWAYS), E_FAIL)
        << "D/view" << plat::ToUtf8(hostX) << " has no directory to create it in";
    ExpectOutsideUntouched("absolute");

    // Moves away from the root first, so that finding inside.txt through a leading separator shows
    // that the current directory plays no part.
    ASSERT_EQ(view_->SetCurrentDirectory(u"sub"), S_OK);
    ASSERT_EQ(view_->OpenFile(file.ReleaseAndGetAddressOf(), u"\\inside.txt", GENERIC_READ, OPEN_EXISTING), S_OK);
    char text[16] = {};
    DWORD done = 0;
    EXPECT_EQ(file->Read(text, sizeof text, &done), S_OK);
    EXPECT_EQ(std::string(text, done), "inside");
    // The view reduces this to "/made" before the host sees it, so the directory appears in
    // D/view. Had the host followed the link first, ".." would have meant the parent of D/outside,
    // and the directory would be D/made.
    ASSERT_EQ(view_->CreateDirectory(u"/link/../made"), S_OK);
    EXPECT_TRUE(std::filesystem::is_directory(Host("view/made"))) << "the link's \"..\" is the view's root";
}

TEST_F(HostView, OnARootedStorageLinksOutOfTheRootAreRefusedToo) {
    ComPtr<ICoStorage> rooted;
    ASSERT_EQ(velmora::CreateStdFS(rooted.ReleaseAndGetAddressOf(), W(Host("view")).c_str()), S_OK);
    ComPtr<ICoStorage> view = View(rooted.Get(), u"/");
    ASSERT_TRUE(view);
    ComPtr<ICoFile> file;
    // Seen lexically, "/link/secret.txt" stays inside the view, so the view forwards it. The
    // refusal comes from the rooted storage, which notices where the link leads, and the view
    // hands its result on.
    EXPECT_EQ(view->OpenFile(file.ReleaseAndGetAddressOf(), u"link/secret.txt", GENERIC_READ, OPEN_EXISTING),
              E_ACCESSDENIED);
    EXPECT_EQ(view->OpenFile(file.ReleaseAndGetAddressOf(), u"link/new.txt", GENERIC_WRITE, CREATE_ALWAYS),
              E_ACCESSDENIED);
    // CREATE_ALWAYS could have made the file before the refusal was reported, so the disk is
    // checked as well as the result.
    EXPECT_FALSE(HostExists(Host("outside/new.txt")));
    EXPECT_EQ(view->OpenFile(file.ReleaseAndGetAddressOf(), u"sub/../inside.txt", GENERIC_READ, OPEN_EXISTING), S_OK);

    // A view bound inside the rooted storage cannot be bound above its root either.
    ICoStorage* above = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(velmora::CreateView(rooted.Get(), u"../outside", &above), E_ACCESSDENIED);
    EXPECT_EQ(above, nullptr);
}

TEST_F(HostView, FindEnumeratesTheViewedDirectoryWhateverTheTargetsCurrentDirectory) {
    plat::testing::WriteHostFile(Host("view/sub/b.txt"), "b");
    plat::testing::WriteHostFile(Host("view/sub/a.txt"), "a");
    // Puts the target's current directory elsewhere: a pattern sent on without the base would list
    // secret.txt instead of the two files here.
    ASSERT_EQ(host_->SetCurrentDirectory(W(Host("outside")).c_str()), S_OK);
    ComPtr<ICoStorage> view = View(host_.Get(), W(Host("view/sub")).c_str());

    ComPtr<ICoFileFind> direct, viewed;
    // The same directory searched directly by its full host path serves as the reference for both
    // the entries and their order.
    ASSERT_EQ(host_->FindFiles(direct.ReleaseAndGetAddressOf(), W(Host("view/sub/*.*")).c_str()), S_OK);
    ASSERT_EQ(view->FindFiles(viewed.ReleaseAndGetAddressOf(), u"\\*.*"), S_OK);
    CoFindData a{}, b{};
    std::vector<std::string> fromTarget, fromView;
    while (SUCCEEDED(direct->Next(&a))) fromTarget.push_back(Name(a));
    while (SUCCEEDED(viewed->Next(&b))) fromView.push_back(Name(b));
    EXPECT_EQ(fromView, fromTarget) << "the same entries, in the target's order, first one first";
    // Sorted only after the comparison above, because the order in which a host lists a directory
    // is not fixed; sorting earlier would hide a changed order.
    std::sort(fromView.begin(), fromView.end());
    EXPECT_EQ(fromView, (std::vector<std::string>{"a.txt", "b.txt"}));

    ComPtr<ICoFileFind> empty;
    // Made only now, after both listings have been read, so that it does not appear among their
    // entries.
    std::filesystem::create_directories(Host("view/sub/empty"));
    EXPECT_EQ(view->FindFiles(empty.ReleaseAndGetAddressOf(), u"empty\\*.*"), E_FAIL);
    EXPECT_FALSE(empty);
}

}  // namespace
