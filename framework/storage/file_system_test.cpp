/*
 * Checks the mount table, path grammar, search paths, tree copy and SaveFile of CCoFileSystem. The
 * first group mounts recording doubles and compares their journals, so a test sees which storage
 * was reached and with what text; the second runs on a temporary host directory, with recording
 * doubles and scripted files mounted beside it where a failure or a piece size must be controlled.
 * Both fixtures publish their services under one owner token in SetUp and withdraw them in
 * TearDown, because bare paths are served by the published storages and not by the table.
 * Publishing comes before Init, which binds the memory service it finds published.
 */
#include "framework/storage/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/base/published.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/storage_test_doubles.h"
#include "framework/storage/vr_fs.h"
#include "platform/win32/file.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;
using plat::testing::W;
using velmora::CCoFileSystem;
using velmora::PublishedServices;
using velmora::testing::AsFile;
using velmora::testing::CRecordingStorage;
using velmora::testing::CScriptedFile;
using velmora::testing::NewRecordingStorage;
using velmora::testing::NewScriptedFile;

// Stands in for the framework object that publishes the default storages and the memory service.
IVelmora* Owner() {
    // Only the address matters. Nothing here reads through the pointer, and because the variable
    // is static, Publish and WithdrawServices name the same owner on every call.
    static int token;
    return reinterpret_cast<IVelmora*>(&token);
}

// An ASSERT in a helper leaves only the helper, so after a failed publish the calling SetUp goes
// on and its own checks run too. With no memory argument the published memory service is null.
void Publish(ICoStorage* root, ICoStorage* com, ICoMemory* memory = nullptr) {
    PublishedServices services;
    services.root = root;
    services.com = com;
    services.memory = memory;
    ASSERT_EQ(velmora::PublishServices(Owner(), services), S_OK);
}

// Makes the class itself rather than going through Create, so the tests can call Init, UnmountAll
// and SearchPaths, which ICoFileSystem does not offer. Attach takes the pointer over without an
// AddRef of its own.
ComPtr<CCoFileSystem> NewFileSystem() {
    CCoFileSystem* made = nullptr;
    EXPECT_EQ(plat::com::CreateObject(&made), S_OK);
    ComPtr<CCoFileSystem> held;
    held.Attach(made);
    return held;
}

ComPtr<ICoMemory> NewMemory() {
    ComPtr<ICoMemory> memory;
    EXPECT_EQ(velmora::CCoMemory::Create(memory.ReleaseAndGetAddressOf()), S_OK);
    return memory;
}

// A file system whose default storages are recording doubles, mounted as the framework object
// mounts them.
class MountGrammar : public ::testing::Test {
protected:
    // The root and com doubles are both published and mounted: the publication serves paths
    // without a known prefix, the table serves "root:" and "com:". A test can therefore take one
    // away and watch the other.
    void SetUp() override {
        Publish(root_.Get(), com_.Get());
        ASSERT_EQ(fs_->Mount(u"root", root_.Get()), S_OK);
        ASSERT_EQ(fs_->Mount(u"com", com_.Get()), S_OK);
        ASSERT_EQ(fs_->Mount(u"data", data_.Get()), S_OK);
    }
    // Runs before the fixture's members are destroyed, so the doubles are still alive when their
    // publication ends.
    void TearDown() override { velmora::WithdrawServices(Owner()); }

    // Which double saw the call, and what it was given.
    std::string Reached() {
        // Reading also empties the journals, so each call reports only what happened since the
        // last one. Lines are grouped by storage in the fixed order root, com, data, c; only
        // within one storage do they show the order of calls.
        std::string seen;
        for (CRecordingStorage* s : {root_.Get(), com_.Get(), data_.Get(), c_.Get()}) {
            for (const std::string& line : s->journal) seen += (seen.empty() ? "" : "; ") + s->label + ": " + line;
            s->journal.clear();
        }
        return seen;
    }

    // Kept as concrete doubles so that tests can set their answers and read their journals. The
    // storage c_ is not mounted by SetUp; the grammar test mounts it after showing where drive
    // paths go without it.
    ComPtr<CRecordingStorage> root_ = NewRecordingStorage("root"), com_ = NewRecordingStorage("com"),
                              data_ = NewRecordingStorage("data"), c_ = NewRecordingStorage("c");
    ComPtr<CCoFileSystem> fs_ = NewFileSystem();
};

// Reached covers all four doubles, so each comparison also proves that no other storage was asked.
// For "rOoT:" the key is ROOT and the rest starts at offset 5, the end of the text, which is why
// the expected line ends in a blank.
TEST_F(MountGrammar, PathsGoToTheStorageTheirPrefixNames) {
    struct Case {
        const char16_t* path;
        const char* reached;
    } cases[] = {
        {u"a.txt", "root: Exists a.txt"},
        {u"", "root: Exists "},
        {u"sub\\a.txt", "root: Exists sub\\a.txt"},
        {u"/opt/x.vmo", "root: Exists /opt/x.vmo"},  // a host path without ':' is a "root" path
        {u":a.txt", "root: Exists :a.txt"},          // a leading ':' names no mount
        {u"root:a.txt", "root: Exists a.txt"},
        {u"ROOT:a.txt", "root: Exists a.txt"},
        {u"rOoT:", "root: Exists "},
        {u"data:x/y", "data: Exists x/y"},
        {u"DaTa::x", "data: Exists :x"},              // only the first ':' ends the name
        {u"com:/abs/path", "com: Exists /abs/path"},
        {u"zz:x", "com: Exists zz:x"},                // unknown names go whole to "com"
        {u"C:\\x.txt", "com: Exists C:\\x.txt"},      // so do drive letters
        {u"d\u00e4ta:x", "com: Exists d\u00e4ta:x"},  // only a-z are upper-cased
        {u"a:b:c", "com: Exists a:b:c"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(fs_->Exists(c.path));
        EXPECT_EQ(Reached(), c.reached) << plat::ToUtf8(c.path);
    }

    // A mount named like a drive takes that drive's paths.
    ASSERT_EQ(fs_->Mount(u"c", c_.Get()), S_OK);
    // The same path went whole to "com" in the table above. Now the key C is found, the rest
    // starts at offset 2, and the storage gets "\x.txt" without the drive.
    EXPECT_TRUE(fs_->Exists(u"C:\\x.txt"));
    EXPECT_EQ(Reached(), "c: Exists \\x.txt");
}

// Separates the two ways to the default storages: taking the mounts away leaves bare paths
// working, and withdrawing the publication leaves mounts working.
TEST_F(MountGrammar, TheDefaultsAreThePublishedStoragesNotTheTableEntries) {
    ASSERT_EQ(fs_->Unmount(u"root"), S_OK);
    ASSERT_EQ(fs_->Unmount(u"COM"), S_OK);
    EXPECT_TRUE(fs_->Exists(u"a.txt"));
    EXPECT_EQ(Reached(), "root: Exists a.txt");
    EXPECT_TRUE(fs_->Exists(u"root:a.txt"));  // no longer a mount: the whole path goes to "com"
    EXPECT_EQ(Reached(), "com: Exists root:a.txt");

    // Nothing published: nothing serves the defaults.
    velmora::WithdrawServices(Owner());
    ComPtr<ICoFile> file;
    ComPtr<ICoFileFind> find;
    EXPECT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), u"a.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(fs_->CreateDirectory(u"x"), E_FAIL);
    // The one call in this group whose path has a prefix: "zz" is not mounted, so it needs the
    // "com" default, while the others need "root". Both defaults must be gone for the whole group
    // to fail.
    EXPECT_EQ(fs_->DeleteFile(u"zz:x"), E_FAIL);
    EXPECT_EQ(fs_->RemoveDirectory(u"x"), E_FAIL);
    EXPECT_EQ(fs_->FindFiles(find.ReleaseAndGetAddressOf(), u"*.*"), E_FAIL);
    EXPECT_EQ(fs_->AddSearchPath(u"x"), E_FAIL);
    EXPECT_FALSE(fs_->Exists(u"x"));
    EXPECT_FALSE(fs_->IsDirectory(u"x"));
    EXPECT_TRUE(fs_->Exists(u"data:x")) << "mounts work without defaults";
    EXPECT_EQ(Reached(), "data: Exists x");
}

TEST_F(MountGrammar, EveryOperationForwardsTheRestAndTheStoragesAnswer) {
    // E_ACCESSDENIED differs from the file system's own E_FAIL, so getting it back proves that the
    // storage's answer was passed on unchanged.
    data_->result = E_ACCESSDENIED;
    data_->exists = FALSE;
    data_->isDirectory = FALSE;
    EXPECT_EQ(fs_->CreateDirectory(u"data:d"), E_ACCESSDENIED);
    EXPECT_EQ(Reached(), "data: CreateDirectory d");
    EXPECT_EQ(fs_->DeleteFile(u"data:f"), E_ACCESSDENIED);
    EXPECT_EQ(Reached(), "data: DeleteFile f");
    EXPECT_EQ(fs_->RemoveDirectory(u"data:d"), E_ACCESSDENIED);
    EXPECT_EQ(Reached(), "data: RemoveDirectory d");
    EXPECT_FALSE(fs_->Exists(u"data:e"));
    EXPECT_EQ(Reached(), "data: Exists e");
    EXPECT_FALSE(fs_->IsDirectory(u"data:i"));
    EXPECT_EQ(Reached(), "data: IsDirectory i");

    data_->entries = {u"one"};
    ComPtr<ICoFileFind> find;
    EXPECT_EQ(fs_->FindFiles(find.ReleaseAndGetAddressOf(), u"data:*.x"), S_OK);
    EXPECT_TRUE(find);
    EXPECT_EQ(Reached(), "data: FindFiles *.x");

    // A failed open answers E_FAIL, not the storage's code, and leaves no file.
    data_->openResult = E_ACCESSDENIED;
    // Starts as a non-null value so that the null check after the failed open proves the out
    // parameter was cleared, not merely left alone.
    ICoFile* file = reinterpret_cast<ICoFile*>(1);
    EXPECT_EQ(fs_->OpenFile(&file, u"data:o", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(Reached(), "data: OpenFile o");
    data_->openFile = AsFile(NewScriptedFile("x"));
    EXPECT_EQ(fs_->OpenFile(&file, u"data:o", GENERIC_READ, OPEN_EXISTING), S_OK);
    // The caller gets the storage's own file object, not a wrapper, together with a reference that
    // the Release below gives back.
    EXPECT_EQ(file, data_->openFile.Get());
    file->Release();

    // Null arguments are refused before any storage is asked. The journal read at the end of this
    // group shows it: it holds only the successful open from above.
    EXPECT_EQ(fs_->OpenFile(nullptr, u"a", 0, 0), E_POINTER);
    EXPECT_EQ(fs_->OpenFile(&file, nullptr, 0, 0), E_POINTER);
    EXPECT_EQ(fs_->CreateDirectory(nullptr), E_POINTER);
    EXPECT_FALSE(fs_->Exists(nullptr));
    EXPECT_EQ(Reached(), "data: OpenFile o");
}

TEST_F(MountGrammar, MountReplacesUnmountReleasesGetMountLends) {
    bool firstGone = false;
    ComPtr<CRecordingStorage> first = NewRecordingStorage("first"), second = NewRecordingStorage("second");
    // The flag turns true when the double is destroyed, which makes the release of the table's
    // reference visible without counting.
    first->destroyed = &firstGone;
    ASSERT_EQ(fs_->Mount(u"Games", first.Get()), S_OK);
    first.Reset();
    EXPECT_FALSE(firstGone) << "the table holds its own reference";

    ICoStorage* lent = nullptr;
    ASSERT_EQ(fs_->GetMount(&lent, u"GAMES"), S_OK);
    EXPECT_EQ(static_cast<CRecordingStorage*>(lent)->label, "first");
    // Lent without a reference: one AddRef more gives the table's count plus one.
    EXPECT_EQ(lent->AddRef(), 2u);
    lent->Release();

    ASSERT_EQ(fs_->Mount(u"gAMES", second.Get()), S_OK);
    EXPECT_TRUE(firstGone) << "replacing in any case releases the storage mounted before";
    ASSERT_EQ(fs_->GetMount(&lent, u"games"), S_OK);
    EXPECT_EQ(lent, second.Get());

    EXPECT_EQ(fs_->Unmount(u"GaMeS"), S_OK);
    EXPECT_EQ(fs_->Unmount(u"games"), E_FAIL);
    // A non-null start value again, so that the null below shows GetMount clears its result when
    // the name is unknown.
    lent = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(fs_->GetMount(&lent, u"games"), E_FAIL);
    EXPECT_EQ(lent, nullptr);
    // After the unmount only the local pointer holds the storage, so AddRef gives 1 + 1 = 2. A
    // reference left behind by the table would make it 3.
    EXPECT_EQ(second->AddRef(), 2u) << "unmounting released the table's reference";
    second->Release();

    // An empty key means "no mount named" in the grammar, and a key ends at the first ':', so
    // "a:b:x" asks for A and not for A:B. Mount refuses both kinds of name because no path could
    // select them.
    EXPECT_EQ(fs_->Mount(u"", second.Get()), E_INVALIDARG);
    EXPECT_EQ(fs_->Mount(u"x", nullptr), E_INVALIDARG);
    EXPECT_EQ(fs_->Mount(u"a:b", second.Get()), E_INVALIDARG) << "no path could reach the name";
    // A null name is E_POINTER, while a null storage under a good name is E_INVALIDARG.
    EXPECT_EQ(fs_->Mount(nullptr, second.Get()), E_POINTER);
    EXPECT_EQ(fs_->GetMount(nullptr, u"x"), E_POINTER);
    EXPECT_EQ(fs_->GetMount(&lent, nullptr), E_POINTER);
    EXPECT_EQ(fs_->Unmount(nullptr), E_POINTER);
}

TEST_F(MountGrammar, UnmountAllReleasesEveryStorage) {
    bool gone = false;
    {
        // The inner block drops the test's own reference at its end. From then on the table is the
        // sole owner, and the flag can turn true only through UnmountAll.
        ComPtr<CRecordingStorage> extra = NewRecordingStorage("extra");
        extra->destroyed = &gone;
        ASSERT_EQ(fs_->Mount(u"extra", extra.Get()), S_OK);
    }
    EXPECT_EQ(fs_->UnmountAll(), S_OK);
    EXPECT_TRUE(gone);
    ICoStorage* lent = nullptr;
    for (const char16_t* name : {u"root", u"com", u"data"}) EXPECT_EQ(fs_->GetMount(&lent, name), E_FAIL);
    EXPECT_TRUE(fs_->Exists(u"a")) << "the published defaults still serve";
    EXPECT_EQ(Reached(), "root: Exists a");
}

TEST_F(MountGrammar, AForwardedCallKeepsItsStorageAliveThroughAnUnmount) {
    bool gone = false;
    ComPtr<CRecordingStorage> slow = NewRecordingStorage("slow");
    slow->destroyed = &gone;
    // Two signals fix the order of the threads: entered says that the call is inside the storage,
    // unmounted lets it leave. Exists cannot return before Unmount has, so if the file system held
    // its lock across a forwarded call, this test would hang.
    std::promise<void> entered, unmounted;
    std::shared_future<void> unmountedDone = unmounted.get_future().share();
    slow->onExists = [&] {
        entered.set_value();
        unmountedDone.wait();
    };
    ASSERT_EQ(fs_->Mount(u"slow", slow.Get()), S_OK);
    CRecordingStorage* raw = slow.Get();
    // Leaves the table's reference as the only one outside the running call. Once Unmount drops
    // it, the call alone keeps the storage alive.
    slow.Reset();

    // The async policy is required. A deferred call would start only at get(), and the wait for
    // entered on the next line would never end.
    std::future<BOOL> call = std::async(std::launch::async, [&] { return fs_->Exists(u"slow:x"); });
    entered.get_future().wait();
    // The storage is inside Exists on the other thread while its only mount goes.
    EXPECT_EQ(fs_->Unmount(u"slow"), S_OK);
    EXPECT_FALSE(gone) << "the call still holds the storage";
    unmounted.set_value();
    // get() waits for the other thread to finish, so the flag it sets on releasing the storage can
    // be read afterwards without a race.
    EXPECT_TRUE(call.get());
    EXPECT_TRUE(gone) << "released once the call returned";
    (void)raw;
}

TEST_F(MountGrammar, SearchPathsRescueOnlyFailedOpensOnRoot) {
    ASSERT_EQ(fs_->AddSearchPath(u"/p1"), S_OK);
    ASSERT_EQ(fs_->AddSearchPath(u"root:p2"), S_OK);  // kept as the storage's full path
    // Adding a path already in the list succeeds but changes nothing: "/p1" appears once and keeps
    // its first place.
    ASSERT_EQ(fs_->AddSearchPath(u"/p1"), S_OK);
    EXPECT_EQ(fs_->SearchPaths(), (std::vector<std::u16string>{u"/p1", u"root:p2"}));
    // Empties the journals of whatever the adds recorded, so the comparisons below see the opens
    // alone.
    Reached();

    ComPtr<ICoFile> file;
    EXPECT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), u"m.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    // The plain open comes first, then the search paths in list order. A '/' is put between
    // directory and name because "m.txt" brings no separator. "root:p2/m.txt" goes through the
    // grammar again, so the storage sees "p2/m.txt".
    EXPECT_EQ(Reached(), "root: OpenFile m.txt; root: OpenFile /p1/m.txt; root: OpenFile p2/m.txt");
    // Through the prefix root: the same storage, so the same rescue; a rest from the root keeps
    // its own separator.
    EXPECT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), u"root:\\m.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(Reached(), "root: OpenFile \\m.txt; root: OpenFile /p1\\m.txt; root: OpenFile p2\\m.txt");
    // Other storages are not rescued.
    EXPECT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), u"com:m.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(Reached(), "com: OpenFile m.txt");
    EXPECT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), u"data:m.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_EQ(Reached(), "data: OpenFile m.txt");
    // Exists and the others never use them.
    root_->exists = FALSE;
    EXPECT_FALSE(fs_->Exists(u"m.txt"));
    EXPECT_EQ(Reached(), "root: Exists m.txt");

    // Mount names ignore the case of a-z, but search paths are compared as stored, so "/P1" does
    // not match "/p1".
    EXPECT_EQ(fs_->RemoveSearchPath(u"/P1"), E_FAIL) << "exact, case-sensitive";
    // One removal is enough although the path was added twice, because the second add stored
    // nothing; the next removal finds no entry.
    EXPECT_EQ(fs_->RemoveSearchPath(u"/p1"), S_OK);
    EXPECT_EQ(fs_->RemoveSearchPath(u"/p1"), E_FAIL);
    EXPECT_EQ(fs_->SearchPaths(), (std::vector<std::u16string>{u"root:p2"}));

    // The storage's answer to IsDirectory decides whether a path may be added. The double now says
    // no, so the path is refused whatever its name.
    root_->isDirectory = FALSE;
    EXPECT_EQ(fs_->AddSearchPath(u"/file.txt"), E_FAIL);
    EXPECT_EQ(fs_->AddSearchPath(nullptr), E_POINTER);
    EXPECT_EQ(fs_->RemoveSearchPath(nullptr), E_POINTER);
}

// --- Over host directories ------------------------------------------------------------------------

// A temporary directory D with D/lib as the "root" storage (rooted, as the framework mounts it)
// and an unrooted "com", both published and mounted; the memory service is published and bound.
class HostMounts : public plat::testing::TempDirTest {
protected:
    // The order matters: lib must exist before a storage is rooted in it, and Init must follow
    // Publish, or no memory service is bound and SaveFile answers E_OUTOFMEMORY. A null base makes
    // "com" unrooted, so it takes full host paths.
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(Host("lib/sub"));
        ASSERT_EQ(velmora::CreateStdFS(root_.ReleaseAndGetAddressOf(), W(Host("lib")).c_str()), S_OK);
        ASSERT_EQ(velmora::CreateStdFS(com_.ReleaseAndGetAddressOf(), nullptr), S_OK);
        Publish(root_.Get(), com_.Get(), memory_.Get());
        ASSERT_EQ(fs_->Mount(u"root", root_.Get()), S_OK);
        ASSERT_EQ(fs_->Mount(u"com", com_.Get()), S_OK);
        ASSERT_EQ(fs_->Init(), S_OK);
    }
    // Undoes SetUp in reverse: the services go first, then the base fixture's directory.
    void TearDown() override {
        velmora::WithdrawServices(Owner());
        TempDirTest::TearDown();
    }

    // Gives the "com:" path of a file below D from its full host path. This reaches places outside
    // lib, which the rooted "root" storage cannot name.
    std::u16string Com(const std::string& rel) const { return u"com:" + W(Host(rel)); }

    ComPtr<ICoMemory> memory_ = NewMemory();
    ComPtr<ICoStorage> root_, com_;
    ComPtr<CCoFileSystem> fs_ = NewFileSystem();
};

TEST_F(HostMounts, RootAndComNameTheSameHostFiles) {
    plat::testing::WriteHostFile(Host("lib/a.txt"), "alpha");
    // The spelling "ROOT:/a.txt" finds D/lib/a.txt because a leading '/' in a rooted storage means
    // its base, not the top of the host.
    for (const char16_t* path : {u"a.txt", u"root:a.txt", u"ROOT:/a.txt", u"sub/../a.txt"}) {
        ComPtr<ICoFile> file;
        ASSERT_EQ(fs_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ, OPEN_EXISTING), S_OK)
            << plat::ToUtf8(path);
        char text[8] = {};
        DWORD done = 0;
        // Asks for 8 bytes of a 5-byte file. A read that meets the end is still S_OK and reports 5
        // in done, so the text must be cut to done.
        EXPECT_EQ(file->Read(text, sizeof text, &done), S_OK);
        EXPECT_EQ(std::string(text, done), "alpha");
    }
    EXPECT_TRUE(fs_->Exists(Com("lib/a.txt").c_str()));
    EXPECT_TRUE(fs_->IsDirectory(u"sub"));
    EXPECT_TRUE(fs_->IsDirectory(Com("lib/sub").c_str()));
    EXPECT_FALSE(fs_->Exists(u"../outside"));  // "root" stays rooted
}

TEST_F(HostMounts, SearchPathsFindWhatTheRootLacks) {
    std::filesystem::create_directories(Host("p1"));
    std::filesystem::create_directories(Host("p2"));
    plat::testing::WriteHostFile(Host("p2/m.txt"), "from p2");
    plat::testing::WriteHostFile(Host("p1/n.txt"), "from p1");
    plat::testing::WriteHostFile(Host("p2/n.txt"), "from p2");
    // Both directories lie beside lib, not in it, so the root storage alone cannot find their
    // files. The search path carries its "com:" prefix and is resolved anew at each try, which
    // lets another storage serve the rescue.
    ASSERT_EQ(fs_->AddSearchPath(Com("p1").c_str()), S_OK);
    ASSERT_EQ(fs_->AddSearchPath(Com("p2").c_str()), S_OK);
    EXPECT_EQ(fs_->AddSearchPath(Com("p2/m.txt").c_str()), E_FAIL) << "a file is no search path";
    EXPECT_EQ(fs_->SearchPaths(), (std::vector<std::u16string>{Com("p1"), Com("p2")}));

    // Gives the file's content, or "-" when the open fails, so one comparison tells both whether a
    // file was found and which copy it was.
    auto content = [&](const char16_t* path) {
        ComPtr<ICoFile> file;
        if (FAILED(fs_->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ, OPEN_EXISTING))) return std::string("-");
        char text[16] = {};
        DWORD done = 0;
        file->Read(text, sizeof text, &done);
        return std::string(text, done);
    };
    EXPECT_EQ(content(u"m.txt"), "from p2");
    EXPECT_EQ(content(u"n.txt"), "from p1") << "in list order";
    EXPECT_EQ(content(u"missing.txt"), "-");
    EXPECT_EQ(content(u"com:m.txt"), "-") << "only \"root\" opens are rescued";
    // Only opens are rescued. "m.txt" was opened just above and still does not exist for Exists,
    // so a caller must not use Exists to decide whether an open can succeed.
    EXPECT_FALSE(fs_->Exists(u"m.txt"));
}

TEST_F(HostMounts, CopyRefusesOneStorageAndOverlapsAndBindsAViewOnTheDestination) {
    // Gives the refused copies something to copy: had one of them run into lib/sub, a.txt would be
    // found there by the check further down.
    plat::testing::WriteHostFile(Host("lib/a.txt"), "a");
    EXPECT_EQ(fs_->Copy(u"root:*.txt", u"root:sub", nullptr), E_INVALIDARG) << "one storage";
    EXPECT_EQ(fs_->Copy(u"*.txt", u"sub", nullptr), E_INVALIDARG);
    // "com" over D, "root" inside D: the copy would walk into its own output.
    EXPECT_EQ(fs_->Copy(Com("*").c_str(), u"root:sub", nullptr), E_INVALIDARG);
    // "/" on the rooted storage is D/lib, the very directory the pattern lists, though the two
    // paths share no text and go through different storages.
    EXPECT_EQ(fs_->Copy(Com("lib/*.*").c_str(), u"/", nullptr), E_INVALIDARG) << "the same directory";
    // A link into the source is seen through.
    std::filesystem::create_directory_symlink(Host("lib/sub"), Host("alias"));
    // By its name D/alias lies outside D/lib; with the link resolved it is D/lib/sub, below the
    // source directory.
    EXPECT_EQ(fs_->Copy(u"root:*.*", Com("alias").c_str(), nullptr), E_INVALIDARG);
    EXPECT_FALSE(plat::testing::HostExists(Host("lib/sub/a.txt")));

    // Destinations that are no directory fail the bind.
    std::filesystem::create_directories(Host("out"));
    EXPECT_EQ(fs_->Copy(u"*.txt", Com("missing").c_str(), nullptr), E_FAIL);
    EXPECT_EQ(fs_->Copy(u"*.txt", Com("lib/a.txt").c_str(), nullptr), E_FAIL);

    // A storage mounted as the source gets the rest of the pattern and a view of the destination.
    ComPtr<CRecordingStorage> source = NewRecordingStorage("source");
    // Writes one file through the view it is handed, then answers S_FALSE. That is a success other
    // than S_OK, so the caller can tell that Copy returns the storage's own result.
    source->onCopy = [](ICoStorage* view) {
        ComPtr<ICoFile> file;
        HRESULT hr = view->OpenFile(file.ReleaseAndGetAddressOf(), u"copied.txt", GENERIC_WRITE, CREATE_ALWAYS);
        return FAILED(hr) ? hr : S_FALSE;
    };
    ASSERT_EQ(fs_->Mount(u"src", source.Get()), S_OK);
    EXPECT_EQ(fs_->Copy(u"src:docs\\*.*", Com("out").c_str(), nullptr), S_FALSE) << "the copy's own result";
    EXPECT_EQ(source->Last(), "CopyTo docs\\*.*");
    EXPECT_TRUE(plat::testing::HostExists(Host("out/copied.txt")));
    // The cast relies on Copy handing the source a CCoVrFS bound to the destination. The double
    // keeps the view, so its base can still be read after the copy has ended.
    auto* view = static_cast<velmora::CCoVrFS*>(source->copyDestination.Get());
    EXPECT_EQ(plat::ToUtf8(view->Base()), Host("out"));

    EXPECT_EQ(fs_->Copy(nullptr, u"x", nullptr), E_POINTER);
    velmora::WithdrawServices(Owner());
    // "src" is still mounted, so the source resolves; the bare destination needs the published
    // "root", which has just been withdrawn.
    EXPECT_EQ(fs_->Copy(u"src:*", u"x", nullptr), E_FAIL) << "no storage for the destination";
}

// --- SaveFile --------------------------------------------------------------------------------------

std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    // i * 131 alone repeats every 256 bytes and would look the same in each piece. The i / 977
    // term shifts it: byte 0 is 0, but byte 0x80000 is 536 & 0xFF = 24, so swapped or repeated
    // pieces change the result.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return bytes;
}

TEST_F(HostMounts, SaveFileCopiesLargeSourcesExactlyThroughShortReads) {
    // 2 * 524,288 + 12,345 = 1,060,921 bytes: two full pieces and a shorter tail.
    const std::string bytes = Pattern(velmora::kSaveFilePiece * 2 + 12345);
    // A limit of 0 lets reads run to full length. 65,536 divides the piece size evenly and 100,003
    // does not, so short reads are tried both in step with the piece boundaries and across them.
    for (DWORD limit : {0u, 1u << 16, 100'003u}) {
        ComPtr<CScriptedFile> source = NewScriptedFile(bytes);
        source->readLimit = limit;
        source->position = 77;  // SaveFile starts at the beginning whatever the position
        ASSERT_EQ(fs_->SaveFile(u"saved.bin", source.Get()), S_OK) << limit;
        EXPECT_TRUE(plat::testing::ReadHostFile(Host("lib/saved.bin")) == bytes) << "read limit " << limit;
        EXPECT_EQ(source->position, bytes.size());
    }
    // An existing file is truncated to the source.
    ComPtr<CScriptedFile> small = NewScriptedFile("tiny");
    ASSERT_EQ(fs_->SaveFile(u"saved.bin", small.Get()), S_OK);
    EXPECT_EQ(plat::testing::ReadHostFile(Host("lib/saved.bin")), "tiny");
}

TEST_F(HostMounts, SaveFileWritesMemoryFilesInPiecesAndFlushes) {
    ComPtr<ICoFile> source;
    ASSERT_EQ(memory_->CreateMemFile(source.ReleaseAndGetAddressOf(), 0), S_OK);
    // 1,048,577 bytes are two pieces of 524,288 and one byte more, the smallest tail that still
    // needs a third write.
    const std::string bytes = Pattern(1024 * 1024 + 1);
    ASSERT_EQ(source->Write(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr), S_OK);

    ComPtr<CRecordingStorage> sink = NewRecordingStorage("sink");
    sink->openFile = AsFile(NewScriptedFile());
    // A plain pointer is enough, since the sink's openFile holds the target for the rest of the
    // test.
    auto* target = static_cast<CScriptedFile*>(sink->openFile.Get());
    ASSERT_EQ(fs_->Mount(u"sink", sink.Get()), S_OK);
    ASSERT_EQ(fs_->SaveFile(u"sink:x.bin", source.Get()), S_OK);
    EXPECT_EQ(target->writes, (std::vector<DWORD>{0x80000, 0x80000, 1}));
    EXPECT_EQ(target->flushes, 1);
    EXPECT_TRUE(target->data == bytes);
}

TEST_F(HostMounts, SaveFileReportsEveryFailure) {
    // Neither code is E_FAIL, so the table can tell an error passed on from the source or target
    // apart from one SaveFile raises itself.
    const HRESULT kReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT), kDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    ComPtr<CRecordingStorage> sink = NewRecordingStorage("sink");
    ASSERT_EQ(fs_->Mount(u"sink", sink.Get()), S_OK);
    const std::string bytes = Pattern(300'000);
    // SIZE_MAX puts an end or a failure out of reach, and 0 means no limit. A short read is
    // continued, as the last row shows by getting as far as the flush error, but a short write is
    // not: 4,096 bytes taken of a larger piece give E_FAIL.
    struct Case {
        const char* what;
        size_t endsAt;
        size_t failAt;
        DWORD readLimit;
        DWORD writeLimit;
        HRESULT flush;
        HRESULT expected;
    } cases[] = {
        {"source ends before its size", 200'000, SIZE_MAX, 0, 0, S_OK, E_FAIL},
        {"source ends at once", 0, SIZE_MAX, 0, 0, S_OK, E_FAIL},
        {"read fails at once", SIZE_MAX, 0, 0, 0, S_OK, kReadFault},
        {"read fails later", SIZE_MAX, 150'000, 70'000, 0, S_OK, kReadFault},
        {"write cut short", SIZE_MAX, SIZE_MAX, 0, 4096, S_OK, E_FAIL},
        {"flush fails", SIZE_MAX, SIZE_MAX, 0, 0, kDiskFull, kDiskFull},
        {"short reads, flush fails", SIZE_MAX, SIZE_MAX, 999, 0, kDiskFull, kDiskFull},
    };
    for (const Case& c : cases) {
        // New files for each row, because position, written data and the flush count stay in the
        // doubles from one SaveFile to the next.
        ComPtr<CScriptedFile> source = NewScriptedFile(bytes), target = NewScriptedFile();
        source->endsAt = c.endsAt;
        source->failAt = c.failAt;
        source->readLimit = c.readLimit;
        source->readResult = kReadFault;
        target->writeLimit = c.writeLimit;
        target->flushResult = c.flush;
        sink->openFile = AsFile(target);
        EXPECT_EQ(fs_->SaveFile(u"sink:x", source.Get()), c.expected) << c.what;
        // The count is 1 even when the first read fails and nothing was written, so an opened
        // target is flushed on the error paths too.
        EXPECT_EQ(target->flushes, 1) << c.what << ": flushed whatever happened";
    }

    // The destination cannot be opened: its failure (E_FAIL from the mount table).
    ComPtr<CScriptedFile> source = NewScriptedFile(bytes);
    EXPECT_EQ(fs_->SaveFile(u"com:/nonexistent-dir/x", source.Get()), E_FAIL);
    EXPECT_EQ(fs_->SaveFile(nullptr, source.Get()), E_POINTER);
    EXPECT_EQ(fs_->SaveFile(u"x", nullptr), E_POINTER);
}

TEST_F(HostMounts, SaveFileWithoutMemoryServiceTouchesNothing) {
    plat::testing::WriteHostFile(Host("lib/keep.txt"), "keep");
    // The memory service is published, but only Init binds it. The bare path still resolves
    // through the published "root", so the missing buffer is what stops the save.
    ComPtr<CCoFileSystem> unbound = NewFileSystem();  // never given Init
    ComPtr<CScriptedFile> source = NewScriptedFile("new");
    EXPECT_EQ(unbound->SaveFile(u"keep.txt", source.Get()), E_OUTOFMEMORY);
    // Opening the destination for SaveFile truncates it, so the buffer has to be obtained first.
    // In the other order a failed allocation would leave keep.txt empty.
    EXPECT_EQ(plat::testing::ReadHostFile(Host("lib/keep.txt")), "keep");
}

// --- The grammar alone -------------------------------------------------------------------------------

TEST(MountPrefix, SplitsAtTheFirstColonAndUpperCasesOnlyAToZ) {
    // The offset counts UTF-16 units up to and including the ':': "Mix3d_" is 6 units, so the rest
    // starts at 7. A leading ':' gives an empty key and offset 0, which sends the path on whole,
    // colon included.
    struct Case {
        const char16_t* path;
        const char16_t* key;
        size_t rest;
    } cases[] = {
        {u"", u"", 0},       {u"abc", u"", 0},           {u":x", u"", 0},      {u"::", u"", 0},
        {u"a:", u"A", 2},    {u"root:x", u"ROOT", 5},    {u"Mix3d_:y", u"MIX3D_", 7},
        {u"a:b:c", u"A", 2}, {u"\u00e9t\u00e9:x", u"\u00e9T\u00e9", 4},
    };
    for (const Case& c : cases) {
        const velmora::MountPrefix prefix = velmora::ParseMountPrefix(c.path);
        EXPECT_EQ(prefix.key, c.key) << plat::ToUtf8(c.path);
        EXPECT_EQ(prefix.restOffset, c.rest) << plat::ToUtf8(c.path);
    }
}

TEST(FileSystemClass, FactoryMakesOnlyAggregatedObjects) {
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(velmora::CoFileSystemClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
              S_OK);
    void* out = reinterpret_cast<void*>(1);
    // A null outer object is refused, and the result is cleared from its non-null start value.
    // Standalone file systems come from Create, as used below.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ICoFileSystem, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);

    ComPtr<ICoFileSystem> fs;
    ASSERT_EQ(CCoFileSystem::Create(fs.ReleaseAndGetAddressOf()), S_OK);
    // FromUnknown adds no reference, so its result is compared and dropped without a Release. A
    // foreign object and a null pointer both give null instead of a wrong cast.
    EXPECT_EQ(CCoFileSystem::FromUnknown(fs.Get()), static_cast<CCoFileSystem*>(fs.Get()));
    ComPtr<CRecordingStorage> other = NewRecordingStorage();
    EXPECT_EQ(CCoFileSystem::FromUnknown(other.Get()), nullptr);
    EXPECT_EQ(CCoFileSystem::FromUnknown(nullptr), nullptr);
}

}  // namespace
