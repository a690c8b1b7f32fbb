/*
 * Runs the shared file contract over memory files with their own and with caller buffers, then
 * checks what is particular to them: alignment, block sizes, refused growth, LoadData addresses
 * and the choice of memory service. For the contract, a maker builds each file with stale bytes
 * behind its size. Several of the other tests bind a recording service instead, whose list of
 * requested sizes and count of live blocks show what a file did behind its interface. That service
 * is not owned by its references, so it has to be declared before the files that use it.
 */
#include "framework/core/mem_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/base/published.h"
#include "framework/testing/file_contract.h"
#include "platform/win32/clock.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using testing::FileKind;
using testing::FileSetup;

// Uses EXPECT_EQ because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failure the pointer is null.
ComPtr<ICoMemory> MakeService() {
    ComPtr<ICoMemory> memory;
    EXPECT_EQ(CCoMemory::Create(memory.ReleaseAndGetAddressOf()), S_OK);
    return memory;
}

// Memory files for the contract table: the buffer is filled with stale bytes to its capacity and
// the pattern up to the size, so that a byte the file shows without having been written stands out.
class MemoryFileMaker final : public testing::FileMaker {
public:
    explicit MemoryFileMaker(bool overCallerBuffer) : overCallerBuffer_(overCallerBuffer) {}

    ComPtr<ICoFile> Make(const FileSetup& setup) override {
        // The capacity is raised to the size when the setup asks for less, so the pattern loop
        // stays inside `contents`.
        const ULONGLONG capacity = std::max(setup.capacity, setup.size);
        std::vector<BYTE> contents(capacity, testing::kStaleByte);
        for (ULONGLONG i = 0; i < setup.size; ++i) contents[i] = testing::PatternByte(i);
        ComPtr<ICoFile> file;
        if (overCallerBuffer_) {
            // One byte more than asked, so even an empty buffer has an address.
            buffer_ = contents;
            // The address matters because CreateMemFileOn treats a null buffer as a request for a
            // file with its own block, which would test the wrong kind. The extra byte is not
            // counted in the size passed on. Each Make reuses buffer_, so an earlier file from
            // this maker must be gone by then.
            buffer_.push_back(testing::kStaleByte);
            EXPECT_EQ(memory_->CreateMemFileOn(file.ReleaseAndGetAddressOf(), buffer_.data(),
                                               static_cast<UINT>(capacity)),
                      S_OK);
        } else {
            EXPECT_EQ(memory_->CreateMemFile(file.ReleaseAndGetAddressOf(), static_cast<UINT>(capacity)), S_OK);
            if (file && capacity > 0) {
                // The file's own block can be filled only through the file. The write ends exactly
                // at the capacity, so it causes no growth.
                EXPECT_EQ(file->Write(contents.data(), static_cast<DWORD>(capacity), nullptr), S_OK);
            }
        }
        if (!file) return file;
        // Cuts the file from its capacity to the wanted size and leaves the stale bytes in the
        // buffer behind it, where a missing clear would show them.
        EXPECT_EQ(file->SetSize(static_cast<LONGLONG>(setup.size)), S_OK);
        // The Write above left the position at the capacity and SetSize does not move it, so it is
        // put back to the start for the case.
        EXPECT_EQ(file->Seek(0, 0), S_OK);
        return file;
    }

private:
    bool overCallerBuffer_;
    ComPtr<ICoMemory> memory_ = MakeService();
    std::vector<BYTE> buffer_;  // the caller's buffer; outlives the file, which the runner releases
};

class MemFileContract : public ::testing::TestWithParam<testing::FileContractParam> {};

TEST_P(MemFileContract, Holds) {
    const testing::FileContractParam& param = GetParam();
    // Just kCallerMemory selects the caller's buffer; the suite below passes no other kind than
    // that and kMemory.
    MemoryFileMaker maker(param.kind == FileKind::kCallerMemory);
    testing::RunFileContractCase(testing::FileContractCases()[param.index], param.kind, maker);
}

INSTANTIATE_TEST_SUITE_P(MemoryFiles, MemFileContract,
                         ::testing::ValuesIn(testing::FileContractParams({FileKind::kMemory, FileKind::kCallerMemory})),
                         testing::FileContractTestName);

// A memory service that records the blocks it hands out and can be told to refuse the next one.
// It lives on the test's stack and outlives every file bound to it.
class RecordingMemory final : public ICoMemory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Counts from 0 and deletes nothing at 0, so `refs` is the number of references held by others
    // and the object can live on the stack.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }

    void* STDMETHODCALLTYPE Alloc(UINT size) override {
        // Logged before the refusal, so a refused request still appears in the list and a test can
        // tell it from growth that was never tried.
        allocations.push_back(size);
        if (refuseNext) {
            // Refuses one request only; a test has to set the flag again for each failure it
            // wants.
            refuseNext = false;
            return nullptr;
        }
        ++live;
        return real->Alloc(size);
    }
    void STDMETHODCALLTYPE Free(void* block) override {
        // Freeing null releases no block, so it must not lower the count.
        if (block != nullptr) --live;
        real->Free(block);
    }
    void STDMETHODCALLTYPE Copy(void* d, const void* s, UINT length) override { real->Copy(d, s, length); }
    FLOAT STDMETHODCALLTYPE Available() override { return 0; }
    FLOAT STDMETHODCALLTYPE Total() override { return 0; }
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile**, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile**, void*, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage**, INT, INT, INT, INT, void*) override { return E_NOTIMPL; }
    UINT STDMETHODCALLTYPE GetSize(void* block) override { return real->GetSize(block); }
    void* STDMETHODCALLTYPE Realloc(void* block, UINT size) override { return real->Realloc(block, size); }

    // Supplies the actual blocks and copies, so files bound to the recorder work on real memory.
    ComPtr<ICoMemory> real = MakeService();
    std::vector<UINT> allocations;
    bool refuseNext = false;
    int live = 0;
    ULONG refs = 0;
};

// A memory file with its own buffer of `size` bytes, bound to `memory`.
ComPtr<ICoFile> MakeFileOn(RecordingMemory& memory, UINT size) {
    // Held by its class, since the two set-up calls below are not part of ICoFile.
    CCoMemFile* file = nullptr;
    EXPECT_EQ(plat::com::CreateObject(&file), S_OK);
    if (file == nullptr) return nullptr;
    // Takes effect only while nothing is published. Otherwise the file already holds the published
    // service and `memory` would record nothing.
    file->BindMemoryIfNone(&memory);
    EXPECT_EQ(file->AllocateBuffer(size), S_OK);
    ComPtr<ICoFile> result;
    // Takes over the one reference from CreateObject without adding another, so the file goes
    // away, and frees its block, with the last ComPtr.
    result.Attach(file);
    return result;
}

std::vector<BYTE> Bytes(size_t count, BYTE first) {
    std::vector<BYTE> bytes(count);
    // Values wrap after 255: Bytes(40960, 1) runs 1 to 255, then 0, then 1 again.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}

TEST(MemFile, NewBufferIsAlignedWithFifteenBytesOfSlack) {
    RecordingMemory memory;
    for (UINT size : {0u, 1u, 100u}) {
        ComPtr<ICoFile> file = MakeFileOn(memory, size);
        ASSERT_TRUE(file);
        const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
        // Holds for size 0 too: the block is then 15 bytes of slack, and the rest of an empty file
        // is an empty range with a valid address.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
        EXPECT_EQ(file->GetLength(), size);
    }
    // Each size plus 15. The files are released at the end of each pass, which is why no block is
    // live here.
    EXPECT_EQ(memory.allocations, (std::vector<UINT>{15, 16, 115}));
    EXPECT_EQ(memory.live, 0) << "each file frees its block when released";
}

// Capacity after growing from `capacity` to hold `required` bytes: whole steps of 40960 past
// the old capacity, one more for an exact multiple, allocated without slack.
TEST(MemFile, GrowthAllocatesWholeStepsExactly) {
    struct Case {
        UINT capacity;
        DWORD write;  // at position 0
        UINT allocated;
    };
    // From capacity 100, 101 bytes are 1 past it and take one step, 41060. 41060 bytes are exactly
    // 40960 past it and take two, 82020. An `allocated` of 0 means that the write fits and no
    // second block is expected.
    const Case cases[] = {
        {0, 1, 40960},           {0, 40959, 40960},       {0, 40960, 81920},
        {100, 101, 100 + 40960}, {100, 41060, 100 + 81920}, {100, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<UINT>{c.capacity, c.write}));
        RecordingMemory memory;
        ComPtr<ICoFile> file = MakeFileOn(memory, c.capacity);
        const std::vector<BYTE> bytes = Bytes(c.write, 1);
        ASSERT_EQ(file->Write(bytes.data(), c.write, nullptr), S_OK);
        // The first block carries the 15 bytes of slack, the grown one does not.
        const std::vector<UINT> expected =
            c.allocated == 0 ? std::vector<UINT>{c.capacity + 15} : std::vector<UINT>{c.capacity + 15, c.allocated};
        EXPECT_EQ(memory.allocations, expected);
        EXPECT_EQ(memory.live, 1) << "the old block is freed";
        std::vector<BYTE> back(c.write);
        ASSERT_EQ(file->Seek(0, 0), S_OK);
        // Reading everything back shows that the written bytes landed in the block now in use.
        EXPECT_EQ(file->ReadBytes(back.data(), c.write), c.write);
        EXPECT_EQ(back, bytes);
    }
}

TEST(MemFile, FailedGrowthChangesNothing) {
    RecordingMemory memory;
    ComPtr<ICoFile> file = MakeFileOn(memory, 10);
    const std::vector<BYTE> first = Bytes(10, 0x40);
    ASSERT_EQ(file->Write(first.data(), 10, nullptr), S_OK);
    ASSERT_EQ(file->Seek(4, 0), S_OK);

    // Armed before each of the three calls, because the recorder drops the flag once it has
    // refused.
    memory.refuseNext = true;
    const std::vector<BYTE> more = Bytes(20, 0x80);
    DWORD done = 99;
    // From position 4 the 20 bytes end at 24, past the capacity of 10, so the write must ask for a
    // block. The 99 in `done` shows that a failed write still reports 0.
    EXPECT_EQ(file->Write(more.data(), 20, &done), E_FAIL);
    EXPECT_EQ(done, 0u);
    memory.refuseNext = true;
    EXPECT_EQ(file->SetSize(11), E_FAIL);
    memory.refuseNext = true;
    // Seek past the capacity lengthens the file before it moves, so when that fails the position
    // stays at 4.
    EXPECT_EQ(file->Seek(11, 0), E_FAIL);

    EXPECT_EQ(file->GetLength(), 10u);
    EXPECT_EQ(file->Tell(), 4u);
    const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<BYTE>(data, data + 10), first);
}

// Growth would move the buffer under the address LoadData handed out, so it is refused until
// UnloadData; changes inside the capacity stay allowed and show through the address.
TEST(MemFile, GrowthIsRefusedWhileDataIsLoaded) {
    RecordingMemory memory;
    ComPtr<ICoFile> file = MakeFileOn(memory, 8);
    const std::vector<BYTE> first = Bytes(8, 1);
    ASSERT_EQ(file->Write(first.data(), 8, nullptr), S_OK);
    const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
    ASSERT_NE(data, nullptr);

    const BYTE more[4] = {9, 9, 9, 9};
    // The first write left the position at 8, the full capacity, so these 4 bytes need growth.
    EXPECT_EQ(file->Write(more, 4, nullptr), E_FAIL);
    EXPECT_EQ(file->SetSize(9), E_FAIL);
    EXPECT_EQ(file->Seek(9, 0), E_FAIL);
    // The one entry is the first block. A request would have been logged even if refused, so the
    // file turned the calls down without asking the service.
    EXPECT_EQ(memory.allocations.size(), 1u) << "no growth was tried";
    EXPECT_EQ(file->GetLength(), 8u);

    ASSERT_EQ(file->Seek(2, 0), S_OK);
    ASSERT_EQ(file->Write(more, 2, nullptr), S_OK);
    // Read through the address obtained before the write, which proves that the buffer stayed in
    // place.
    EXPECT_EQ(data[2], 9);
    EXPECT_EQ(data[3], 9);
    ASSERT_EQ(file->SetSize(4), S_OK) << "shrinking never moves the buffer";

    file->UnloadData();
    // The size is 4 by now, but 9 still exceeds the capacity of 8, so this really allocates a
    // second block.
    EXPECT_EQ(file->SetSize(9), S_OK);
    EXPECT_EQ(file->GetLength(), 9u);
    EXPECT_EQ(memory.allocations.size(), 2u);
}

TEST(MemFile, LoadDataPointsIntoTheBufferWithoutCopying) {
    ComPtr<ICoMemory> memory = MakeService();
    ComPtr<ICoFile> file;
    ASSERT_EQ(memory->CreateMemFile(file.ReleaseAndGetAddressOf(), 100), S_OK);
    const BYTE* whole = file->LoadData(0, 0xFFFFFFFF);
    ASSERT_NE(whole, nullptr);
    // Needed before each further LoadData, which returns null while an address is out. `whole`
    // stays good for comparison because nothing here grows the buffer.
    file->UnloadData();
    // Offset 100 is the very end: 0 bytes are left, and the result is the address just past the
    // contents, not null.
    EXPECT_EQ(file->LoadData(100, 0xFFFFFFFF), whole + 100);
    file->UnloadData();
    EXPECT_EQ(file->LoadData(30, 5), whole + 30);
    const BYTE value = 0x5A;
    ASSERT_EQ(file->Seek(31, 0), S_OK);
    // Position 31 lies inside the range loaded at 30 and within the capacity, so the write is
    // allowed and shows through `whole`.
    ASSERT_EQ(file->Write(&value, 1, nullptr), S_OK);
    EXPECT_EQ(whole[31], 0x5A);
}

TEST(MemFile, CallerBufferIsNeverGrownNorFreed) {
    ComPtr<ICoMemory> memory = MakeService();
    // 64 bytes for the file, 16 guard bytes behind them.
    std::vector<BYTE> buffer = Bytes(80, 0);
    // The file is told of 64 bytes only, so a change in this copied tail would mean that it wrote
    // past its end.
    const std::vector<BYTE> guard(buffer.begin() + 64, buffer.end());
    {
        ComPtr<ICoFile> file;
        ASSERT_EQ(memory->CreateMemFileOn(file.ReleaseAndGetAddressOf(), buffer.data(), 64), S_OK);
        std::vector<BYTE> read(64);
        EXPECT_EQ(file->ReadBytes(read.data(), 64), 64u);
        EXPECT_EQ(read, std::vector<BYTE>(buffer.begin(), buffer.begin() + 64));
        EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), buffer.data());
        file->UnloadData();

        const std::vector<BYTE> written = Bytes(64, 0xA0);
        // The read above moved the position to 64, where a write would need growth.
        ASSERT_EQ(file->Seek(0, 0), S_OK);
        EXPECT_EQ(file->WriteBytes(written.data(), 64), 64u);
        const BYTE one = 1;
        // This and the next two calls each need 65 bytes, one more than the fixed capacity.
        EXPECT_EQ(file->Write(&one, 1, nullptr), E_FAIL);
        EXPECT_EQ(file->Seek(65, 0), E_FAIL);
        EXPECT_EQ(file->SetSize(65), E_FAIL);
        EXPECT_EQ(file->Tell(), 64u);
        // Starts at 1 so that the 0 expected below must have been stored by GetTime.
        ULONGLONG time = 1;
        EXPECT_EQ(file->GetTime(&time), S_OK);
        EXPECT_EQ(time, 0u);
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 64), written);
    }
    // Released: the buffer is the caller's again, as the file left it, and nothing past it changed.
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 64), Bytes(64, 0xA0));
    EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 64, buffer.end()), guard);
}

TEST(MemFile, TimeIsTheSecondOfCreation) {
    ComPtr<ICoMemory> memory = MakeService();
    // A manual clock makes the stamp exact; with the running clock the second could change between
    // creation and check.
    plat::ClockSetManual(true);
    ASSERT_TRUE(plat::ClockSetWallTimeUnix(1'600'000'123));
    ComPtr<ICoFile> file;
    const HRESULT made = memory->CreateMemFile(file.ReleaseAndGetAddressOf(), 4);
    // Switched back before the result is asserted, since a failing ASSERT leaves the test at once
    // and later tests would run on the stopped clock.
    plat::ClockSetManual(false);
    ASSERT_EQ(made, S_OK);
    ULONGLONG time = 0;
    EXPECT_EQ(file->GetTime(&time), S_OK);
    EXPECT_EQ(time, 1'600'000'123u);
}

TEST(MemFile, NullPointersAreRefused) {
    ComPtr<ICoMemory> memory = MakeService();
    ComPtr<ICoFile> file;
    ASSERT_EQ(memory->CreateMemFile(file.ReleaseAndGetAddressOf(), 10), S_OK);
    DWORD done = 7;
    // The position is 0 of 10, so there are bytes to copy. At the end of the file a null buffer
    // would be accepted, because nothing is copied.
    EXPECT_EQ(file->Read(nullptr, 5, &done), E_POINTER);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->Write(nullptr, 5, &done), E_POINTER);
    EXPECT_EQ(file->GetLength(), 10u);
    EXPECT_EQ(file->Tell(), 0u);
    EXPECT_EQ(file->GetSize(nullptr), E_POINTER);
    EXPECT_EQ(file->GetPosition(nullptr), E_POINTER);
    EXPECT_EQ(file->GetTime(nullptr), E_POINTER);
    EXPECT_EQ(file->Write(nullptr, 0, &done), S_OK) << "nothing to copy";
}

// Made through the class map with nothing published: no buffer and no service to grow with.
TEST(MemFile, ClassMapFileWithoutServiceStaysEmpty) {
    // A precondition: with a service published, the file would bind it and the write below would
    // succeed.
    ASSERT_EQ(Published().memory, nullptr);
    ComPtr<ICoFile> file;
    ASSERT_EQ(CreateCoMemFile(nullptr, IID_ICoFile, reinterpret_cast<void**>(file.ReleaseAndGetAddressOf())), S_OK);
    EXPECT_EQ(file->GetLength(), 0u);
    EXPECT_TRUE(file->IsEOF());
    const BYTE byte = 1;
    EXPECT_EQ(file->Write(&byte, 1, nullptr), E_FAIL);
    EXPECT_EQ(file->Seek(1, 0), E_FAIL);
    EXPECT_EQ(file->LoadData(0, 0xFFFFFFFF), nullptr);
    // Position 0 is already the end of an empty file, so Read succeeds with 0 bytes before it
    // looks at the buffer.
    EXPECT_EQ(file->ReadBytes(nullptr, 0), 0u);
}

// Files bind the published memory service: made through the class map they grow with it, and a
// service that is not the published one still makes its files allocate through the published one.
TEST(MemFile, FilesBindThePublishedService) {
    RecordingMemory published;
    int owner = 0;  // publication is keyed by its framework object; any distinct address will do
    IVelmora* const key = reinterpret_cast<IVelmora*>(&owner);
    PublishedServices services;
    services.memory = &published;
    PublishServices(key, services);
    {
        ComPtr<ICoFile> fromClassMap;
        ASSERT_EQ(CreateCoMemFile(nullptr, IID_ICoFile, reinterpret_cast<void**>(fromClassMap.ReleaseAndGetAddressOf())),
                  S_OK);
        const BYTE byte = 1;
        EXPECT_EQ(fromClassMap->Write(&byte, 1, nullptr), S_OK);
        ComPtr<ICoFile> fromOtherService;
        // The file binds the published service while it is constructed, so the later offer from
        // the service that makes it is ignored. That service is a temporary and gives up its
        // reference at the end of this statement.
        ASSERT_EQ(MakeService()->CreateMemFile(fromOtherService.ReleaseAndGetAddressOf(), 5), S_OK);
        // 40960 is one growth step from capacity 0, without slack; 20 is the 5 bytes asked for
        // plus 15.
        EXPECT_EQ(published.allocations, (std::vector<UINT>{40960, 20}));
        EXPECT_EQ(published.refs, 2u) << "each file holds the service";
    }
    // Publication is shared state, so it is withdrawn before `published` leaves the stack and
    // before a test that expects nothing published. The inner block has already released both
    // files, which brings the counts to 0.
    WithdrawServices(key);
    EXPECT_EQ(published.refs, 0u);
    EXPECT_EQ(published.live, 0);
}

}  // namespace
}  // namespace velmora
