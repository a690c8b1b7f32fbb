// The engine's host file is held by others too (whoever gave it, a copy taken of a committed
// archive): they may move its position between the engine's calls. These cases move it after a
// commit and check that what the engine writes next still lands where it belongs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"
#include "framework/storage/storage_test_doubles.h"
#include "platform/win32/errors.h"
#include "platform/win32/wstr.h"

namespace velmora {
namespace {

using cfs::CCoCFSFileHandler;
using cfs::CCoCFSLite;
using plat::com::ComPtr;
using Bytes = std::vector<BYTE>;
namespace support = cfs::testing;

// What another holder of the host does to its position after the commit.
enum class Mover { kNothing, kCopiesTheFile, kSeeksToTheStart, kSeeksToTheEnd };

struct HostMoveCase {
    const char* name;
    bool compact;
    DWORD blockSize;
    Mover mover;
};

void MoveHost(ICoFile* host, Mover mover) {
    switch (mover) {
        case Mover::kNothing: break;
        case Mover::kCopiesTheFile: support::FileBytes(host); break;
        case Mover::kSeeksToTheStart: ASSERT_EQ(host->Seek(0, 0), S_OK); break;
        case Mover::kSeeksToTheEnd: ASSERT_EQ(host->Seek(0, 2), S_OK); break;
    }
}

class CfsHostMovedTest : public ::testing::TestWithParam<HostMoveCase> {};

// After a commit the host's position is moved by someone else; then a file is made beside one
// already in the directory (and committed), the host moved again and another file written. The
// reopened archive holds all of them, whole.
TEST_P(CfsHostMovedTest, WritesAfterTheHostWasMovedLandInTheArchive) {
    const HostMoveCase& c = GetParam();
    ComPtr<ICoFile> host = support::NewMemFile();
    std::unique_ptr<CCoCFSLite> engine = support::CreateArchive(host.Get(), 0, c.blockSize, c.compact);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->CreateDirectory(u"d"), S_OK);
    CCoCFSFileHandler* b = nullptr;
    CCoCFSFileHandler* e = nullptr;
    ASSERT_EQ(engine->OpenFile(&b, u"b", cfs::kGenericWrite, cfs::kOpenAlways), S_OK);
    ASSERT_EQ(engine->OpenFile(&e, u"d\\e", cfs::kGenericWrite, cfs::kOpenAlways), S_OK);
    ASSERT_EQ(engine->Commit(), S_OK);
    ASSERT_EQ(engine->CloseFile(e), S_OK);
    MoveHost(host.Get(), c.mover);

    // The directory's block is written next, where the last write of the commit ended.
    ASSERT_EQ(support::MakeFile(*engine, u"d\\c"), S_OK);
    ASSERT_EQ(engine->Commit(), S_OK);
    {
        // What the commit put on the host is the whole archive by itself.
        ComPtr<ICoFile> copy = support::MemFileWith(support::FileBytes(host.Get()));
        std::unique_ptr<CCoCFSLite> reader = support::OpenArchive(copy.Get(), true);
        ASSERT_NE(reader, nullptr);
        std::vector<std::u16string> inside = support::List(*reader, u"d\\*");
        std::sort(inside.begin(), inside.end());
        EXPECT_EQ(inside, (std::vector<std::u16string>{u"c", u"e"}));
    }
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + i / 256);
    CCoCFSFileHandler* a = nullptr;
    ASSERT_EQ(engine->OpenFile(&a, u"a", cfs::kGenericWrite, cfs::kCreateNew), S_OK);
    MoveHost(host.Get(), c.mover);
    DWORD done = 0;
    ASSERT_EQ(engine->Write(a, data.data(), static_cast<DWORD>(data.size()), &done), S_OK);
    ASSERT_EQ(done, data.size());
    ASSERT_EQ(engine->CloseFile(a), S_OK);
    ASSERT_EQ(engine->CloseFile(b), S_OK);
    engine.reset();

    engine = support::OpenArchive(host.Get(), false);
    ASSERT_NE(engine, nullptr);
    std::vector<std::u16string> inside = support::List(*engine, u"d\\*");
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(inside, (std::vector<std::u16string>{u"c", u"e"}));
    EXPECT_NE(engine->Exists(u"b"), 0);
    ASSERT_NE(engine->Exists(u"a"), 0);
    ASSERT_EQ(engine->OpenFile(&a, u"a", cfs::kGenericRead, cfs::kOpenExisting), S_OK);
    Bytes back(data.size() + 16);
    EXPECT_EQ(engine->Read(a, back.data(), static_cast<DWORD>(back.size()), &done), S_OK);
    back.resize(done);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(engine->CloseFile(a), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, CfsHostMovedTest,
    ::testing::Values(HostMoveCase{"CompactUntouched", true, 256, Mover::kNothing},
                      HostMoveCase{"CompactCopied", true, 256, Mover::kCopiesTheFile},
                      HostMoveCase{"CompactSeekStart", true, 16, Mover::kSeeksToTheStart},
                      HostMoveCase{"CompactSeekEnd", true, 64, Mover::kSeeksToTheEnd},
                      HostMoveCase{"PlainCopied", false, 512, Mover::kCopiesTheFile},
                      HostMoveCase{"PlainSeekStart", false, 256, Mover::kSeeksToTheStart},
                      HostMoveCase{"PlainSeekEnd", false, 4096, Mover::kSeeksToTheEnd}),
    [](const ::testing::TestParamInfo<HostMoveCase>& info) { return std::string(info.param.name); });

// Writes the engine makes one after another reach the host together: forty small files and
// their commit cost the host a handful of writes, and what the commit left there is the whole
// archive.
TEST(CfsHostWrites, SmallFilesReachTheHostInAFewWrites) {
    ComPtr<testing::CScriptedFile> host = testing::NewScriptedFile();
    std::unique_ptr<CCoCFSLite> engine = support::CreateArchive(host.Get());
    ASSERT_NE(engine, nullptr);
    const size_t before = host->writes.size();
    std::vector<Bytes> files;
    for (int i = 0; i < 40; ++i) {
        files.emplace_back(300 + 97 * i);
        for (size_t k = 0; k < files.back().size(); ++k) files.back()[k] = static_cast<BYTE>(i * 31 + k);
        const std::u16string name = u"f" + plat::FromUtf8(std::to_string(100 + i));
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(engine->OpenFile(&handle, name.c_str(), cfs::kGenericWrite, cfs::kCreateNew), S_OK);
        DWORD done = 0;
        ASSERT_EQ(engine->Write(handle, files.back().data(), static_cast<DWORD>(files.back().size()), &done), S_OK);
        ASSERT_EQ(engine->Flush(handle), S_OK);
        ASSERT_EQ(engine->CloseFile(handle), S_OK);
    }
    ASSERT_EQ(engine->Commit(), S_OK);
    EXPECT_LE(host->writes.size() - before, 8u) << "one write per file would be 40 and more";

    ComPtr<ICoFile> copy = support::MemFileWith(Bytes(host->data.begin(), host->data.end()));
    std::unique_ptr<CCoCFSLite> reader = support::OpenArchive(copy.Get(), true);
    ASSERT_NE(reader, nullptr);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::u16string name = u"f" + plat::FromUtf8(std::to_string(100 + i));
        CCoCFSFileHandler* handle = nullptr;
        ASSERT_EQ(reader->OpenFile(&handle, name.c_str(), cfs::kGenericRead, cfs::kOpenExisting), S_OK);
        Bytes back(files[i].size() + 16);
        DWORD done = 0;
        EXPECT_EQ(reader->Read(handle, back.data(), static_cast<DWORD>(back.size()), &done), S_OK);
        back.resize(done);
        EXPECT_TRUE(back == files[i]);
        reader->CloseFile(handle);
    }
}

// A gathered write the host refuses (a full disk) fails the commit that sends it, with the
// host's cause as the last error; from then on every write and commit answers the same, even
// when the host would take bytes again, so nothing written later passes for stored.
TEST(CfsHostWrites, ARefusedGatheredWriteFailsEveryLaterWriteAndCommit) {
    ComPtr<testing::CScriptedFile> host = testing::NewScriptedFile();
    std::unique_ptr<CCoCFSLite> engine = support::CreateArchive(host.Get());
    ASSERT_NE(engine, nullptr);
    host->writesAllowed = host->writes.size();
    host->writeResult = E_FAIL;
    host->writeError = ERROR_DISK_FULL;
    const Bytes data(3000, 0x5A);
    CCoCFSFileHandler* a = nullptr;
    ASSERT_EQ(engine->OpenFile(&a, u"a", cfs::kGenericWrite, cfs::kCreateNew), S_OK);
    DWORD done = 0;
    ASSERT_EQ(engine->Write(a, data.data(), static_cast<DWORD>(data.size()), &done), S_OK);
    ASSERT_EQ(engine->CloseFile(a), S_OK);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(engine->Commit(), E_FAIL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));

    host->writesAllowed = SIZE_MAX;  // the host takes bytes again: the loss stays known
    CCoCFSFileHandler* b = nullptr;
    ASSERT_EQ(engine->OpenFile(&b, u"b", cfs::kGenericWrite, cfs::kCreateNew), S_OK);
    ASSERT_EQ(engine->Write(b, data.data(), static_cast<DWORD>(data.size()), &done), S_OK);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(engine->Flush(b), E_FAIL) << "storing b's chunk";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    engine->CloseFile(b);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(engine->Commit(), E_FAIL);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
}

}  // namespace
}  // namespace velmora
