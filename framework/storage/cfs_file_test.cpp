// Archive files (CCoCFSFile) through ICoFile: the file contract table, and what an archive file
// adds (its 64-bit argument checks, keys through the interface, closing its handle).
#include "framework/storage/cfs_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/base/published.h"
#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"
#include "framework/testing/file_contract.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using testing::FileKind;
using testing::FileSetup;

// Publishes the memory service for the test, as the framework object does, so files bind it.
class CfsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        PublishedServices services;
        services.memory = cfs::testing::TestMemory();
        ASSERT_EQ(PublishServices(Key(), services), S_OK);
    }
    void TearDown() override { WithdrawServices(Key()); }
    IVelmora* Key() { return reinterpret_cast<IVelmora*>(&key_); }
    int key_ = 0;
};

// An archive on a memory file with one file "case.bin" of the case's contents, opened for reading
// and writing. The maker keeps every engine alive past the files it made (no storage holds them).
class ArchiveFileMaker final : public testing::FileMaker {
public:
    ComPtr<ICoFile> Make(const FileSetup& setup) override {
        hosts_.push_back(cfs::testing::NewMemFile());
        engines_.push_back(cfs::testing::CreateArchive(hosts_.back().Get()));
        cfs::CCoCFSLite* engine = engines_.back().get();
        if (engine == nullptr) {
            ADD_FAILURE() << "no archive";
            return {};
        }
        cfs::CCoCFSFileHandler* handle = nullptr;
        EXPECT_EQ(engine->OpenFile(&handle, u"case.bin", cfs::kGenericRead | cfs::kGenericWrite, cfs::kCreateNew),
                  S_OK);
        std::vector<BYTE> contents(static_cast<size_t>(setup.size));
        for (ULONGLONG i = 0; i < setup.size; ++i) contents[i] = testing::PatternByte(i);
        if (!contents.empty()) {
            EXPECT_EQ(engine->Write(handle, contents.data(), static_cast<DWORD>(contents.size()), nullptr), S_OK);
        }
        EXPECT_EQ(engine->Seek(handle, 0, 0), 0);
        return Wrap(engine, handle);
    }

    static ComPtr<ICoFile> Wrap(cfs::CCoCFSLite* engine, cfs::CCoCFSFileHandler* handle) {
        CCoCFSFile* file = nullptr;
        EXPECT_EQ(plat::com::CreateObject(&file), S_OK);
        if (file == nullptr) return {};
        file->Bind(nullptr, engine, handle);
        ComPtr<ICoFile> out;
        *out.ReleaseAndGetAddressOf() = file;
        return out;
    }

private:
    std::vector<ComPtr<ICoFile>> hosts_;
    std::vector<std::unique_ptr<cfs::CCoCFSLite>> engines_;
};

class CfsFileContract : public CfsFileTest, public ::testing::WithParamInterface<testing::FileContractParam> {};

TEST_P(CfsFileContract, Holds) {
    const testing::FileContractParam& param = GetParam();
    ArchiveFileMaker maker;
    testing::RunFileContractCase(testing::FileContractCases()[param.index], param.kind, maker);
}

INSTANTIATE_TEST_SUITE_P(ArchiveFiles, CfsFileContract, ::testing::ValuesIn(testing::FileContractParams({FileKind::kArchive})),
                         testing::FileContractTestName);

// The steps of the table's SetSize case, checked directly on an archive file.
TEST_F(CfsFileTest, SetSizeThenSeekPastTheEndGrowsAndSetEndOfFileKeepsIt) {
    ArchiveFileMaker maker;
    ComPtr<ICoFile> file = maker.Make(FileSetup{.size = 100});
    ULONGLONG size = 0, position = 0;
    ASSERT_EQ(file->SetSize(40), S_OK);
    file->GetPosition(&position);
    EXPECT_EQ(position, 40u);
    ASSERT_EQ(file->Seek(70, 0), S_OK);
    file->GetSize(&size);
    EXPECT_EQ(size, 70u);
    EXPECT_EQ(file->SetEndOfFile(), S_OK);
    EXPECT_EQ(file->SetSize(-1), E_FAIL);
    BYTE back[70] = {};
    DWORD done = 0;
    ASSERT_EQ(file->Seek(0, 0), S_OK);
    ASSERT_EQ(file->Read(back, 70, &done), S_OK);
    ASSERT_EQ(done, 70u);
    for (int i = 0; i < 70; ++i) EXPECT_EQ(back[i], i < 40 ? testing::PatternByte(i) : 0) << i;
}

TEST_F(CfsFileTest, KeysAndSizesThroughTheInterfaceAndTheHandleClosesWithTheFile) {
    ComPtr<ICoFile> host = cfs::testing::NewMemFile();
    auto engine = cfs::testing::CreateArchive(host.Get());
    const BYTE key[5] = {1, 2, 3, 4, 5};
    {
        cfs::CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, u"e", cfs::kGenericWrite, cfs::kCreateNew), S_OK);
        ComPtr<ICoFile> file = ArchiveFileMaker::Wrap(engine.get(), handle);
        EXPECT_EQ(file->SetCompression(9), S_OK);
        EXPECT_EQ(file->SetKey(key, 5), S_OK);
        EXPECT_TRUE(file->IsEncrypted());
        EXPECT_EQ(file->Write("hello", 5, nullptr), S_OK);
        EXPECT_EQ(file->SetSize(0x100000000ll), E_FAIL);
        EXPECT_EQ(file->Seek(-1, 2), E_FAIL) << "negative distances are refused";
        EXPECT_EQ(file->GetLength(), 5u);
    }
    // The file closed its handle: a writer can open the file again.
    cfs::CCoCFSFileHandler* handle = nullptr;
    ASSERT_EQ(engine->OpenFile(&handle, u"e", cfs::kGenericRead, cfs::kOpenExisting), S_OK);
    ComPtr<ICoFile> file = ArchiveFileMaker::Wrap(engine.get(), handle);
    char back[8] = {};
    DWORD done = 0;
    EXPECT_EQ(file->Read(back, 8, &done), E_ACCESSDENIED);
    EXPECT_EQ(file->SetReadKey(key, 5), S_OK);
    EXPECT_EQ(file->Read(back, 8, &done), S_OK);
    EXPECT_EQ(std::string(back, done), "hello");
    EXPECT_EQ(file->GetCompression(), 0);
}

}  // namespace
}  // namespace velmora
