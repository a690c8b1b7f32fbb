// The archive factory (ICoFS) as clients reach it: through the utility of a real framework
// object, with host paths given to the framework file system ("com:" + an absolute path). The
// player's path, the host-file rule, the parameter and read-only rules, and save and pack of a
// host folder extracted back through the "com" storage.
#include "framework/storage/cfs_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "framework/include/velmora/archive.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "framework/storage/archive_test_support.h"
#include "platform/win32/errors.h"

#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace velmora {
namespace {

using plat::com::ComPtr;
using plat::testing::ReadHostFile;
using plat::testing::W;
using plat::testing::WriteHostFile;
using testing::ExpectSameTree;
using testing::HostStorage;
using testing::HostTree;
using testing::PatternBytes;
using testing::WriteStorageFile;

constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);

// A framework object, its archive factory, its file system and the host storage "com".
class ArchiveFactory : public plat::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(VelmoraCreate(framework_.ReleaseAndGetAddressOf()), S_OK);
        ASSERT_EQ(framework_.As(IID_ICoUtility, &utility_), S_OK);
        factory_ = utility_->GetFS();
        ASSERT_NE(factory_, nullptr);
        ASSERT_EQ(framework_.As(IID_ICoFileSystem, &fileSystem_), S_OK);
        ASSERT_EQ(fileSystem_->GetMount(&com_, u"com"), S_OK);
    }
    void TearDown() override {
        com_ = nullptr;
        fileSystem_.Reset();
        factory_ = nullptr;
        utility_.Reset();
        framework_.Reset();
        TempDirTest::TearDown();
    }

    // The host place `rel` of the test's directory as the framework file system takes it.
    std::u16string Com(const std::string& rel) const { return u"com:" + W(Host(rel)); }

    // The archive at `rel` opened through the factory, or null.
    ComPtr<ICoStorage> Open(const std::string& rel, BOOL readOnly, HRESULT* hr = nullptr) {
        ComPtr<ICoStorage> storage;
        const HRESULT result = factory_->OpenArchive(storage.ReleaseAndGetAddressOf(), Com(rel).c_str(), readOnly);
        if (hr != nullptr) *hr = result;
        return storage;
    }

    ComPtr<IVelmora> framework_;
    ComPtr<ICoUtility> utility_;
    ICoFS* factory_ = nullptr;
    ComPtr<ICoFileSystem> fileSystem_;
    ICoStorage* com_ = nullptr;  // mounted, no reference of ours
};

// The game's main file: compressible text, then bytes that do not compress, over three chunks.
std::string MainFile() {
    std::string text;
    while (text.size() < 90000) text += "function main() { return " + std::to_string(text.size()) + "; }\n";
    return text + PatternBytes(60000, 11);
}

// What the player does with its game archive: open it read-only, open "main.vmo" and load it
// whole. The loaded bytes, or a note of the step that failed.
std::string PlayerLoad(ICoFS* factory, const std::u16string& path, const std::string& key) {
    ComPtr<ICoStorage> game;
    if (FAILED(factory->OpenArchive(game.ReleaseAndGetAddressOf(), path.c_str(), TRUE))) return "<OpenArchive>";
    ComPtr<ICoFile> file;
    if (FAILED(game->OpenFile(file.ReleaseAndGetAddressOf(), u"main.vmo", GENERIC_READ, OPEN_EXISTING)))
        return "<OpenFile>";
    const DWORD length = file->GetLength();
    if (!key.empty()) {
        if (file->LoadData(0, 0xFFFFFFFF) != nullptr) return "<ciphertext handed out without the key>";
        if (FAILED(file->SetReadKey(reinterpret_cast<const BYTE*>(key.data()), static_cast<DWORD>(key.size()))))
            return "<SetReadKey>";
    }
    const BYTE* data = file->LoadData(0, 0xFFFFFFFF);
    if (data == nullptr) return "<LoadData>";
    std::string loaded(reinterpret_cast<const char*>(data), length);
    file->UnloadData();
    return loaded;
}

TEST_F(ArchiveFactory, PlayerPathReadsMainFromEveryKindOfArchive) {
    const std::string main = MainFile();
    std::filesystem::create_directories(Host("game/data"));
    WriteHostFile(Host("game/main.vmo"), main);
    WriteHostFile(Host("game/data/level.dat"), "level");
    ASSERT_EQ(com_->SetCurrentDirectory(W(Host("game")).c_str()), S_OK);

    // Writes main.vmo into a new archive with `level` and `key`.
    auto created = [&](const std::u16string& path, INT level, const std::string& key, DWORD blockSize) {
        ComPtr<ICoStorage> archive;
        ASSERT_EQ(factory_->CreateArchive(archive.ReleaseAndGetAddressOf(), path.c_str(), 0, blockSize), S_OK);
        WriteStorageFile(archive.Get(), u"main.vmo", main, level, key);
    };
    struct Case {
        const char* what;
        std::function<void(const std::u16string&)> make;
        std::string key = "";
    };
    const Case kCases[] = {
        {"saved", [&](const std::u16string& p) { ASSERT_EQ(factory_->SaveArchive(com_, p.c_str(), nullptr), S_OK); }},
        {"packed", [&](const std::u16string& p) { ASSERT_EQ(factory_->PackArchive(com_, p.c_str(), nullptr), S_OK); }},
        {"stored", [&](const std::u16string& p) { created(p, 0, "", 512); }},
        {"compressed 9", [&](const std::u16string& p) { created(p, 9, "", 512); }},
        {"compressed -1, 4096-byte blocks", [&](const std::u16string& p) { created(p, -1, "", 4096); }},
        {"encrypted", [&](const std::u16string& p) { created(p, 0, "game key", 512); }, "game key"},
        {"compressed and encrypted", [&](const std::u16string& p) { created(p, 9, "k", 512); }, "k"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::u16string path = Com(std::string("archive-") + std::to_string(&c - kCases) + ".vmo");
        c.make(path);
        const std::string loaded = PlayerLoad(factory_, path, c.key);
        EXPECT_EQ(loaded.size(), main.size()) << loaded.substr(0, 64);
        EXPECT_TRUE(loaded == main);
    }
}

TEST_F(ArchiveFactory, WhatIsNoArchiveIsRefusedAndLeftAlone) {
    const struct {
        const char* what;
        std::string bytes;
    } kFiles[] = {
        {"text", std::string(200, 'x')},
        {"shorter than a header", "Game, short"},
        {"empty", ""},
    };
    for (const auto& file : kFiles) {
        SCOPED_TRACE(file.what);
        WriteHostFile(Host("plain.bin"), file.bytes);
        for (BOOL readOnly : {TRUE, FALSE}) {
            ICoStorage* storage = reinterpret_cast<ICoStorage*>(1);
            EXPECT_TRUE(FAILED(factory_->OpenArchive(&storage, Com("plain.bin").c_str(), readOnly)));
            EXPECT_EQ(storage, nullptr) << "nothing handed out";
        }
        EXPECT_EQ(ReadHostFile(Host("plain.bin")), file.bytes);
    }
}

TEST_F(ArchiveFactory, HostFileRule) {
    // A missing file in an existing host directory, as a plain host path: the direct open's error.
    ICoStorage* storage = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(factory_->OpenArchive(&storage, W(Host("missing.vmo")).c_str(), TRUE), kFileNotFound);
    EXPECT_EQ(storage, nullptr);
    // A path the file system says exists but cannot open as a file.
    std::filesystem::create_directories(Host("folder.vmo"));
    storage = reinterpret_cast<ICoStorage*>(1);
    EXPECT_EQ(factory_->OpenArchive(&storage, Com("folder.vmo").c_str(), TRUE), E_FAIL);
    EXPECT_EQ(storage, nullptr);
    EXPECT_EQ(factory_->SaveArchive(com_, Com("folder.vmo").c_str(), nullptr), E_FAIL);
    EXPECT_TRUE(std::filesystem::is_directory(Host("folder.vmo")));

    // Mount names apply: an archive made through a mount lands in the mounted directory.
    std::filesystem::create_directories(Host("mounted"));
    ASSERT_EQ(fileSystem_->Mount(u"game", HostStorage(Host("mounted")).Get()), S_OK);
    {
        ComPtr<ICoStorage> archive;
        ASSERT_EQ(factory_->CreateArchive(archive.ReleaseAndGetAddressOf(), u"game:/made.vmo", 0, 512), S_OK);
        WriteStorageFile(archive.Get(), u"main.vmo", "through a mount");
    }
    EXPECT_TRUE(plat::testing::HostExists(Host("mounted/made.vmo")));
    EXPECT_EQ(PlayerLoad(factory_, u"game:made.vmo", ""), "through a mount");
    EXPECT_EQ(fileSystem_->Unmount(u"game"), S_OK);
}

// An archive open for writing is refused to every other open, and one open for reading to a
// writer, with the sharing error: a reader never sees it half-written.
TEST_F(ArchiveFactory, AnArchiveBeingWrittenIsRefusedWithTheSharingError) {
    ComPtr<ICoStorage> writer;
    ASSERT_EQ(factory_->CreateArchive(writer.ReleaseAndGetAddressOf(), Com("busy.vmo").c_str(), 0, 512), S_OK);
    WriteStorageFile(writer.Get(), u"\\main.vmo", "half written");
    for (const BOOL readOnly : {TRUE, FALSE}) {
        SCOPED_TRACE(readOnly ? "read-only" : "read-write");
        ComPtr<ICoStorage> reader;
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(FAILED(factory_->OpenArchive(reader.ReleaseAndGetAddressOf(), Com("busy.vmo").c_str(), readOnly)));
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    writer.Reset();

    ComPtr<ICoStorage> reader;
    ASSERT_EQ(factory_->OpenArchive(reader.ReleaseAndGetAddressOf(), Com("busy.vmo").c_str(), TRUE), S_OK);
    ComPtr<ICoStorage> second;
    EXPECT_TRUE(FAILED(factory_->CreateArchive(second.ReleaseAndGetAddressOf(), Com("busy.vmo").c_str(), 0, 512)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    reader.Reset();
    ASSERT_EQ(factory_->OpenArchive(reader.ReleaseAndGetAddressOf(), Com("busy.vmo").c_str(), TRUE), S_OK)
        << "the archive was left whole";
}

TEST_F(ArchiveFactory, ArgumentsAreChecked) {
    ComPtr<ICoStorage> storage;
    EXPECT_EQ(factory_->SaveArchive(nullptr, Com("a.vmo").c_str(), nullptr), E_INVALIDARG);
    EXPECT_EQ(factory_->PackArchive(nullptr, Com("a.vmo").c_str(), nullptr), E_INVALIDARG);
    EXPECT_EQ(factory_->OpenArchive(nullptr, Com("a.vmo").c_str(), TRUE), E_POINTER);
    EXPECT_EQ(factory_->CreateArchive(nullptr, Com("a.vmo").c_str(), 0, 512), E_POINTER);
    EXPECT_EQ(factory_->OpenArchive(storage.ReleaseAndGetAddressOf(), nullptr, TRUE), E_POINTER);
    EXPECT_EQ(factory_->CreateArchive(storage.ReleaseAndGetAddressOf(), nullptr, 0, 512), E_POINTER);
    EXPECT_EQ(factory_->SaveArchive(com_, nullptr, nullptr), E_POINTER);
    EXPECT_FALSE(plat::testing::HostExists(Host("a.vmo")));
}

TEST_F(ArchiveFactory, BadSizesLeaveAnExistingFileUntouched) {
    const struct {
        ULONGLONG maxSize;
        DWORD blockSize;
    } kBad[] = {{0, 0}, {0, 100}, {0, 240}, {0, 520}, {1000, 512}, {2040, 512}, {2056 + 1, 512}, {64ull << 30, 512}};
    WriteHostFile(Host("keep.vmo"), "precious bytes");
    for (const auto& bad : kBad) {
        SCOPED_TRACE(std::to_string(bad.maxSize) + " / " + std::to_string(bad.blockSize));
        ICoStorage* storage = reinterpret_cast<ICoStorage*>(1);
        EXPECT_EQ(factory_->CreateArchive(&storage, Com("keep.vmo").c_str(), bad.maxSize, bad.blockSize), E_INVALIDARG);
        EXPECT_EQ(storage, nullptr);
        EXPECT_EQ(ReadHostFile(Host("keep.vmo")), "precious bytes");
    }
    // Good sizes replace the file with a new archive of that block size.
    {
        ComPtr<ICoStorage> storage;
        ASSERT_EQ(factory_->CreateArchive(storage.ReleaseAndGetAddressOf(), Com("keep.vmo").c_str(), 1 << 20, 256),
                  S_OK);
        ComPtr<ICoFSInfo> info;
        ASSERT_EQ(storage.As(IID_ICoFSInfo, &info), S_OK);
        EXPECT_EQ(info->GetBlockSize(), 256u);
        EXPECT_EQ(storage->IsCompact(), 0);
    }
    ComPtr<ICoStorage> reopened = Open("keep.vmo", TRUE);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->Exists(u"*") == 0) << "empty";
}

// Any non-zero readOnly opens read-only: the archive refuses changes and is not written back.
TEST_F(ArchiveFactory, ReadOnlyIsAnyNonZeroValue) {
    {
        ComPtr<ICoStorage> archive;
        ASSERT_EQ(factory_->CreateArchive(archive.ReleaseAndGetAddressOf(), Com("game.vmo").c_str(), 0, 512), S_OK);
        WriteStorageFile(archive.Get(), u"main.vmo", "main");
    }
    const std::string before = ReadHostFile(Host("game.vmo"));
    for (BOOL readOnly : {BOOL{1}, BOOL{0x100}, BOOL{-1}}) {
        SCOPED_TRACE(readOnly);
        ComPtr<ICoStorage> archive = Open("game.vmo", readOnly);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->CreateDirectory(u"new"), E_ACCESSDENIED);
        ComPtr<ICoFSInfo> info;
        ASSERT_EQ(archive.As(IID_ICoFSInfo, &info), S_OK);
        EXPECT_EQ(info->SetAuthor(u"changed"), E_ACCESSDENIED);
        EXPECT_EQ(archive->Commit(), E_ACCESSDENIED);
        archive.Reset();
        EXPECT_TRUE(ReadHostFile(Host("game.vmo")) == before);
    }
    {
        ComPtr<ICoStorage> archive = Open("game.vmo", FALSE);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->CreateDirectory(u"new"), S_OK);
    }
    ComPtr<ICoStorage> archive = Open("game.vmo", TRUE);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->IsDirectory(u"new"), 1) << "a writable archive commits on its release";
}

// Save and pack of a host folder through the factory, extracted again through the "com" storage
// (whose current directory is both the folder saved and the destination of the extraction).
TEST_F(ArchiveFactory, SaveAndPackOfAHostFolderExtractToTheSameTree) {
    testing::WriteSampleTree(Host("src"));
    const struct {
        const char* what;
        HRESULT (STDMETHODCALLTYPE ICoFS::*make)(ICoStorage*, const WCHAR*, ICoCopyProgress*);
        BOOL compact;
        DWORD blockSize;
    } kCases[] = {{"save", &ICoFS::SaveArchive, FALSE, 512}, {"pack", &ICoFS::PackArchive, TRUE, 16}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string(c.what) + ".vmo";
        const std::string out = std::string("out-") + c.what;
        ASSERT_EQ(com_->SetCurrentDirectory(W(Host("src")).c_str()), S_OK);
        testing::RecordingProgress progress;
        ASSERT_EQ((factory_->*c.make)(com_, Com(name).c_str(), &progress), S_OK);
        EXPECT_TRUE(progress.errors.empty());
        EXPECT_FALSE(progress.Only("count").empty());

        ComPtr<ICoStorage> archive = Open(name, TRUE);
        ASSERT_TRUE(archive);
        EXPECT_EQ(archive->IsCompact(), c.compact);
        ComPtr<ICoFSInfo> info;
        ASSERT_EQ(archive.As(IID_ICoFSInfo, &info), S_OK);
        EXPECT_EQ(info->GetBlockSize(), c.blockSize);
        std::filesystem::create_directories(Host(out));
        ASSERT_EQ(com_->SetCurrentDirectory(W(Host(out)).c_str()), S_OK);
        ASSERT_EQ(archive->CopyTo(u"\\*.*", com_, nullptr), S_OK);
        ExpectSameTree(HostTree(Host("src")), HostTree(Host(out)));
    }
}

}  // namespace
}  // namespace velmora
