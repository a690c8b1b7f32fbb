// The tree copy: saving and packing host folders into archives (checked against the archive
// format), extracting archives into host folders, the progress callbacks, and the guards against
// names, links and directory loops that would lead a copy astray.
#include "framework/storage/tree_copy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/base/checksum.h"
#include "framework/storage/archive_test_support.h"
#include "framework/storage/cfs.h"
#include "framework/storage/cfs_format.h"
#include "framework/storage/cfs_test_support.h"
#include "framework/storage/file_system.h"
#include "framework/storage/storage_test_doubles.h"
#include "platform/win32/clock.h"

namespace velmora {
namespace {

using cfs::LoadU32;
using cfs::testing::FileBytes;
using cfs::testing::MemFileWith;
using cfs::testing::NewMemFile;
using plat::com::ComPtr;
using plat::testing::WriteHostFile;
using testing::ExpectSameTree;
using testing::FindRawEntry;
using testing::HostStorage;
using testing::HostTree;
using testing::NewArchive;
using testing::OpenArchiveIn;
using testing::PatternBytes;
using testing::ReadStorageFile;
using testing::RecordingProgress;
using testing::WriteStorageFile;
using Bytes = std::vector<BYTE>;
using Tree = std::map<std::string, std::string>;

// The names of the directory `pattern` lists in `storage`, in order.
std::vector<std::u16string> Names(ICoStorage* storage, const WCHAR* pattern) {
    std::vector<std::u16string> names;
    ComPtr<ICoFileFind> find;
    if (FAILED(storage->FindFiles(find.ReleaseAndGetAddressOf(), pattern))) return names;
    CoFindData record;
    while (SUCCEEDED(find->Next(&record))) names.emplace_back(record.name);
    return names;
}

// The find record of `path` in `storage` (a cleared record when it is missing).
CoFindData Record(ICoStorage* storage, const WCHAR* path) {
    CoFindData record{};
    ComPtr<ICoFileFind> find;
    if (SUCCEEDED(storage->FindFiles(find.ReleaseAndGetAddressOf(), path))) find->Next(&record);
    return record;
}

// Each test works in its own temporary directory; "src" holds the sample folder.
class TreeCopy : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        files_ = testing::WriteSampleTree(Host("src"));
    }

    // The whole of `raw` reopened as a read-only archive storage.
    static ComPtr<CCoCFS> Reopen(const Bytes& raw) {
        ComPtr<ICoFile> host = MemFileWith(raw);
        return OpenArchiveIn(host.Get(), true);
    }

    // Extracts `archive` (its current directory) into the new host folder `folder`; the copy's result.
    HRESULT Extract(ICoStorage* archive, const std::string& folder, ICoCopyProgress* progress = nullptr) {
        std::filesystem::create_directories(Host(folder));
        ComPtr<ICoStorage> destination = HostStorage(Host(folder));
        return archive->CopyTo(u"\\*.*", destination.Get(), progress);
    }

    // The archive in `raw` is of the kind given and extracts to a copy of "src".
    void ExpectExtractsToTheSource(const Bytes& raw, BOOL compact, DWORD blockSize) {
        ComPtr<CCoCFS> archive = Reopen(raw);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->IsCompact(), compact);
        EXPECT_EQ(archive->GetBlockSize(), blockSize);
        RecordingProgress progress;
        ASSERT_EQ(Extract(archive.Get(), "out", &progress), S_OK);
        EXPECT_TRUE(progress.errors.empty());
        ExpectSameTree(HostTree(Host("src")), HostTree(Host("out")));
    }

    // The archive of `source` made by a save (two passes) or by a one-pass copy into a new
    // archive, while `change` runs once, when the walk that copies the data reaches `path` (its
    // OnFilter call); null when the copy fails. Every OnError lands in progress->errors.
    ComPtr<CCoCFS> CopyChanging(ICoStorage* source, bool save, const std::u16string& path,
                                const std::function<void()>& change, RecordingProgress* progress) {
        int seen = 0;
        progress->onFilter = [&](const std::u16string& filtered) {
            if (filtered == path && ++seen == (save ? 2 : 1)) change();
            return FALSE;
        };
        ComPtr<ICoFile> host = NewMemFile();
        if (save) {
            EXPECT_EQ(source->SaveAsArchive(host.Get(), progress), S_OK);
        } else {
            ComPtr<CCoCFS> destination = NewArchive(host.Get());
            EXPECT_EQ(source->CopyTo(u"*.*", destination.Get(), progress), S_OK);
            EXPECT_EQ(destination->Commit(), S_OK);
        }
        EXPECT_EQ(seen, save ? 2 : 1);
        return Reopen(FileBytes(host.Get()));
    }

    Tree files_;
};

// The chunks of one file of a regular archive, as the format lays them out: pieces of 65520
// bytes, each in its own extent of whole 512-byte blocks behind a 16-byte header that holds the
// next chunk, the extent's units, the stored length and the CRC of the stored bytes.
void ExpectChunks(const Bytes& raw, const std::u16string& name, const std::string& content) {
    SCOPED_TRACE(plat::ToUtf8(name));
    const size_t entry = FindRawEntry(raw, name);
    ASSERT_NE(entry, SIZE_MAX);
    EXPECT_EQ(raw[entry + cfs::entry_offset::kFlags], 0) << "neither compressed nor encrypted";
    EXPECT_EQ(LoadU32(&raw[entry + cfs::entry_offset::kSizeOrLastBlock]), content.size());
    DWORD unit = LoadU32(&raw[entry + cfs::entry_offset::kFirstUnit]);
    if (content.empty()) {
        EXPECT_EQ(unit, 0u) << "an empty file has no chunk";
        return;
    }
    size_t done = 0;
    while (done < content.size()) {
        ASSERT_NE(unit, 0u) << "the chain ends at byte " << done;
        const size_t at = unit * 16ull;
        ASSERT_LE(at + 16, raw.size());
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(65520, content.size() - done));
        const DWORD blocks = (cfs::RoundUp16(piece) + 16 + 511) / 512;
        EXPECT_EQ(LoadU32(&raw[at + 4]), blocks * 32) << "units of the chunk at " << done;
        EXPECT_EQ(LoadU32(&raw[at + 8]), piece) << "stored length of the chunk at " << done;
        ASSERT_LE(at + 16 + piece, raw.size());
        EXPECT_EQ(LoadU32(&raw[at + 12]), Crc32(&raw[at + 16], cfs::RoundUp16(piece)));
        EXPECT_EQ(std::memcmp(content.data() + done, &raw[at + 16], piece), 0) << "the bytes of the chunk at " << done;
        done += piece;
        unit = LoadU32(&raw[at]);
    }
    EXPECT_EQ(unit, 0u) << "no chunk after the last";
}

TEST_F(TreeCopy, SaveWritesTheFormatAndExtractsToTheSameTree) {
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    EXPECT_TRUE(progress.errors.empty());
    const Bytes raw = FileBytes(host.Get());

    ASSERT_GE(raw.size(), 512u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "Game");
    EXPECT_EQ(LoadU32(&raw[4]), 512u);
    EXPECT_EQ(LoadU32(&raw[8]), 512u);
    EXPECT_EQ(LoadU32(&raw[12]), 16u);
    EXPECT_EQ(LoadU32(&raw[16]), 65520u);
    EXPECT_EQ(LoadU32(&raw[20]), 512u) << "block size of a save";
    EXPECT_EQ(LoadU32(&raw[28]), 0xFFFFFFFFu) << "no size limit";
    EXPECT_EQ(raw[76], 0x02) << "regular: the compact bit clear";
    EXPECT_EQ(std::string(raw.begin() + 80, raw.begin() + 84), "Tag:");

    ExpectChunks(raw, u"zero.bin", files_.at("zero.bin"));
    ExpectChunks(raw, u"chunk.dat", files_.at("chunk.dat"));
    ExpectChunks(raw, u"chunk1.dat", files_.at("docs/chunk1.dat"));
    ExpectChunks(raw, u"big.dat", files_.at("docs/big.dat"));
    ExpectChunks(raw, u"\u4E2D\u6587\u540D.txt", "a Chinese name\n");
    const size_t empty = FindRawEntry(raw, u"empty");
    ASSERT_NE(empty, SIZE_MAX);
    EXPECT_EQ(raw[empty + cfs::entry_offset::kFlags], cfs::kEntryDirectory);
    EXPECT_EQ(LoadU32(&raw[empty + cfs::entry_offset::kFirstUnit]), 0u) << "no children";

    ExpectExtractsToTheSource(raw, FALSE, 512);
}

// A save whose every file is copied but whose index cannot be written has failed: the index
// is what makes the host file an archive.
TEST_F(TreeCopy, SaveAndPackFailWhenTheIndexCannotBeWritten) {
    std::filesystem::create_directories(Host("only_dirs/empty"));
    ComPtr<ICoStorage> source = HostStorage(Host("only_dirs"));
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "pack" : "save");
        // The writes that set up an empty archive go through; every later one fails.
        ComPtr<testing::CScriptedFile> setUp = testing::NewScriptedFile();
        ComPtr<CCoCFS> probe;
        ASSERT_EQ(CreateCFS(probe.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(CCoCFS::CreateOn(probe.Get(), setUp.Get(), 0, compact ? 16 : 512, compact ? TRUE : FALSE), S_OK);
        ComPtr<testing::CScriptedFile> host = testing::NewScriptedFile();
        host->writesAllowed = setUp->writes.size();
        RecordingProgress progress;
        EXPECT_TRUE(FAILED(SaveTreeAsArchive(source.Get(), host.Get(), &progress, nullptr, compact)));
        EXPECT_GT(host->writes.size(), host->writesAllowed) << "the index was never written";
        probe.Reset();
    }
}

TEST_F(TreeCopy, PackMakesACompactArchiveWithEveryFileWhole) {
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(SaveTreeAsArchive(source.Get(), host.Get(), &progress, nullptr, true), S_OK);
    EXPECT_TRUE(progress.errors.empty());
    const Bytes raw = FileBytes(host.Get());
    ASSERT_GE(raw.size(), 512u);
    EXPECT_EQ(LoadU32(&raw[20]), 16u) << "block size of a pack";
    EXPECT_EQ(raw[76], 0x03) << "the compact bit set";

    // A compact file is one record and its bytes: {0, units, length, CRC}, the content behind.
    const std::string& big = files_.at("docs/big.dat");
    const size_t entry = FindRawEntry(raw, u"big.dat");
    ASSERT_NE(entry, SIZE_MAX);
    EXPECT_EQ(LoadU32(&raw[entry + cfs::entry_offset::kSizeOrLastBlock]), big.size());
    const size_t at = LoadU32(&raw[entry + cfs::entry_offset::kFirstUnit]) * 16ull;
    ASSERT_GT(at, 0u);
    ASSERT_LE(at + 16 + big.size(), raw.size());
    EXPECT_EQ(LoadU32(&raw[at]), 0u);
    EXPECT_EQ(LoadU32(&raw[at + 4]), cfs::CompactUnits(big.size()));
    EXPECT_EQ(LoadU32(&raw[at + 8]), big.size());
    EXPECT_EQ(LoadU32(&raw[at + 12]), Crc32(big.data(), big.size()));
    EXPECT_EQ(std::memcmp(big.data(), &raw[at + 16], big.size()), 0);

    ExpectExtractsToTheSource(raw, TRUE, 16);
}

// Compressed files of an archive: a save reads them through (the copies are stored plain, since
// a file opened for reading reports level 0) and both the save and a direct extraction give
// back every byte.
TEST_F(TreeCopy, CompressedFilesSaveAndExtractWhole) {
    std::string text;
    while (text.size() < 150000) text += "compressible line of text " + std::to_string(text.size()) + "\n";
    const struct {
        const char16_t* path;
        INT level;
        std::string content;
    } kFiles[] = {
        {u"level9.txt", 9, text},
        {u"default.txt", -1, text.substr(0, 70000)},
        {u"fast.bin", 1, PatternBytes(65521, 7)},
        {u"sub/plain.bin", 0, PatternBytes(1000, 8)},
        {u"sub/small9.txt", 9, "tiny"},
    };
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->CreateDirectory(u"sub"), S_OK);
    Tree expected = {{"sub/", ""}};
    for (const auto& file : kFiles) {
        WriteStorageFile(archive.Get(), file.path, file.content, file.level);
        EXPECT_EQ(Record(archive.Get(), file.path).flags & cfs::kEntryCompressed, file.level != 0 ? 1 : 0);
        expected[plat::ToUtf8(file.path)] = file.content;
    }

    ComPtr<ICoFile> savedHost = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(archive->SaveAsArchive(savedHost.Get(), &progress), S_OK);
    EXPECT_TRUE(progress.errors.empty());
    ComPtr<CCoCFS> saved = Reopen(FileBytes(savedHost.Get()));
    ASSERT_TRUE(saved);
    for (const auto& file : kFiles) {
        EXPECT_TRUE(ReadStorageFile(saved.Get(), file.path) == file.content) << plat::ToUtf8(file.path);
        EXPECT_EQ(Record(saved.Get(), file.path).flags & cfs::kEntryCompressed, 0);
    }

    ASSERT_EQ(Extract(archive.Get(), "direct", &progress), S_OK);
    ExpectSameTree(expected, HostTree(Host("direct")));
    ASSERT_EQ(Extract(saved.Get(), "saved", &progress), S_OK);
    ExpectSameTree(expected, HostTree(Host("saved")));
    EXPECT_TRUE(progress.errors.empty());
}

// An encrypted file cannot be read without its key: the save makes it empty, says so through
// OnError, and still counts its size; the plain file beside it goes over in 65520 + 34480.
TEST_F(TreeCopy, SaveOfAnEncryptedFileKeepsItEmptyAndReportsIt) {
    const std::string secret = PatternBytes(5000, 9);
    const std::string& big = files_.at("docs/big.dat");
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> archive = NewArchive(host.Get());
    ASSERT_TRUE(archive);
    WriteStorageFile(archive.Get(), u"secret.dat", secret, 0, "key of the test");
    WriteStorageFile(archive.Get(), u"big.dat", big);
    ASSERT_EQ(Record(archive.Get(), u"secret.dat").flags & cfs::kEntryEncrypted, cfs::kEntryEncrypted);

    ComPtr<ICoFile> savedHost = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(archive->SaveAsArchive(savedHost.Get(), &progress), S_OK);
    EXPECT_EQ(progress.errors, std::vector<std::u16string>{u"\\secret.dat"});
    EXPECT_EQ(progress.Only("begin"), std::vector<std::string>{"begin \\big.dat"}) << "no begin for the encrypted";
    EXPECT_EQ(progress.Only("file"), (std::vector<std::string>{"file 100000 65520", "file 100000 100000"}));
    EXPECT_EQ(progress.Only("total"), (std::vector<std::string>{"total 105000 65520", "total 105000 100000"}));
    EXPECT_EQ(progress.Only("count"), std::vector<std::string>{"count 2 1"});

    ComPtr<CCoCFS> saved = Reopen(FileBytes(savedHost.Get()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(Names(saved.Get(), u"*"), (std::vector<std::u16string>{u"secret.dat", u"big.dat"}));
    EXPECT_EQ(ReadStorageFile(saved.Get(), u"secret.dat"), "");
    EXPECT_TRUE(ReadStorageFile(saved.Get(), u"big.dat") == big);

    // Extracting it to the host: the same, an empty file and an error.
    RecordingProgress extracting;
    ASSERT_EQ(Extract(archive.Get(), "out", &extracting), S_OK);
    EXPECT_EQ(extracting.errors, std::vector<std::u16string>{u"\\secret.dat"});
    ExpectSameTree(Tree{{"big.dat", big}, {"secret.dat", ""}}, HostTree(Host("out")));
}

TEST_F(TreeCopy, ProgressOfOneFileInOneAndTwoPasses) {
    std::filesystem::create_directories(Host("one"));
    WriteHostFile(Host("one/big.dat"), files_.at("docs/big.dat"));
    ComPtr<ICoStorage> source = HostStorage(Host("one"));
    const std::vector<std::string> copying = {"begin \\big.dat",        "total 100000 65520", "file 100000 65520",
                                              "total 100000 100000", "file 100000 100000",  "count 1 1"};
    {
        SCOPED_TRACE("save: a counting pass, then the copying pass");
        ComPtr<ICoFile> host = NewMemFile();
        RecordingProgress progress;
        ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
        std::vector<std::string> expected = {"filter \\big.dat", "filter \\big.dat"};
        expected.insert(expected.end(), copying.begin(), copying.end());
        EXPECT_EQ(progress.calls, expected);
    }
    {
        SCOPED_TRACE("copy: one pass");
        ComPtr<ICoFile> host = NewMemFile();
        ComPtr<CCoCFS> destination = NewArchive(host.Get());
        RecordingProgress progress;
        ASSERT_EQ(source->CopyTo(u"*.*", destination.Get(), &progress), S_OK);
        std::vector<std::string> expected = {"filter \\big.dat"};
        expected.insert(expected.end(), copying.begin(), copying.end());
        EXPECT_EQ(progress.calls, expected);
        EXPECT_TRUE(ReadStorageFile(destination.Get(), u"big.dat") == files_.at("docs/big.dat"));
    }
}

TEST_F(TreeCopy, FilteredDirectoryIsSkippedWithEverythingBelowIt) {
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    progress.onFilter = [](const std::u16string& path) { return path == u"\\docs" || path == u"\\deep\\a"; };
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    for (const std::string& call : progress.Only("filter")) {
        EXPECT_NE(call.rfind("filter \\docs\\", 0), 0u) << call;
        EXPECT_NE(call.rfind("filter \\deep\\a\\", 0), 0u) << call;
    }
    ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->Exists(u"docs"), 0);
    EXPECT_EQ(archive->Exists(u"deep/a"), 0);
    EXPECT_EQ(archive->IsDirectory(u"deep"), 1);
    EXPECT_TRUE(ReadStorageFile(archive.Get(), u"chunk.dat") == files_.at("chunk.dat"));
}

TEST_F(TreeCopy, IntoAReadOnlyArchiveWithErrorsPassedOverCreatesNothing) {
    ComPtr<ICoFile> host = NewMemFile();
    NewArchive(host.Get()).Reset();
    const Bytes before = FileBytes(host.Get());
    ComPtr<CCoCFS> destination = OpenArchiveIn(host.Get(), true);
    ASSERT_TRUE(destination);
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    RecordingProgress progress;
    ASSERT_EQ(source->CopyTo(u"\\*.*", destination.Get(), &progress), S_OK);
    // Each top-level entry fails; a directory that cannot be made is not entered.
    for (const char16_t* path : {u"\\docs", u"\\empty", u"\\deep", u"\\zero.bin", u"\\chunk.dat"}) {
        EXPECT_NE(std::find(progress.errors.begin(), progress.errors.end(), path), progress.errors.end())
            << plat::ToUtf8(path);
    }
    for (const std::u16string& path : progress.errors) {
        EXPECT_EQ(path.find(u'\\', 1), std::u16string::npos) << plat::ToUtf8(path);
    }
    EXPECT_TRUE(Names(destination.Get(), u"*").empty());
    destination.Reset();
    EXPECT_EQ(FileBytes(host.Get()), before);
}

// Host names no archive may hold (Linux allows ':', '\\' and control characters) never reach
// an archive: the host enumeration does not list them.
TEST_F(TreeCopy, HostNamesNoArchiveMayHoldAreLeftOut) {
    const std::string folder = Host("names");
    std::filesystem::create_directories(folder);
    for (const char* name : {"back\\slash.txt", "colon:x.txt", "ctl\x01.txt", "ok.txt"}) {
        WriteHostFile(folder + "/" + name, name);
    }
    ComPtr<ICoStorage> source = HostStorage(folder);
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    EXPECT_EQ(progress.Only("begin"), std::vector<std::string>{"begin \\ok.txt"});
    ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(Names(archive.Get(), u"*"), std::vector<std::u16string>{u"ok.txt"});
}

// An encrypted file cannot be copied: OnError answering 0 lets the save go on, non-zero ends it
// with E_FAIL; either way the archive is committed and valid, holding what was copied so far.
TEST_F(TreeCopy, OnErrorDecidesWhetherTheSaveGoesOn) {
    ComPtr<ICoFile> sourceHost = NewMemFile();
    ComPtr<CCoCFS> source = NewArchive(sourceHost.Get());
    ASSERT_TRUE(source);
    WriteStorageFile(source.Get(), u"a.txt", "first");
    WriteStorageFile(source.Get(), u"b.key", "locked", 0, "key");
    WriteStorageFile(source.Get(), u"c.txt", "last");
    for (const BOOL abort : {FALSE, TRUE}) {
        SCOPED_TRACE(abort);
        ComPtr<ICoFile> host = NewMemFile();
        RecordingProgress progress;
        progress.onError = [abort](const std::u16string&) { return abort; };
        EXPECT_EQ(source->SaveAsArchive(host.Get(), &progress), abort ? E_FAIL : S_OK);
        EXPECT_EQ(progress.errors, std::vector<std::u16string>{u"\\b.key"});
        ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
        ASSERT_TRUE(archive) << "the partial archive was committed";
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"a.txt"), "first");
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"b.key"), "");
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"c.txt"), abort ? "" : "last") << "made by the counting pass";
    }
}

// A destination that runs out of room takes only part of a file: that is a failure reported
// through OnError, not a success; the files that fit are whole.
TEST_F(TreeCopy, AFileThatDoesNotFitIsReported) {
    std::filesystem::create_directories(Host("fit"));
    WriteHostFile(Host("fit/a.dat"), files_.at("docs/big.dat"));
    WriteHostFile(Host("fit/b.txt"), files_.at("deep/a/note.txt"));
    ComPtr<ICoStorage> source = HostStorage(Host("fit"));
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> destination;
    ASSERT_EQ(CreateCFS(destination.ReleaseAndGetAddressOf()), S_OK);
    // Room for the index and the first chunk of a.dat, not for its second.
    ASSERT_EQ(CCoCFS::CreateOn(destination.Get(), host.Get(), 80 * 1024, 512, FALSE), S_OK);
    RecordingProgress progress;
    ASSERT_EQ(source->CopyTo(u"*.*", destination.Get(), &progress), S_OK);
    EXPECT_EQ(progress.errors, std::vector<std::u16string>{u"\\a.dat"});
    EXPECT_TRUE(ReadStorageFile(destination.Get(), u"b.txt") == files_.at("deep/a/note.txt"));
}

// A destination file that takes fewer bytes than it is given, without an error, has not received
// the file: the copy reports it instead of counting it done.
TEST_F(TreeCopy, AShortWriteIsReported) {
    std::filesystem::create_directories(Host("one"));
    WriteHostFile(Host("one/a.dat"), files_.at("docs/big.dat"));
    ComPtr<ICoStorage> source = HostStorage(Host("one"));
    ComPtr<testing::CRecordingStorage> destination = testing::NewRecordingStorage();
    ComPtr<testing::CScriptedFile> target = testing::NewScriptedFile();
    target->writeLimit = 1000;
    destination->openFile = testing::AsFile(target);
    RecordingProgress progress;
    ASSERT_EQ(source->CopyTo(u"*.*", destination.Get(), &progress), S_OK);
    EXPECT_EQ(progress.errors, std::vector<std::u16string>{u"\\a.dat"});
    EXPECT_EQ(progress.Only("file"), std::vector<std::string>{"file 100000 1000"}) << "no piece after the short one";
}

TEST_F(TreeCopy, HostFileTimeArrivesRawInTheArchiveAndGoesBack) {
    const std::string path = Host("src/docs/big.dat");
    const timespec times[2] = {{1577836800, 500000000}, {1577836800, 500000000}};  // 2020-01-01 00:00:00.5
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    constexpr ULONGLONG kFileTime = (1577836800ull + 11644473600ull) * 10000000ull + 5000000ull;

    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    ComPtr<ICoFile> host = NewMemFile();
    ASSERT_EQ(source->SaveAsArchive(host.Get(), nullptr), S_OK);
    ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
    ASSERT_TRUE(archive);
    const ULONGLONG listed = Record(archive.Get(), u"docs/big.dat").time;  // a packed field: copied out
    EXPECT_EQ(listed, kFileTime);
    ComPtr<ICoFile> file;
    ASSERT_EQ(archive->OpenFile(file.ReleaseAndGetAddressOf(), u"docs/big.dat", GENERIC_READ, OPEN_EXISTING), S_OK);
    ULONGLONG time = 0;
    ASSERT_EQ(file->GetTime(&time), S_OK);
    EXPECT_EQ(time, kFileTime);
    file.Reset();

    // Back on the host the same number is a FILETIME again: the moment survives the round trip.
    ASSERT_EQ(Extract(archive.Get(), "out"), S_OK);
    struct stat info {};
    ASSERT_EQ(stat(Host("out/docs/big.dat").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1577836800);
    EXPECT_EQ(info.st_mtim.tv_nsec, 500000000);
}

TEST_F(TreeCopy, LinksBackIntoTheTreeEndTheWalkThroughOnError) {
    const std::string folder = Host("looped");
    std::filesystem::create_directories(folder + "/sub");
    WriteHostFile(folder + "/sub/file.txt", "in sub");
    std::filesystem::create_directory_symlink("..", folder + "/sub/back");  // to the top
    std::filesystem::create_directory_symlink(".", folder + "/self");
    ComPtr<ICoStorage> source = HostStorage(folder);
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    ASSERT_FALSE(progress.errors.empty());
    for (const std::u16string& error : progress.errors) {
        EXPECT_TRUE(error.find(u"back") != std::u16string::npos || error.find(u"self") != std::u16string::npos)
            << plat::ToUtf8(error);
    }
    ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(ReadStorageFile(archive.Get(), u"sub/file.txt"), "in sub");
    // The top directory counts as entered: a link back to it is not walked again.
    EXPECT_EQ(archive->Exists(u"self/sub"), 0);
    EXPECT_EQ(archive->Exists(u"sub/back/sub"), 0);
}

TEST_F(TreeCopy, LinksThatMultiplyTheTreeCopyEachFolderOnce) {
    // Each level links twice to the next: followed blindly that is 2^40 walks of the last folder.
    const std::string folder = Host("fanned");
    constexpr int kLevels = 40;
    for (int i = 0; i <= kLevels; ++i) std::filesystem::create_directories(folder + "/d" + std::to_string(i));
    WriteHostFile(folder + "/d" + std::to_string(kLevels) + "/leaf.txt", "leaf");
    for (int i = 0; i < kLevels; ++i) {
        const std::string next = "../d" + std::to_string(i + 1);
        std::filesystem::create_directory_symlink(next, folder + "/d" + std::to_string(i) + "/x");
        std::filesystem::create_directory_symlink(next, folder + "/d" + std::to_string(i) + "/y");
    }
    ComPtr<ICoStorage> source = HostStorage(folder);
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    ASSERT_TRUE(Reopen(FileBytes(host.Get())));
    // Each of the 41 folders is walked once, wherever the walk reaches it first, so the leaf is
    // copied once; the other 80 ways into a folder are each reported once (not again by the
    // copying pass) and not walked.
    EXPECT_EQ(progress.Only("begin").size(), 1u);
    EXPECT_EQ(progress.errors.size(), 2u * kLevels);
}

TEST_F(TreeCopy, MountTableRefusesACopyIntoTheSourcesOwnSubfolder) {
    std::filesystem::create_directories(Host("other"));
    ComPtr<ICoFileSystem> fileSystem;
    ASSERT_EQ(CCoFileSystem::Create(fileSystem.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(fileSystem->Mount(u"src", HostStorage(Host("src")).Get()), S_OK);
    ASSERT_EQ(fileSystem->Mount(u"inside", HostStorage(Host("src/docs")).Get()), S_OK);
    ASSERT_EQ(fileSystem->Mount(u"other", HostStorage(Host("other")).Get()), S_OK);
    const Tree before = HostTree(Host("src"));

    EXPECT_EQ(fileSystem->Copy(u"src:\\*.*", u"inside:\\", nullptr), E_INVALIDARG);
    EXPECT_EQ(fileSystem->Copy(u"src:\\*.*", u"src:\\deep", nullptr), E_INVALIDARG) << "one storage";
    EXPECT_EQ(fileSystem->Copy(u"src:\\docs\\*.*", u"inside:\\", nullptr), E_INVALIDARG) << "a folder into itself";
    ExpectSameTree(before, HostTree(Host("src")));

    // Beside the source is fine.
    ASSERT_EQ(fileSystem->Copy(u"src:\\docs\\*.*", u"other:\\", nullptr), S_OK);
    EXPECT_TRUE(plat::testing::ReadHostFile(Host("other/big.dat")) == files_.at("docs/big.dat"));
    fileSystem->Unmount(u"src");
    fileSystem->Unmount(u"inside");
    fileSystem->Unmount(u"other");
}

// --- Crafted archives ----------------------------------------------------------------------------

// Renames the entry `from` of the raw archive to `to` (same length) in place, with its extension
// index, as a writer that does not check names would have stored it.
void RenameRaw(Bytes& raw, const std::u16string& from, const std::u16string& to) {
    ASSERT_EQ(from.size(), to.size());
    const size_t entry = FindRawEntry(raw, from);
    ASSERT_NE(entry, SIZE_MAX) << plat::ToUtf8(from);
    const size_t dot = to.rfind(u'.');
    raw[entry + cfs::entry_offset::kExtension] = static_cast<BYTE>(dot == std::u16string::npos ? 0 : dot + 1);
    for (size_t i = 0; i < to.size(); ++i) cfs::StoreU16(&raw[entry + cfs::entry_offset::kName + 2 * i], to[i]);
}

// Makes the directory `directory` of the raw archive list `child` (another entry) as its first
// and last child, so its children are `child` and the siblings that follow it.
void PointChildrenAt(Bytes& raw, const std::u16string& directory, const std::u16string& child) {
    const size_t dir = FindRawEntry(raw, directory);
    const size_t target = FindRawEntry(raw, child);
    ASSERT_NE(dir, SIZE_MAX);
    ASSERT_NE(target, SIZE_MAX);
    const BYTE slot = raw[target + cfs::entry_offset::kOwnSlot];
    const DWORD block = static_cast<DWORD>((target - slot * 8ull) / 16);
    raw[dir + cfs::entry_offset::kFirstChildSlot] = slot;
    raw[dir + cfs::entry_offset::kLastChildSlot] = slot;
    cfs::StoreU32(&raw[dir + cfs::entry_offset::kFirstUnit], block);
    cfs::StoreU32(&raw[dir + cfs::entry_offset::kSizeOrLastBlock], block);
}

TEST_F(TreeCopy, CraftedNamesExtractNothingOutsideTheDestination) {
    ComPtr<ICoFile> host = NewMemFile();
    {
        ComPtr<CCoCFS> archive = NewArchive(host.Get());
        ASSERT_EQ(archive->CreateDirectory(u"QQ"), S_OK);             // becomes ".."
        WriteStorageFile(archive.Get(), u"QQ/escaped.txt", "out");
        WriteStorageFile(archive.Get(), u"PP", "dotdot file");        // becomes ".."
        WriteStorageFile(archive.Get(), u"KK", "colon");              // becomes "K:"
        WriteStorageFile(archive.Get(), u"XX", "control");            // becomes "\x01X"
        ASSERT_EQ(archive->CreateDirectory(u"DD"), S_OK);             // becomes "."
        WriteStorageFile(archive.Get(), u"DD/dot.txt", "dot");
        WriteStorageFile(archive.Get(), u"good.txt", "good");
    }
    Bytes raw = FileBytes(host.Get());
    RenameRaw(raw, u"QQ", u"..");
    RenameRaw(raw, u"PP", u"..");
    RenameRaw(raw, u"KK", u"K:");
    RenameRaw(raw, u"XX", u"\x01X");
    const size_t dot = FindRawEntry(raw, u"DD");
    ASSERT_NE(dot, SIZE_MAX);
    raw[dot] = 1;  // "D" ... then "."
    cfs::StoreU16(&raw[dot + cfs::entry_offset::kName], u'.');
    cfs::StoreU16(&raw[dot + cfs::entry_offset::kName + 2], 0);
    raw[dot + cfs::entry_offset::kExtension] = 1;

    ComPtr<CCoCFS> archive = Reopen(raw);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->Exists(u"good.txt"), 1);
    std::filesystem::create_directories(Host("parent"));
    WriteHostFile(Host("parent/keep.txt"), "keep");
    RecordingProgress progress;
    ASSERT_EQ(Extract(archive.Get(), "parent/dest", &progress), S_OK);
    ExpectSameTree(Tree{{"dest/", ""}, {"dest/good.txt", "good"}, {"keep.txt", "keep"}}, HostTree(Host("parent")));
    EXPECT_FALSE(plat::testing::HostExists(Host("escaped.txt")));
    EXPECT_NE(std::find(progress.errors.begin(), progress.errors.end(), u"\\\x01X"), progress.errors.end());
    for (const std::string& call : progress.Only("begin")) EXPECT_EQ(call, "begin \\good.txt");

    // A save ended by OnError at such a name stops in its counting pass: nothing is copied.
    RecordingProgress aborting;
    aborting.onError = [](const std::u16string&) { return TRUE; };
    ComPtr<ICoFile> abortedHost = NewMemFile();
    EXPECT_EQ(archive->SaveAsArchive(abortedHost.Get(), &aborting), E_FAIL);
    EXPECT_EQ(aborting.errors.size(), 1u);
    EXPECT_TRUE(aborting.Only("begin").empty());

    // A save of it keeps only the plain name too.
    ComPtr<ICoFile> savedHost = NewMemFile();
    ASSERT_EQ(archive->SaveAsArchive(savedHost.Get(), nullptr), S_OK);
    ComPtr<CCoCFS> saved = Reopen(FileBytes(savedHost.Get()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(Names(saved.Get(), u"*"), std::vector<std::u16string>{u"good.txt"});
}

// Directory links of a damaged archive that lead back to an ancestor, or list one directory in
// two places, must not keep the walk going: each directory is entered once and a repeat is
// reported. (Two directories that each list both would take a walk without that guard 2^depth
// steps.)
TEST_F(TreeCopy, CraftedDirectoryLoopsEnd) {
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    };
    const Case kCases[] = {
        {"a subdirectory whose child is its parent",
         [](Bytes& raw) { PointChildrenAt(raw, u"L2", u"L1"); }},
        {"two directories that list themselves and each other",
         [](Bytes& raw) {
             PointChildrenAt(raw, u"L1", u"L1");
             PointChildrenAt(raw, u"M1", u"L1");
         }},
        {"a directory listed by two parents", [](Bytes& raw) { PointChildrenAt(raw, u"M1", u"L2"); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        ComPtr<ICoFile> host = NewMemFile();
        {
            ComPtr<CCoCFS> archive = NewArchive(host.Get());
            ASSERT_EQ(archive->CreateDirectory(u"L1"), S_OK);
            ASSERT_EQ(archive->CreateDirectory(u"M1"), S_OK);
            ASSERT_EQ(archive->CreateDirectory(u"L1/L2"), S_OK);
            WriteStorageFile(archive.Get(), u"L1/L2/f.txt", "f");
        }
        Bytes raw = FileBytes(host.Get());
        c.damage(raw);
        ComPtr<CCoCFS> archive = Reopen(raw);
        ASSERT_TRUE(archive);

        RecordingProgress progress;
        ComPtr<ICoFile> savedHost = NewMemFile();
        EXPECT_EQ(archive->SaveAsArchive(savedHost.Get(), &progress), S_OK);
        EXPECT_FALSE(progress.errors.empty()) << "the loop is reported";
        ComPtr<CCoCFS> saved = Reopen(FileBytes(savedHost.Get()));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->IsDirectory(u"L1"), 1);

        RecordingProgress extracting;
        const std::string folder = std::string("out-") + std::to_string(&c - kCases);
        EXPECT_EQ(Extract(archive.Get(), folder, &extracting), S_OK);
        EXPECT_FALSE(extracting.errors.empty());
    }
}

TEST_F(TreeCopy, CopyFilesArguments) {
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    ComPtr<CCoCFS> holder;
    ASSERT_EQ(CreateCFS(holder.ReleaseAndGetAddressOf()), S_OK);
    ComPtr<ICoFile> host = NewMemFile();
    ComPtr<CCoCFS> destination = NewArchive(host.Get());
    EXPECT_EQ(CopyFiles(source.Get(), nullptr, u"*.*", holder.Get(), nullptr, false), E_INVALIDARG);
    EXPECT_EQ(CopyFiles(source.Get(), destination.Get(), u"*.*", nullptr, nullptr, false), E_INVALIDARG);
    EXPECT_TRUE(FAILED(CopyFiles(source.Get(), destination.Get(), u"*.none", holder.Get(), nullptr, false)))
        << "nothing matches";
    EXPECT_TRUE(Names(destination.Get(), u"*").empty());

    // A pattern with a directory part copies that directory's matches; their subtrees come whole.
    ASSERT_EQ(CopyFiles(source.Get(), destination.Get(), u"\\docs\\big*", holder.Get(), nullptr, true), S_OK);
    EXPECT_EQ(Names(destination.Get(), u"*"), std::vector<std::u16string>{u"big.dat"});
    ASSERT_EQ(source->SetCurrentDirectory(u"deep"), S_OK);
    ASSERT_EQ(CopyFiles(source.Get(), destination.Get(), u"a", holder.Get(), nullptr, false), S_OK);
    EXPECT_EQ(destination->IsDirectory(u"a/b"), 1);
    EXPECT_TRUE(ReadStorageFile(destination.Get(), u"a/note.txt") == files_.at("deep/a/note.txt"));
    // The counters stay as the last copy left them.
    EXPECT_EQ(holder->CopyState().filesCounted, 1u);
    EXPECT_EQ(holder->CopyState().filesCopied, 1u);
    EXPECT_EQ(holder->CopyState().progress, nullptr);
}

// The copying pass of a save walks what the counting pass listed: a file that appears between
// the passes is neither counted nor copied, one that goes is reported and stays empty, and the
// totals describe what the archive holds.
TEST_F(TreeCopy, TheCopyingPassOfASaveWalksWhatTheCountingPassListed) {
    std::filesystem::create_directories(Host("moving/sub"));
    WriteHostFile(Host("moving/a.txt"), std::string("alpha"));
    WriteHostFile(Host("moving/b.txt"), std::string("beta"));
    WriteHostFile(Host("moving/sub/c.txt"), std::string("gamma"));
    ComPtr<ICoStorage> source = HostStorage(Host("moving"));
    ComPtr<ICoFile> host = NewMemFile();
    RecordingProgress progress;
    int asked = 0;
    progress.onFilter = [&](const std::u16string& path) {
        // "\a.txt" comes first in both passes: its second filter call opens the copying pass.
        if (path == u"\\a.txt" && ++asked == 2) {
            std::filesystem::remove(Host("moving/b.txt"));
            WriteHostFile(Host("moving/late.txt"), std::string("late"));
            WriteHostFile(Host("moving/sub/late.txt"), std::string("late"));
        }
        return FALSE;
    };
    ASSERT_EQ(source->SaveAsArchive(host.Get(), &progress), S_OK);
    ASSERT_EQ(asked, 2);
    EXPECT_EQ(progress.errors, std::vector<std::u16string>{u"\\b.txt"});
    ASSERT_FALSE(progress.Only("count").empty());
    EXPECT_EQ(progress.Only("count").back(), "count 3 2");
    EXPECT_TRUE(progress.Only("begin") ==
                (std::vector<std::string>{"begin \\a.txt", "begin \\b.txt", "begin \\sub\\c.txt"}));
    ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
    ASSERT_TRUE(archive);
    EXPECT_EQ(ReadStorageFile(archive.Get(), u"a.txt"), "alpha");
    EXPECT_EQ(ReadStorageFile(archive.Get(), u"b.txt"), "");
    EXPECT_EQ(ReadStorageFile(archive.Get(), u"sub/c.txt"), "gamma");
    EXPECT_EQ(archive->Exists(u"late.txt"), 0);
    EXPECT_EQ(archive->Exists(u"sub/late.txt"), 0);
}

// A one-pass copy fills the file it has just made empty instead of opening it a second time; a
// file that cannot be made is tried again by the copy, and both failures are reported.
TEST_F(TreeCopy, OnePassOpensADestinationFileOnceWhenItCanBeMade) {
    std::filesystem::create_directories(Host("one"));
    WriteHostFile(Host("one/x.txt"), std::string("payload"));
    ComPtr<ICoStorage> source = HostStorage(Host("one"));
    struct Case {
        const char* name;
        bool opens;
        size_t openCalls;
        std::vector<std::u16string> errors;
    };
    const Case cases[] = {
        {"the file is made", true, 1, {}},
        {"the file cannot be made", false, 2, {u"\\x.txt", u"\\x.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPtr<testing::CRecordingStorage> destination = testing::NewRecordingStorage();
        ComPtr<testing::CScriptedFile> file = testing::NewScriptedFile();
        if (c.opens) destination->openFile = testing::AsFile(file);
        RecordingProgress progress;
        ASSERT_EQ(source->CopyTo(u"*.*", destination.Get(), &progress), S_OK);
        const size_t opened = std::count_if(destination->journal.begin(), destination->journal.end(),
                                            [](const std::string& line) { return line.rfind("OpenFile ", 0) == 0; });
        EXPECT_EQ(opened, c.openCalls);
        EXPECT_EQ(progress.errors, c.errors);
        EXPECT_EQ(file->data, c.opens ? "payload" : "");
    }
}

// The archive knows where its host file ends from its own writes: a save asks the host for its
// size as often for 40 small files as for 8, and the archive is the same on a host that grows
// when a seek passes its end. An extraction seeks once and reads once per small file (its chunk
// header and data in one read), plus one of each per index block read. Both archives extract whole.
TEST_F(TreeCopy, SmallFilesCostTheHostNoSizeQueryAndOneSeekAndReadEach) {
    struct Counts {
        int sizeQueries = 0;
        int readSeeks = 0;
        int reads = 0;
    };
    const auto run = [&](int files) {
        const std::string folder = "small" + std::to_string(files);
        std::filesystem::create_directories(Host(folder));
        for (int i = 0; i < files; ++i) {
            WriteHostFile(Host(folder + "/f" + std::to_string(100 + i) + ".bin"),
                          std::string(300 + 97 * i, static_cast<char>('a' + i % 26)));
        }
        ComPtr<ICoStorage> source = HostStorage(Host(folder));
        ComPtr<testing::CScriptedFile> host = testing::NewScriptedFile();
        Counts counts;
        // Folders made in an archive take the time of their making: both saves run at one frozen
        // second, so their bytes can be compared.
        plat::ClockSetManual(true);
        EXPECT_EQ(SaveTreeAsArchive(source.Get(), host.Get(), nullptr, nullptr, false), S_OK);
        counts.sizeQueries = host->sizeQueries;
        // A memory file grows when a seek passes its end, the scripted file does not: the
        // archive is the same on both.
        ComPtr<ICoFile> memory = NewMemFile();
        EXPECT_EQ(SaveTreeAsArchive(source.Get(), memory.Get(), nullptr, nullptr, false), S_OK);
        plat::ClockSetManual(false);
        const Bytes onMemory = FileBytes(memory.Get());
        EXPECT_TRUE(std::string(onMemory.begin(), onMemory.end()) == host->data);
        ComPtr<testing::CScriptedFile> reader = testing::NewScriptedFile(host->data);
        ComPtr<CCoCFS> archive = OpenArchiveIn(reader.Get(), true);
        EXPECT_TRUE(archive);
        if (!archive) return counts;
        const int seeksBefore = reader->seeks;
        const int readsBefore = reader->reads;
        EXPECT_EQ(Extract(archive.Get(), folder + ".out"), S_OK);
        counts.readSeeks = reader->seeks - seeksBefore;
        counts.reads = reader->reads - readsBefore;
        ExpectSameTree(HostTree(Host(folder)), HostTree(Host(folder + ".out")));
        return counts;
    };
    const Counts few = run(8);
    const Counts many = run(40);
    EXPECT_EQ(many.sizeQueries, few.sizeQueries);
    EXPECT_LE(many.readSeeks - few.readSeeks, 32 + 4) << "one seek per file, and the larger archive's index blocks";
    EXPECT_LE(many.reads - few.reads, 32 + 4) << "one read per file, and the larger archive's index blocks";
}

// Without a progress to report sizes to, a save lists plain files by name and kind only and takes
// each file's time from its open: the archive is the one a save with a progress makes, byte for
// byte, in both kinds.
TEST_F(TreeCopy, ASaveWithoutAProgressIsTheSaveWithOne) {
    const timespec stamp[2] = {{1500000000, 250000000}, {1500000000, 250000000}};
    for (const auto& [path, content] : files_) {
        ASSERT_EQ(utimensat(AT_FDCWD, Host("src/" + path).c_str(), stamp, 0), 0) << path;
    }
    ComPtr<ICoStorage> source = HostStorage(Host("src"));
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "pack" : "save");
        // Folders made in an archive take the time of their making: one frozen second for both.
        plat::ClockSetManual(true);
        ComPtr<ICoFile> without = NewMemFile();
        ComPtr<ICoFile> with = NewMemFile();
        RecordingProgress progress;
        EXPECT_EQ(SaveTreeAsArchive(source.Get(), without.Get(), nullptr, nullptr, compact), S_OK);
        EXPECT_EQ(SaveTreeAsArchive(source.Get(), with.Get(), &progress, nullptr, compact), S_OK);
        plat::ClockSetManual(false);
        EXPECT_TRUE(progress.errors.empty());
        const Bytes raw = FileBytes(without.Get());
        EXPECT_TRUE(raw == FileBytes(with.Get()));
        ComPtr<CCoCFS> archive = Reopen(raw);
        ASSERT_TRUE(archive);
        const ULONGLONG time = Record(archive.Get(), u"docs/big.dat").time;  // a packed field: copied out
        EXPECT_EQ(time, (1500000000ull + 11644473600ull) * 10000000ull + 2500000ull);
        ASSERT_EQ(Extract(archive.Get(), compact ? "packed" : "saved"), S_OK);
        ExpectSameTree(HostTree(Host("src")), HostTree(Host(compact ? "packed" : "saved")));
    }
}

// A host directory is read where it was listed: renamed while its files are being copied, and a
// new one put under its name, the copy still takes every file of the folder it listed.
TEST_F(TreeCopy, FilesComeFromTheFolderThatWasListed) {
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save (the copying pass)" : "one-pass copy");
        const std::string folder = save ? "saved" : "copied";
        std::filesystem::create_directories(Host(folder + "/sub"));
        WriteHostFile(Host(folder + "/sub/a.txt"), std::string("listed a"));
        WriteHostFile(Host(folder + "/sub/b.txt"), std::string("listed b"));
        ComPtr<ICoStorage> source = HostStorage(Host(folder));
        RecordingProgress progress;
        ComPtr<CCoCFS> archive = CopyChanging(source.Get(), save, u"\\sub\\a.txt", [&] {
            std::filesystem::rename(Host(folder + "/sub"), Host(folder + "/moved"));
            std::filesystem::create_directories(Host(folder + "/sub"));
            WriteHostFile(Host(folder + "/sub/a.txt"), std::string("newcomer a"));
            WriteHostFile(Host(folder + "/sub/b.txt"), std::string("newcomer b"));
        }, &progress);
        EXPECT_TRUE(progress.errors.empty());
        ASSERT_TRUE(archive);
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"sub/a.txt"), "listed a");
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"sub/b.txt"), "listed b");
    }
}

// A rooted host storage lists no link that leads out of its root, whether the walk reads names
// and kinds only or everything: the save leaves such links out without a report, as the storage's
// own enumerator does, and copies the links that stay inside.
TEST_F(TreeCopy, LinksOutOfTheRootAreNotListed) {
    WriteHostFile(Host("secret.txt"), std::string("outside the root"));
    std::filesystem::create_directories(Host("fenced/sub"));
    WriteHostFile(Host("fenced/sub/kept.txt"), std::string("inside"));
    std::filesystem::create_symlink(Host("secret.txt"), Host("fenced/out.txt"));
    std::filesystem::create_directory_symlink(Host(""), Host("fenced/sub/up"));
    std::filesystem::create_symlink("sub/kept.txt", Host("fenced/in.txt"));
    ComPtr<ICoStorage> source = HostStorage(Host("fenced"));
    for (const bool withProgress : {false, true}) {
        SCOPED_TRACE(withProgress ? "with a progress" : "without a progress");
        RecordingProgress progress;
        ComPtr<ICoFile> host = NewMemFile();
        ASSERT_EQ(SaveTreeAsArchive(source.Get(), host.Get(), withProgress ? &progress : nullptr, nullptr, false), S_OK);
        EXPECT_TRUE(progress.errors.empty());
        ComPtr<CCoCFS> archive = Reopen(FileBytes(host.Get()));
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->Exists(u"out.txt"), 0);
        EXPECT_EQ(archive->Exists(u"sub/up"), 0);
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"in.txt"), "inside");
        EXPECT_EQ(ReadStorageFile(archive.Get(), u"sub/kept.txt"), "inside");
    }
}

// A listed file that is something else by the time it is copied is opened by its path, as every
// file was before: a link swapped in is followed only where the root's fence allows, so nothing
// outside the root reaches the archive; a name changed to another case is still found.
TEST_F(TreeCopy, AFileThatChangedAfterTheListingIsOpenedByItsPath) {
    WriteHostFile(Host("secret.txt"), std::string("outside the root"));
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;  // given the file's host path
        std::string copied;
        bool reported;
    };
    const Case cases[] = {
        {"a link out of the root", [&](const std::string& file) {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(Host("secret.txt"), file);
         }, "", true},
        {"a link inside the root", [&](const std::string& file) {
             std::filesystem::remove(file);
             std::filesystem::create_symlink("other.txt", file);
         }, "the other file", false},
        {"renamed to another case", [&](const std::string& file) {
             std::filesystem::rename(file, file.substr(0, file.size() - 8) + "FILE.TXT");
         }, "listed", false},
        {"removed", [&](const std::string& file) { std::filesystem::remove(file); }, "", true},
    };
    int run = 0;
    for (const Case& c : cases) {
        for (const bool save : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (save ? ", save" : ", one-pass copy"));
            const std::string folder = "changing" + std::to_string(run++);
            std::filesystem::create_directories(Host(folder));
            WriteHostFile(Host(folder + "/file.txt"), std::string("listed"));
            WriteHostFile(Host(folder + "/other.txt"), std::string("the other file"));
            ComPtr<ICoStorage> source = HostStorage(Host(folder));
            RecordingProgress progress;
            ComPtr<CCoCFS> archive = CopyChanging(source.Get(), save, u"\\file.txt",
                                                  [&] { c.change(Host(folder + "/file.txt")); }, &progress);
            EXPECT_EQ(progress.errors, c.reported ? std::vector<std::u16string>{u"\\file.txt"}
                                                  : std::vector<std::u16string>{});
            ASSERT_TRUE(archive);
            EXPECT_EQ(ReadStorageFile(archive.Get(), u"file.txt"), c.copied);
            EXPECT_EQ(ReadStorageFile(archive.Get(), u"other.txt"), "the other file");
        }
    }
}

}  // namespace
}  // namespace velmora
