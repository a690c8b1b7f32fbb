// The archive storage (CCoCFS), its header values and tags (ICoFSInfo) and its enumerator
// (CCoCFSFind), over archives in memory files.
#include "framework/storage/cfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/storage/archive_test_support.h"
#include "framework/storage/cfs_test_support.h"

namespace velmora {
namespace {

using cfs::testing::FileBytes;
using cfs::testing::NewMemFile;
using plat::com::ComPtr;
using testing::NewArchive;
using testing::OpenArchiveIn;
using testing::ReadStorageFile;
using testing::WriteStorageFile;

// A failed query is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then gets an empty pointer. The returned pointer holds its own reference to
// the storage object.
ComPtr<ICoFSInfo> Info(ICoStorage* storage) {
    ComPtr<ICoFSInfo> info;
    EXPECT_EQ(storage->QueryInterface(IID_ICoFSInfo, reinterpret_cast<void**>(info.ReleaseAndGetAddressOf())), S_OK);
    return info;
}

// Building a string from a null pointer is undefined, so an absent tag becomes a visible marker
// and the comparison fails with a readable message.
std::u16string Text(const WCHAR* text) { return text != nullptr ? std::u16string(text) : u"<null>"; }

// Relies on the indexes being dense: the first null ends the list, so a removed tag must not leave
// a gap.
std::vector<std::u16string> TagNames(ICoFSInfo* info) {
    std::vector<std::u16string> names;
    for (DWORD i = 0; info->GetTagName(i) != nullptr; ++i) names.emplace_back(info->GetTagName(i));
    return names;
}

TEST(ArchiveStorage, HeaderValuesOfEveryKindOfArchive) {
    struct Case {
        DWORD blockSize;
        bool compact;
    };
    for (const Case& c : {Case{512, false}, Case{4096, false}, Case{16, true}}) {
        SCOPED_TRACE(c.blockSize);
        ComPtr<ICoFile> host = NewMemFile();
        {
            ComPtr<CCoCFS> archive = NewArchive(host.Get(), c.blockSize, c.compact);
            ASSERT_TRUE(archive);
            EXPECT_EQ(archive->IsCompact(), c.compact ? 1 : 0);
            EXPECT_EQ(archive->GetBlockSize(), c.blockSize);
        }
        // The values come back from the header after a reopen, read-only and writable.
        for (bool readOnly : {true, false}) {
            // The archive from the inner scope is gone by now, so these values can only come from
            // the host bytes. The writable pass runs second and sees the header after a read-only
            // session.
            ComPtr<CCoCFS> archive = OpenArchiveIn(host.Get(), readOnly);
            ASSERT_TRUE(archive);
            ComPtr<ICoFSInfo> info = Info(archive.Get());
            EXPECT_EQ(info->GetChunkSize(), 65520u);
            EXPECT_EQ(info->GetHeaderSize(), 512u);
            EXPECT_EQ(info->GetUnitSize(), 16u);
            EXPECT_EQ(info->GetBlockSize(), c.blockSize);
            EXPECT_EQ(archive->IsCompact(), c.compact ? 1 : 0);
        }
    }
}

TEST(ArchiveStorage, StorageAndInfoAreOneObject) {
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ComPtr<ICoFSInfo> info = Info(archive.Get());
    ComPtr<ICoStorage> back;
    ASSERT_EQ(info->QueryInterface(IID_ICoStorage, reinterpret_cast<void**>(back.ReleaseAndGetAddressOf())), S_OK);
    // Going to the info interface and back must give the same storage pointer, not a second object
    // with its own state.
    EXPECT_EQ(back.Get(), static_cast<ICoStorage*>(archive.Get()));
    ComPtr<ICoFile> notAFile;
    EXPECT_EQ(info->QueryInterface(IID_ICoFile, reinterpret_cast<void**>(notAFile.ReleaseAndGetAddressOf())),
              E_NOINTERFACE);
}

TEST(ArchiveStorage, ClassMapEntriesMakeObjectsOnlyInsideAnOuterObject) {
    for (auto entry : {CoCFSClassObject, CoCFSFindClassObject, CoCFSFileClassObject}) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(entry(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())), S_OK);
        // The out pointer starts as a non-null dummy, so the check below proves that a failed
        // CreateInstance clears it. With a null outer object the factory itself is still obtained,
        // and only the creation fails.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ArchiveInfo, NewArchivesCarryTheDefaultTagsInOrder) {
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ComPtr<ICoFSInfo> info = Info(archive.Get());
    EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"COPYRIGHT", u"PRODUCT", u"AUTHOR"}));
    EXPECT_EQ(Text(info->GetCopyright()), cfs::kDefaultCopyright);
    EXPECT_EQ(Text(info->GetProduct()), cfs::kDefaultProduct);
    EXPECT_EQ(Text(info->GetAuthor()), cfs::kDefaultAuthor);
    EXPECT_EQ(Text(info->GetTagValue(1)), cfs::kDefaultProduct);
    EXPECT_EQ(info->GetTagName(3), nullptr);
    EXPECT_EQ(info->GetTagValue(3), nullptr);
    EXPECT_EQ(Text(info->GetTag(u"pRoDuCt")), cfs::kDefaultProduct);
    // A lookup ignores case but needs the whole name; a longer name that starts with an existing
    // one finds nothing.
    EXPECT_EQ(info->GetTag(u"PRODUCTS"), nullptr);
}

TEST(ArchiveInfo, SetTagReplacesAtTheEndAndRemoveTagIgnoresCase) {
    ComPtr<ICoFile> host = NewMemFile();
    {
        ComPtr<CCoCFS> archive = NewArchive(host.Get());
        ComPtr<ICoFSInfo> info = Info(archive.Get());
        // Setting an existing name (in another case) moves the tag to the end of the list.
        ASSERT_EQ(info->SetTag(u"copyright", u"(c) us"), S_OK);
        EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"PRODUCT", u"AUTHOR", u"copyright"}));
        EXPECT_EQ(Text(info->GetCopyright()), u"(c) us");
        ASSERT_EQ(info->SetAuthor(u"someone"), S_OK);
        EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"PRODUCT", u"copyright", u"AUTHOR"}));
        ASSERT_EQ(info->SetTag(u"Level", u"7"), S_OK);

        EXPECT_EQ(info->RemoveTag(u"author"), S_OK);
        EXPECT_EQ(info->GetAuthor(), nullptr);
        EXPECT_EQ(info->RemoveTag(u"author"), E_FAIL) << "gone already";
        EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"PRODUCT", u"copyright", u"Level"}));
        // Commits while the storage is still alive; the list read back below must have the same
        // order and spelling, including the gap closed by the removed author.
        ASSERT_EQ(archive->Commit(), S_OK);
    }
    // The list as committed comes back, in its order.
    ComPtr<CCoCFS> archive = OpenArchiveIn(host.Get(), true);
    ASSERT_TRUE(archive);
    ComPtr<ICoFSInfo> info = Info(archive.Get());
    EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"PRODUCT", u"copyright", u"Level"}));
    EXPECT_EQ(Text(info->GetTag(u"LEVEL")), u"7");
    EXPECT_EQ(info->GetAuthor(), nullptr);
}

TEST(ArchiveInfo, SetTagRefusesLongTextsAndWhatDoesNotFit) {
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ComPtr<ICoFSInfo> info = Info(archive.Get());
    const std::u16string chars255(255, u'n');
    const std::u16string chars256(256, u'n');
    EXPECT_EQ(info->SetTag(chars256.c_str(), u"v"), E_INVALIDARG);
    EXPECT_EQ(info->SetTag(u"name", chars256.c_str()), E_INVALIDARG);
    // The named setters apply the same 255-character limit as SetTag.
    EXPECT_EQ(info->SetAuthor(chars256.c_str()), E_INVALIDARG);
    // 255 characters pass the length check but need 522 bytes of the 198 left: nothing changes.
    EXPECT_EQ(info->SetTag(chars255.c_str(), u""), E_OUTOFMEMORY);
    EXPECT_EQ(TagNames(info.Get()), (std::vector<std::u16string>{u"COPYRIGHT", u"PRODUCT", u"AUTHOR"}));
    // A replacement may use the bytes of the tag it replaces: the author's 54 bytes plus
    // the 198 free bytes leave room for a value of 114 characters, not 115.
    EXPECT_EQ(info->SetAuthor(std::u16string(115, u'a').c_str()), E_OUTOFMEMORY);
    EXPECT_EQ(Text(info->GetAuthor()), cfs::kDefaultAuthor) << "a refused replacement keeps the old tag";
    // The worked sum is 12 + 2 * (6 + 114) = 252, equal to 54 + 198. One character more needs 254.
    EXPECT_EQ(info->SetAuthor(std::u16string(114, u'a').c_str()), S_OK);
    // The smallest record with a one-character name takes 14 bytes, and the author has just used
    // up the last free byte.
    EXPECT_EQ(info->SetTag(u"x", u""), E_OUTOFMEMORY) << "the area is full";
    EXPECT_EQ(info->SetTag(nullptr, u"v"), E_POINTER);
    EXPECT_EQ(info->SetTag(u"n", nullptr), E_POINTER);
}

TEST(ArchiveInfo, IdentifierIsWrittenByCommit) {
    ComPtr<ICoFile> host = NewMemFile();
    const BYTE id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    {
        ComPtr<CCoCFS> archive = NewArchive(host.Get());
        ComPtr<ICoFSInfo> info = Info(archive.Get());
        // A new archive has an identifier of sixteen zero bytes, so the value found after the
        // reopen cannot be a default.
        EXPECT_EQ(std::vector<BYTE>(info->GetId(), info->GetId() + 16), std::vector<BYTE>(16, 0));
        ASSERT_EQ(info->SetId(id), S_OK);
        EXPECT_EQ(std::memcmp(info->GetId(), id, 16), 0);
        EXPECT_EQ(info->SetId(nullptr), E_POINTER);
        ASSERT_EQ(archive->Commit(), S_OK);
    }
    const std::vector<BYTE> raw = FileBytes(host.Get());
    // The header must be long enough before the iterators below are formed, so this check has to
    // stop the test.
    ASSERT_GE(raw.size(), 80u);
    // The identifier lies at bytes 60 to 75 of the header, directly before the flag byte at 76.
    EXPECT_EQ(std::vector<BYTE>(raw.begin() + 60, raw.begin() + 76), std::vector<BYTE>(id, id + 16));
    ComPtr<CCoCFS> archive = OpenArchiveIn(host.Get(), true);
    ASSERT_TRUE(archive);
    EXPECT_EQ(std::memcmp(Info(archive.Get())->GetId(), id, 16), 0);
}

// Each changing call must fail with E_ACCESSDENIED and not with an error about its arguments,
// which is why the calls use names that exist and values that would fit. The byte comparison at
// the end also covers what the destructor does.
TEST(ArchiveStorage, ReadOnlyArchiveRefusesEveryChangeAndStaysAsItWas) {
    ComPtr<ICoFile> host = NewMemFile();
    {
        ComPtr<CCoCFS> archive = NewArchive(host.Get());
        ASSERT_EQ(archive->CreateDirectory(u"dir"), S_OK);
        WriteStorageFile(archive.Get(), u"dir/f.txt", "content");
    }
    // Taken after the writable storage has been destroyed, so this is the fully committed state.
    const std::vector<BYTE> before = FileBytes(host.Get());
    {
        ComPtr<CCoCFS> archive = OpenArchiveIn(host.Get(), true);
        ASSERT_TRUE(archive);
        ComPtr<ICoFSInfo> info = Info(archive.Get());
        const BYTE id[16] = {9};
        EXPECT_EQ(info->SetAuthor(u"a"), E_ACCESSDENIED);
        EXPECT_EQ(info->SetCopyright(u"c"), E_ACCESSDENIED);
        EXPECT_EQ(info->SetProduct(u"p"), E_ACCESSDENIED);
        EXPECT_EQ(info->SetTag(u"n", u"v"), E_ACCESSDENIED);
        EXPECT_EQ(info->RemoveTag(u"AUTHOR"), E_ACCESSDENIED);
        EXPECT_EQ(info->SetId(id), E_ACCESSDENIED);
        EXPECT_EQ(archive->Commit(), E_ACCESSDENIED);
        EXPECT_EQ(archive->CreateDirectory(u"new"), E_ACCESSDENIED);
        EXPECT_EQ(archive->RemoveDirectory(u"dir"), E_ACCESSDENIED);
        EXPECT_EQ(archive->DeleteFile(u"dir/f.txt"), E_ACCESSDENIED);
        EXPECT_EQ(archive->MoveFile(u"dir/f.txt", u"g.txt"), E_ACCESSDENIED);
        ComPtr<ICoFile> file;
        EXPECT_EQ(archive->OpenFile(file.ReleaseAndGetAddressOf(), u"new.txt", GENERIC_READ | GENERIC_WRITE,
                                    CREATE_ALWAYS),
                  E_ACCESSDENIED);
        // A refused open leaves no file object behind.
        EXPECT_EQ(file.Get(), nullptr);
        EXPECT_EQ(Text(info->GetAuthor()), cfs::kDefaultAuthor);
        // Reading still works after all the refusals, here through backslashes although the file
        // was written with a forward slash.
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"\\dir\\f.txt"), "content");
    }
    EXPECT_EQ(FileBytes(host.Get()), before);
}

TEST(ArchiveStorage, PathOperationsGoToTheEngineOverTheCurrentDirectory) {
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ASSERT_EQ(archive->CreateDirectory(u"a"), S_OK);
    ASSERT_EQ(archive->CreateDirectory(u"a/b"), S_OK);
    ASSERT_EQ(archive->SetCurrentDirectory(u"a"), S_OK);
    WCHAR buffer[MAX_PATH];
    ASSERT_EQ(archive->GetCurrentDirectory(MAX_PATH, buffer), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\a");
    WriteStorageFile(archive.Get(), u"b/x.txt", "x");
    EXPECT_EQ(archive->Exists(u"\\a\\b\\x.txt"), 1);
    EXPECT_EQ(archive->IsDirectory(u"b"), 1);
    EXPECT_EQ(archive->IsDirectory(u"b/x.txt"), 0);
    // The source is relative to \a and the target is rooted, so the file moves from \a\b\x.txt to
    // the top directory under a new name.
    EXPECT_EQ(archive->MoveFile(u"b/x.txt", u"/y.txt"), S_OK);
    EXPECT_EQ(ReadStorageFile(archive.Get(), u"/y.txt"), "x");
    EXPECT_EQ(archive->DeleteFile(u"/y.txt"), S_OK);
    EXPECT_EQ(archive->Exists(u"/y.txt"), 0);

    WCHAR* part = nullptr;
    // The name is built as text and the file need not exist: z.txt is never created. Separators
    // are not unified either, so the result mixes both kinds.
    ASSERT_EQ(archive->GetFullPathName(u"b/z.txt", MAX_PATH, buffer, &part), S_OK);
    EXPECT_EQ(std::u16string(buffer), u"\\a/b/z.txt") << "the thread's current directory, '/', the path";
    EXPECT_EQ(std::u16string(part), u"z.txt");
    // A failed change of directory must leave \a current, since the calls below still use names
    // relative to it.
    EXPECT_EQ(archive->SetCurrentDirectory(u"missing"), E_INVALIDARG);

    ComPtr<ICoFile> file;
    EXPECT_TRUE(FAILED(archive->OpenFile(file.ReleaseAndGetAddressOf(), u"nothing.txt", GENERIC_READ, OPEN_EXISTING)));
    EXPECT_EQ(file.Get(), nullptr);
    EXPECT_EQ(archive->OpenFile(nullptr, u"b", GENERIC_READ, OPEN_EXISTING), E_POINTER);
    // The directory is empty again by now, because its only file was moved out above.
    EXPECT_EQ(archive->RemoveDirectory(u"b"), S_OK);
}

// What FindFiles and the enumerator deliver, over a directory of four entries.
class ArchiveFind : public ::testing::Test {
protected:
    // The order of creation matters: the tests expect the enumerator to deliver one.txt, two.txt,
    // three.bin and sub in this sequence. Each file gets four bytes, which is the size checked
    // later.
    void SetUp() override {
        host_ = NewMemFile();
        archive_ = NewArchive(host_.Get());
        ASSERT_TRUE(archive_);
        ASSERT_EQ(archive_->CreateDirectory(u"d"), S_OK);
        for (const char16_t* name : {u"d/one.txt", u"d/two.txt", u"d/three.bin"}) {
            WriteStorageFile(archive_.Get(), name, "data");
        }
        ASSERT_EQ(archive_->CreateDirectory(u"d/sub"), S_OK);
    }

    // Returns a copy, so a collected name stays valid when the next call overwrites the record.
    static std::u16string Name(const CoFindData& record) { return record.name; }

    ComPtr<ICoFile> host_;
    ComPtr<CCoCFS> archive_;
};

TEST_F(ArchiveFind, NoMatchGivesTheFailureAndNoEnumerator) {
    // Three ways to find nothing: no name fits, the directory does not exist, and the directory is
    // empty. Each must fail and replace the dummy pointer with null, so that a caller never
    // releases a stray value.
    for (const char16_t* pattern : {u"d/*.none", u"missing/*", u"d/sub/*"}) {
        ICoFileFind* find = reinterpret_cast<ICoFileFind*>(1);
        EXPECT_TRUE(FAILED(archive_->FindFiles(&find, pattern))) << plat::ToUtf8(pattern);
        EXPECT_EQ(find, nullptr);
    }
    EXPECT_EQ(archive_->FindFiles(nullptr, u"*"), E_POINTER);
    ICoFileFind* find = reinterpret_cast<ICoFileFind*>(1);
    // The out pointer is cleared even when the pattern is what makes the call fail.
    EXPECT_EQ(archive_->FindFiles(&find, nullptr), E_POINTER);
    EXPECT_EQ(find, nullptr);
}

TEST_F(ArchiveFind, NextSkipGetCurrentAndReset) {
    ComPtr<ICoFileFind> find;
    // The pattern *.* also matches names without a dot, so the directory "sub" belongs to the
    // results.
    ASSERT_EQ(archive_->FindFiles(find.ReleaseAndGetAddressOf(), u"d/*.*"), S_OK);
    CoFindData record;
    // The first entry is current and pending before the first Next.
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(Name(record), u"one.txt");
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(Name(record), u"one.txt");
    EXPECT_EQ(record.size, 4u);
    EXPECT_EQ(record.flags & 4, 0);
    // Skip moves on from the current entry and leaves nothing pending. From one.txt it lands on
    // two.txt, which GetCurrent shows, and the following Next goes on to three.bin.
    ASSERT_EQ(find->Skip(1), S_OK);
    ASSERT_EQ(find->GetCurrent(&record), S_OK);
    EXPECT_EQ(Name(record), u"two.txt");
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(Name(record), u"three.bin");
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(Name(record), u"sub");
    EXPECT_EQ(record.flags & 4, 4);
    CoFindData untouched;
    // Fills the record with a known byte so that any write by the failing call would show.
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(find->Next(&untouched), E_FAIL);
    EXPECT_EQ(untouched.nameLength, 0x5A) << "the record is left alone at the end";

    // Reset starts over; Skip clears the pending entry, so Skip(1) lands on the second.
    ASSERT_EQ(find->Reset(), S_OK);
    ASSERT_EQ(find->Skip(1), S_OK);
    ASSERT_EQ(find->Next(&record), S_OK);
    EXPECT_EQ(Name(record), u"three.bin");
    // After three.bin only "sub" remains, so five steps run past the end and the call fails.
    EXPECT_EQ(find->Skip(5), E_FAIL);
    EXPECT_EQ(find->Next(nullptr), E_POINTER);
    EXPECT_EQ(find->GetCurrent(nullptr), E_POINTER);

    // A pattern keeps to its matches.
    ASSERT_EQ(archive_->FindFiles(find.ReleaseAndGetAddressOf(), u"\\d\\T*"), S_OK);
    std::vector<std::u16string> names;
    while (SUCCEEDED(find->Next(&record))) names.push_back(Name(record));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"two.txt", u"three.bin"}));
}

TEST_F(ArchiveFind, FilesAndEnumeratorsOutliveTheLastStorageReference) {
    ComPtr<ICoFileFind> find;
    // The enumerator is made before late.txt exists, yet the walk below ends with that file:
    // entries are looked up as the walk proceeds, not collected in advance.
    ASSERT_EQ(archive_->FindFiles(find.ReleaseAndGetAddressOf(), u"d/*"), S_OK);
    ComPtr<ICoFile> file;
    ASSERT_EQ(archive_->OpenFile(file.ReleaseAndGetAddressOf(), u"d/late.txt", GENERIC_READ | GENERIC_WRITE,
                                 CREATE_NEW),
              S_OK);
    // From here the enumerator and the open file keep the storage alive between them. If either
    // held a plain pointer, the calls below would use a destroyed object.
    archive_.Reset();  // the caller's last reference

    CoFindData record;
    std::vector<std::u16string> names;
    while (SUCCEEDED(find->Next(&record))) names.push_back(Name(record));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"one.txt", u"two.txt", u"three.bin", u"sub", u"late.txt"}));
    ASSERT_EQ(find->Reset(), S_OK);
    // With the enumerator gone, the file holds the last reference, so the write, seek and read
    // below depend on it alone.
    find.Reset();

    ASSERT_EQ(file->Write("written late", 12, nullptr), S_OK);
    // Back to the start, since the write left the position behind its twelve bytes and a read from
    // there would return nothing.
    ASSERT_EQ(file->Seek(0, 0), S_OK);
    char back[12] = {};
    DWORD done = 0;
    ASSERT_EQ(file->Read(back, 12, &done), S_OK);
    EXPECT_EQ(std::string(back, done), "written late");
    file.Reset();  // now the storage goes: it flushes and commits

    // The host outlives the storage because the fixture has its own reference. Opening it again
    // proves that data written after the caller let go was committed.
    ComPtr<CCoCFS> reopened = OpenArchiveIn(host_.Get(), true);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(ReadStorageFile(reopened.Get(), u"d/late.txt"), "written late");
}

}  // namespace
}  // namespace velmora
