/*
 * Runs host files and storage files against real files in a temporary directory and checks
 * contents, positions, error codes and resource use. The fixture publishes a counting memory
 * service before each test; files bind it when they open, and teardown demands that blocks and
 * references have all come back. A shared contract table runs over both kinds of file, and the
 * tests after it cover what the table leaves to the kind: Win32 codes against E_FAIL, share modes,
 * times, large sizes and LoadData. The last tests cover the factories and the sync file
 * placeholder.
 */
#include "framework/storage/std_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/base/published.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/std_fs_file.h"
#include "framework/storage/sync_file.h"
#include "framework/testing/file_contract.h"
#include "platform/win32/file_testing.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;
using testing::FileKind;
using testing::FileSetup;

// Writers in these tests ask for both rights, so the same handle can read back or measure what it
// changed.
constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;

// A memory service that counts the blocks it hands out that are not given back yet.
class CountingMemory final : public ICoMemory {
public:
    // Blocks come from the real memory service, so the alignment checks below test its true
    // behaviour and only the counting is added.
    CountingMemory() { CCoMemory::Create(real_.ReleaseAndGetAddressOf()); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    // Reaching zero does not delete the object: it is a member of the fixture and lives until the
    // fixture is destroyed. The count can therefore be examined after the files have gone.
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    void* STDMETHODCALLTYPE Alloc(UINT size) override {
        ++allocations;
        void* block = real_->Alloc(size);
        // Only a successful allocation counts as live, and Free ignores null in the same way, so
        // the balance stays right. The allocations counter rises for each attempt, which lets a
        // test prove that none was made.
        if (block != nullptr) ++live;
        return block;
    }
    void STDMETHODCALLTYPE Free(void* block) override {
        if (block != nullptr) --live;
        real_->Free(block);
    }
    void STDMETHODCALLTYPE Copy(void* d, const void* s, UINT length) override { real_->Copy(d, s, length); }
    FLOAT STDMETHODCALLTYPE Available() override { return 0; }
    FLOAT STDMETHODCALLTYPE Total() override { return 0; }
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile**, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile**, void*, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage**, INT, INT, INT, INT, void*) override { return E_NOTIMPL; }
    UINT STDMETHODCALLTYPE GetSize(void* block) override { return real_->GetSize(block); }
    void* STDMETHODCALLTYPE Realloc(void* block, UINT size) override { return real_->Realloc(block, size); }

    int allocations = 0;
    int live = 0;
    ULONG refs = 0;

private:
    ComPtr<ICoMemory> real_;
};

// Runs each test in its own temporary directory with a counting memory service published, as the
// framework object publishes its own, so that files bind it.
class HostFileTest : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Only the memory service is filled in; the other published services stay at their
        // defaults.
        PublishedServices services;
        services.memory = &memory_;
        ASSERT_EQ(PublishServices(Key(), services), S_OK);
    }
    void TearDown() override {
        // Objects local to the test body are destroyed before TearDown runs, so files that were
        // never unloaded explicitly have been released by now. Anything still counted below is a
        // leak.
        WithdrawServices(Key());
        EXPECT_EQ(memory_.live, 0) << "every LoadData block was given back";
        EXPECT_EQ(memory_.refs, 0u) << "every file released the memory service";
        TempDirTest::TearDown();
    }

    // Publication is keyed by a framework object; any distinct address will do.
    IVelmora* Key() { return reinterpret_cast<IVelmora*>(&key_); }

    // On failure the returned pointer is null and the code is available only through hr. A caller
    // that ignores the returned pointer releases the file at once, so no handle lingers.
    ComPtr<ICoFile> OpenHost(const std::string& rel, DWORD access, DWORD disposition, HRESULT* hr = nullptr) {
        ComPtr<ICoFile> file;
        const HRESULT result = OpenStdFile(file.ReleaseAndGetAddressOf(), Win(rel).c_str(), access, disposition);
        if (hr != nullptr) *hr = result;
        return file;
    }

    CountingMemory memory_;
    // This supplies a distinct address for the publication key. Some tests also use that address
    // as a non-null starting value for out-parameters; it is never dereferenced as an object.
    int key_ = 0;
};

// --- The contract table over host files and storage files -------------------------------------

// Makes host files with the case's contents in the fixture's directory: a CCoStdFile opened
// directly, or a CCoStdFSFile opened through a storage rooted at the directory.
class HostFileMaker final : public testing::FileMaker {
public:
    // Contract cases see only the FileMaker interface, so the same case runs unchanged whichever
    // kind is chosen here.
    HostFileMaker(FileKind kind, std::string dir) : kind_(kind), dir_(std::move(dir)) {}

    ComPtr<ICoFile> Make(const FileSetup& setup) override {
        std::string contents(static_cast<size_t>(setup.size), '\0');
        // Each byte is computed from its offset, so a case can work out the expected contents at
        // any position without keeping a copy.
        for (ULONGLONG i = 0; i < setup.size; ++i) contents[i] = static_cast<char>(testing::PatternByte(i));
        WriteHostFile(dir_ + "/case.bin", contents);
        ComPtr<ICoFile> file;
        if (kind_ == FileKind::kHost) {
            EXPECT_EQ(OpenStdFile(file.ReleaseAndGetAddressOf(), W(dir_ + "/case.bin").c_str(), kReadWrite,
                                  OPEN_EXISTING),
                      S_OK);
        } else {
            // The storage reference ends with this branch while the file is returned, so the cases
            // also rely on an opened file outliving the caller's hold on its storage.
            ComPtr<ICoStorage> storage;
            EXPECT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), W(dir_).c_str()), S_OK);
            if (storage) {
                EXPECT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"case.bin", kReadWrite, OPEN_EXISTING),
                          S_OK);
            }
        }
        return file;
    }

private:
    FileKind kind_;
    std::string dir_;
};

class HostFileContract : public HostFileTest, public ::testing::WithParamInterface<testing::FileContractParam> {};

// The parameter carries an index into the case table and not the case itself, so the table must
// list its cases in the same order on each call.
TEST_P(HostFileContract, Holds) {
    const testing::FileContractParam& param = GetParam();
    HostFileMaker maker(param.kind, dir_);
    testing::RunFileContractCase(testing::FileContractCases()[param.index], param.kind, maker);
}

// Each parameter pairs a case with one of the two kinds, and the name generator makes the pair
// readable in the test output.
INSTANTIATE_TEST_SUITE_P(HostFiles, HostFileContract,
                         ::testing::ValuesIn(testing::FileContractParams({FileKind::kHost, FileKind::kStorage})),
                         testing::FileContractTestName);

// --- Host file errors ----------------------------------------------------------------------------

// What a host file reports is the Win32 error as an HRESULT, for the opening and for every
// operation on the open file.
TEST_F(HostFileTest, FailuresAreTheHresultsOfTheWin32Errors) {
    WriteHostFile(Host("a.txt"), "0123456789");
    ASSERT_EQ(mkdir(Host("dir").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::function<HRESULT()> run;
        HRESULT expected;
    };
    // This reader stays open through the whole table. It causes the sharing violation in the
    // writer case and is the handle on which the refused write, truncate and flush are tried.
    ComPtr<ICoFile> reader = OpenHost("a.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_TRUE(reader);
    // The expected values are 0x80070000 plus the Win32 code: 0x80070020 is code 32, a sharing
    // violation, and 0x80070083 is code 131, a seek before the start. SetTime is the exception
    // with plain E_FAIL, because it bypasses the failure policy.
    const std::vector<Case> cases = {
        {"missing file in an existing directory", [&] { HRESULT hr; OpenHost("none.txt", GENERIC_READ, OPEN_EXISTING, &hr); return hr; },
         static_cast<HRESULT>(0x80070002)},
        {"missing directory", [&] { HRESULT hr; OpenHost("nodir\\a.txt", GENERIC_READ, OPEN_EXISTING, &hr); return hr; },
         static_cast<HRESULT>(0x80070003)},
        {"a directory", [&] { HRESULT hr; OpenHost("dir", GENERIC_READ, OPEN_EXISTING, &hr); return hr; },
         static_cast<HRESULT>(0x80070005)},
        {"writer beside a reader", [&] { HRESULT hr; OpenHost("a.txt", kReadWrite, OPEN_EXISTING, &hr); return hr; },
         static_cast<HRESULT>(0x80070020)},
        {"create-new of an existing file", [&] { HRESULT hr; OpenHost("a.txt", GENERIC_READ, CREATE_NEW, &hr); return hr; },
         static_cast<HRESULT>(0x80070050)},
        {"disposition 0", [&] { HRESULT hr; OpenHost("a.txt", GENERIC_READ, 0, &hr); return hr; },
         static_cast<HRESULT>(0x80070057)},
        {"a colon in a name", [&] { HRESULT hr; OpenHost("a:b.txt", GENERIC_READ, OPEN_ALWAYS, &hr); return hr; },
         static_cast<HRESULT>(0x8007007B)},
        {"write to a read-only handle", [&] { return reader->Write("x", 1, nullptr); },
         static_cast<HRESULT>(0x80070005)},
        {"truncate through a read-only handle", [&] { return reader->SetSize(2); },
         static_cast<HRESULT>(0x80070005)},
        {"flush of a read-only handle", [&] { return reader->Flush(); }, static_cast<HRESULT>(0x80070005)},
        {"seek before the start", [&] { return reader->Seek(-1, FILE_BEGIN); }, static_cast<HRESULT>(0x80070083)},
        {"unknown seek origin", [&] { return reader->Seek(0, 7); }, static_cast<HRESULT>(0x80070057)},
        {"time of a read-only handle", [&] { return reader->SetTime(133'000'000'000'000'000); }, E_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
    // None of the refused calls changed the file.
    EXPECT_EQ(ReadHostFile(Host("a.txt")), "0123456789");
    // The refused open used OPEN_ALWAYS, which creates a missing file, so the name has to be
    // rejected before anything is created.
    EXPECT_FALSE(plat::testing::HostExists(Host("a:b.txt")));
}

TEST_F(HostFileTest, ShareModesAllowReadersOrOneWriter) {
    WriteHostFile(Host("a.txt"), "abc");
    ComPtr<ICoFile> first = OpenHost("a.txt", GENERIC_READ, OPEN_EXISTING);
    ComPtr<ICoFile> second = OpenHost("a.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_TRUE(first && second) << "readers share";
    HRESULT hr = S_OK;
    // CREATE_ALWAYS would empty an existing file, so the sharing check has to come before the
    // truncation. The contents are compared below to prove that order.
    EXPECT_FALSE(OpenHost("a.txt", GENERIC_WRITE, CREATE_ALWAYS, &hr));
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070020));
    EXPECT_EQ(ReadHostFile(Host("a.txt")), "abc") << "the refused CREATE_ALWAYS did not truncate";
    // Both readers must go, since either one alone would still refuse a writer.
    first = nullptr;
    second = nullptr;

    ComPtr<ICoFile> writer = OpenHost("a.txt", kReadWrite, OPEN_EXISTING);
    ASSERT_TRUE(writer);
    // Here it is the newcomer's share mode that conflicts: it permits others to read only, while
    // the writer already holds write access.
    EXPECT_FALSE(OpenHost("a.txt", GENERIC_READ, OPEN_EXISTING, &hr));
    EXPECT_EQ(hr, static_cast<HRESULT>(0x80070020));
    // The storage file of the same host file meets the same rule, and reports it as E_FAIL.
    ComPtr<ICoStorage> storage;
    ASSERT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), Win().c_str()), S_OK);
    ComPtr<ICoFile> viaStorage;
    EXPECT_EQ(storage->OpenFile(viaStorage.ReleaseAndGetAddressOf(), u"a.txt", GENERIC_READ, OPEN_EXISTING), E_FAIL);
    EXPECT_FALSE(viaStorage);
    // Dropping the last reference closes the handle, so the same storage call that just failed
    // succeeds on the next line.
    writer = nullptr;
    EXPECT_EQ(storage->OpenFile(viaStorage.ReleaseAndGetAddressOf(), u"a.txt", GENERIC_READ, OPEN_EXISTING), S_OK);
}

TEST_F(HostFileTest, OpenFailureHandsOutNothing) {
    // The pointer starts as a non-null address, so finding null afterwards proves that OpenStdFile
    // cleared it.
    ICoFile* file = reinterpret_cast<ICoFile*>(&key_);
    EXPECT_EQ(OpenStdFile(&file, Win("none.txt").c_str(), GENERIC_READ, OPEN_EXISTING),
              static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(file, nullptr);
    // OPEN_ALWAYS would create the file if the call got that far. Its absence below shows that the
    // null out is refused before the host is touched.
    EXPECT_EQ(OpenStdFile(nullptr, Win("none.txt").c_str(), GENERIC_READ, OPEN_ALWAYS), E_POINTER);
    EXPECT_FALSE(plat::testing::HostExists(Host("none.txt")));
}

TEST_F(HostFileTest, TimeIsTheLastWriteFiletime) {
    ComPtr<ICoFile> file = OpenHost("t.bin", kReadWrite, CREATE_NEW);
    ASSERT_TRUE(file);
    // Dividing by 10,000,000 gives 13,299,796,800 seconds since 1601, and subtracting
    // 11,644,473,600 gives 1,655,323,200 since 1970. The remainder 1,234,567 becomes 123,456,700
    // ns, so a loss of precision below one second would show.
    const ULONGLONG time = 132'997'968'001'234'567ull;  // in 2022, with 100 ns digits
    ASSERT_EQ(file->SetTime(time), S_OK);
    ULONGLONG read = 0;
    ASSERT_EQ(file->GetTime(&read), S_OK);
    EXPECT_EQ(read, time);
    struct stat st {};
    ASSERT_EQ(stat(Host("t.bin").c_str(), &st), 0);
    // 100 ns units since 1601 on the host's clock of seconds and nanoseconds since 1970.
    EXPECT_EQ(static_cast<ULONGLONG>(st.st_mtim.tv_sec), time / 10'000'000 - 11'644'473'600);
    EXPECT_EQ(static_cast<ULONGLONG>(st.st_mtim.tv_nsec), time % 10'000'000 * 100);
}

TEST_F(HostFileTest, SeekFromTheEndAndCutAtThePosition) {
    WriteHostFile(Host("a.bin"), "0123456789");
    ComPtr<ICoFile> file = OpenHost("a.bin", kReadWrite, OPEN_EXISTING);
    ASSERT_TRUE(file);
    // A negative distance has to survive the split into two 32-bit halves. One before the end of
    // ten bytes is position 9, which holds the digit 9.
    ASSERT_EQ(file->Seek(-1, FILE_END), S_OK);
    EXPECT_EQ(file->Tell(), 9u);
    BYTE last = 0;
    EXPECT_EQ(file->ReadBytes(&last, 1), 1u);
    EXPECT_EQ(last, '9');
    // The read above left the position at 10, so it has to move back to 5 before the cut. The
    // first five bytes remain and the position stays at the new end.
    ASSERT_EQ(file->Seek(5, FILE_BEGIN), S_OK);
    ASSERT_EQ(file->SetEndOfFile(), S_OK);
    EXPECT_EQ(file->GetLength(), 5u);
    EXPECT_EQ(file->Tell(), 5u);
    EXPECT_EQ(ReadHostFile(Host("a.bin")), "01234");
}

TEST_F(HostFileTest, SizesAndPositionsBeyondFourGigabytes) {
    ComPtr<ICoFile> file = OpenHost("big.bin", kReadWrite, CREATE_NEW);
    ASSERT_TRUE(file);
    // The value is 2^32 + 5, so its high half is 1 and its low half 5. A result that lost the high
    // half would read 5, which is what the 32-bit GetLength and Tell return below.
    const LONGLONG size = 0x100000005ll;  // sparse on the host
    ASSERT_EQ(file->SetSize(size), S_OK);
    ULONGLONG read = 0;
    ASSERT_EQ(file->GetSize(&read), S_OK);
    EXPECT_EQ(read, static_cast<ULONGLONG>(size));
    EXPECT_EQ(file->GetLength(), 5u) << "the low half";
    ULONGLONG position = 0;
    ASSERT_EQ(file->GetPosition(&position), S_OK);
    EXPECT_EQ(position, static_cast<ULONGLONG>(size)) << "SetSize leaves the position at the new end";
    EXPECT_EQ(file->Tell(), 5u);
    EXPECT_TRUE(file->IsEOF());
    EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), nullptr) << "LoadData serves files below 2 GB only";
    // The refusal comes from the size alone, before the memory service is asked for a block.
    EXPECT_EQ(memory_.allocations, 0);
}

// --- LoadData ------------------------------------------------------------------------------------

TEST_F(HostFileTest, LoadDataCopiesIntoAnAlignedBlockWithZerosBehind) {
    WriteHostFile(Host("empty.bin"), "");
    WriteHostFile(Host("ten.bin"), "ABCDEFGHIJ");
    // Both kinds share the same LoadData code, so both must give identical blocks; only the way of
    // opening differs.
    for (FileKind kind : {FileKind::kHost, FileKind::kStorage}) {
        SCOPED_TRACE(testing::FileKindName(kind));
        ComPtr<ICoFile> empty, ten;
        if (kind == FileKind::kHost) {
            empty = OpenHost("empty.bin", GENERIC_READ, OPEN_EXISTING);
            ten = OpenHost("ten.bin", GENERIC_READ, OPEN_EXISTING);
        } else {
            ComPtr<ICoStorage> storage;
            ASSERT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), Win().c_str()), S_OK);
            // Access 0 and disposition 0 are accepted by the storage, and the resulting file is
            // readable. The same disposition on a directly opened host file fails with 0x80070057.
            storage->OpenFile(empty.ReleaseAndGetAddressOf(), u"empty.bin", 0, 0);
            storage->OpenFile(ten.ReleaseAndGetAddressOf(), u"ten.bin", 0, 0);
        }
        ASSERT_TRUE(empty && ten);

        // A length of 0xFFFFFFFF asks for everything from the offset to the end. For an empty file
        // that is zero bytes, yet the result is a block holding just the zeros behind the data, so
        // null keeps meaning failure.
        const BYTE* block = empty->LoadData(0, 0xFFFFFFFF);
        ASSERT_NE(block, nullptr) << "an empty file still gives a block";
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(std::vector<BYTE>(block, block + 4), std::vector<BYTE>(4, 0));

        // The position is set to 3 and the load starts at 0, so LoadData has to move the position
        // to read. The Tell below shows that it puts it back.
        ASSERT_EQ(ten->Seek(3, FILE_BEGIN), S_OK);
        block = ten->LoadData(0, 0xFFFFFFFF);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 10), "ABCDEFGHIJ");
        EXPECT_EQ(std::vector<BYTE>(block + 10, block + 14), std::vector<BYTE>(4, 0));
        EXPECT_EQ(ten->Tell(), 3u) << "the position is restored";

        // A second load would replace a block the caller may still be using, so it is refused
        // until UnloadData has been called, even though offset 2 and length 3 are in range.
        EXPECT_EQ(ten->LoadData(2, 3), nullptr) << "one block at a time";
        ten->UnloadData();
        block = ten->LoadData(2, 3);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 3), "CDE");
        EXPECT_EQ(std::vector<BYTE>(block + 3, block + 7), std::vector<BYTE>(4, 0));
        // Each file holds one block: the empty file its first, the other its second after the
        // unload. Files of the previous round were released at the end of the loop body, so the
        // number is 2 in both rounds.
        EXPECT_EQ(memory_.live, 2) << "the two blocks out are held by the files";
        // Released without UnloadData: the files give their blocks back (checked at TearDown).
    }
}

TEST_F(HostFileTest, LoadDataRefusalsAllocateNothing) {
    WriteHostFile(Host("ten.bin"), "ABCDEFGHIJ");
    ComPtr<ICoFile> file = OpenHost("ten.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_TRUE(file);
    // Offset 5 plus length 6 is 11, one more than the ten bytes present. Ranges are refused whole
    // and not shortened to what is there.
    EXPECT_EQ(file->LoadData(5, 6), nullptr);
    EXPECT_EQ(file->LoadData(11, 0xFFFFFFFF), nullptr);
    // An explicit length of zero is refused, unlike the to-the-end request on an empty file, which
    // gives a block.
    EXPECT_EQ(file->LoadData(0, 0), nullptr);
    // The offset is 2^64 - 5, and adding 10 wraps round to 5, which would look like a range inside
    // the file. The bounds check must therefore not trust the plain sum.
    EXPECT_EQ(file->LoadData(~0ull - 4, 10), nullptr) << "an offset whose sum with the length wraps";
    EXPECT_EQ(memory_.allocations, 0);
}

TEST_F(HostFileTest, LoadDataThatCannotReadGivesTheBlockBack) {
    WriteHostFile(Host("ten.bin"), "ABCDEFGHIJ");
    // A handle without read access: the size and seeks work, the read fails.
    ComPtr<ICoFile> file = OpenHost("ten.bin", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->Seek(4, FILE_BEGIN), S_OK);
    EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), nullptr);
    // One allocation with none live shows that the failure came at the read, after the block was
    // obtained, and that the cleanup did not wait for the file's release. The position is restored
    // on this path too.
    EXPECT_EQ(memory_.allocations, 1);
    EXPECT_EQ(memory_.live, 0) << "the block went back at once";
    EXPECT_EQ(file->Tell(), 4u);
}

TEST_F(HostFileTest, WithoutMemoryServiceLoadDataGivesNull) {
    // The withdrawal has to come before the opening, because a file keeps the services it bound
    // when it was opened.
    WithdrawServices(Key());
    WriteHostFile(Host("ten.bin"), "ABCDEFGHIJ");
    ComPtr<ICoFile> file = OpenHost("ten.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), nullptr);
    BYTE buffer[10];
    EXPECT_EQ(file->ReadBytes(buffer, 10), 10u) << "the rest of the file works";
}

// --- Storage files: failures are E_FAIL and are not hidden --------------------------------------

TEST_F(HostFileTest, StorageFileReportsFailuresAsEFail) {
    WriteHostFile(Host("a.txt"), "0123456789");
    ComPtr<ICoStorage> storage;
    ASSERT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), Win().c_str()), S_OK);
    ComPtr<ICoFile> file;
    ASSERT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), u"a.txt", GENERIC_READ, OPEN_EXISTING), S_OK);
    ASSERT_EQ(file->Seek(4, FILE_BEGIN), S_OK);
    // From position 4, a move of -5 would land at -1. The refusal must leave the position at 4,
    // which the Tell below confirms.
    EXPECT_EQ(file->Seek(-5, FILE_CURRENT), E_FAIL) << "a seek that fails is not reported as success";
    EXPECT_EQ(file->Seek(0, 9), E_FAIL);
    EXPECT_EQ(file->Tell(), 4u);
    EXPECT_EQ(file->Write("x", 1, nullptr), E_FAIL);
    EXPECT_EQ(file->SetEndOfFile(), E_FAIL);
    EXPECT_EQ(file->Flush(), E_FAIL);
    // Null count pointers are accepted.
    BYTE buffer[3];
    // Reading three bytes from position 4 ends at 7, so the refused write and cut above did not
    // move the position either.
    EXPECT_EQ(file->Read(buffer, 3, nullptr), S_OK);
    EXPECT_EQ(file->Tell(), 7u);
    EXPECT_EQ(ReadHostFile(Host("a.txt")), "0123456789");
}

// A storage file whose handle is unusable (one made by its class, never bound): its queries fail
// instead of answering made-up sizes and positions.
TEST_F(HostFileTest, UnboundStorageFileFailsItsQueries) {
    CCoStdFSFile* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<ICoFile> file;
    // CreateObject already gave one reference, and Attach takes it over without adding another, so
    // the object goes away with the smart pointer.
    file.Attach(raw);
    // The odd starting value shows whether a failed query writes to its out-parameter; it has to
    // be intact after both.
    ULONGLONG value = 77;
    EXPECT_EQ(file->GetSize(&value), E_FAIL);
    EXPECT_EQ(file->GetPosition(&value), E_FAIL);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(file->Seek(0, FILE_BEGIN), E_FAIL);
    // This is the storage policy's kLengthOnFailure. The directly opened host file in the same
    // state answers 0 below, so callers cannot test for one common failure value.
    EXPECT_EQ(file->GetLength(), 0xFFFFFFFFu);
    EXPECT_EQ(file->Tell(), 0u);
    EXPECT_FALSE(file->IsEOF());
    DWORD done = 5;
    // The count goes from 5 to 0 because Read clears it before trying the handle.
    EXPECT_EQ(file->Read(&value, 1, &done), E_FAIL);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), nullptr);

    // The host file of the same state answers the Win32 error.
    CCoStdFile* rawHost = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&rawHost), S_OK);
    ComPtr<ICoFile> host;
    host.Attach(rawHost);
    // The code is 6, the Win32 error for an invalid handle, passed through by the host file's
    // policy where the storage file gave E_FAIL.
    EXPECT_EQ(host->GetSize(&value), static_cast<HRESULT>(0x80070006));
    EXPECT_EQ(host->GetLength(), 0u);
}

// --- The class map's factories and the placeholder -----------------------------------------------

TEST_F(HostFileTest, FactoriesMakeFilesOnlyInsideAnOuterObject) {
    for (auto getClassObject : {CoStdFileClassObject, CoStdFSFileClassObject, CoSyncFileClassObject}) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(IID_IClassFactory, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf())),
                  S_OK);
        // Starting from a non-null address shows that the factory clears the out-parameter when it
        // refuses a creation without an outer object.
        void* out = &key_;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), E_FAIL);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_F(HostFileTest, SyncFileIsAPlaceholderWithoutTheFileInterface) {
    ComPtr<ICoSyncFile> sync;
    ASSERT_EQ(CreateSyncFile(sync.ReleaseAndGetAddressOf()), S_OK);
    // The count is exactly 1 although the service is also published, so publication adds no
    // counted reference and the one seen here belongs to the sync file.
    EXPECT_EQ(memory_.refs, 1u) << "it holds the published memory service";
    void* file = &key_;
    EXPECT_EQ(sync->QueryInterface(IID_ICoFile, &file), E_NOINTERFACE);
    EXPECT_EQ(file, nullptr);
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(sync.As(IID_IUnknown, &unknown), S_OK);

    // The cast reaches the methods that the interface query refuses to offer. The raw pointer
    // holds no reference, so it is valid only while sync or unknown keeps the object alive.
    auto* placeholder = static_cast<CCoSyncFile*>(sync.Get());
    ULONGLONG value = 99;
    DWORD done = 99;
    BYTE byte = 0;
    // S_OK here means no work was done: the values of 99 survive, so a caller cannot take success
    // as proof that a size or count was stored.
    EXPECT_EQ(placeholder->GetSize(&value), S_OK);
    EXPECT_EQ(placeholder->Read(&byte, 1, &done), S_OK);
    EXPECT_EQ(value, 99u) << "nothing is written to out-parameters";
    EXPECT_EQ(done, 99u);
    EXPECT_EQ(placeholder->GetCompression(), E_FAIL);
    EXPECT_EQ(placeholder->GetTime(&value), E_FAIL);
    EXPECT_EQ(placeholder->SetEndOfFile(), E_FAIL);
    EXPECT_EQ(placeholder->LoadData(0, 1), nullptr);
    EXPECT_EQ(placeholder->WriteBytes(&byte, 1), 0u);
    // Both pointers refer to the same object, so both must be dropped before it releases the
    // memory service. The service is still published at this point, so the zero below comes from
    // the object's release alone.
    sync = nullptr;
    unknown = nullptr;
    EXPECT_EQ(memory_.refs, 0u);
}

}  // namespace
}  // namespace velmora
