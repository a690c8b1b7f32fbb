// Test support for the archive storage, tree copy and archive factory tests: a progress callback
// that writes down every call and answers OnError and OnFilter as told, a host folder with the
// awkward cases a copy must carry (empty directories, chunk-boundary sizes, dotted and Chinese
// names), a byte-for-byte listing of a host tree, and helpers that find an entry's bytes in a
// raw archive. Header-only; uses GoogleTest assertions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/storage.h"
#include "framework/storage/cfs.h"
#include "framework/storage/cfs_format.h"
#include "framework/storage/std_fs.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/file_testing.h"
#include "platform/win32/wstr.h"

namespace velmora::testing {

using plat::com::ComPtr;

// Records the calls of a copy as lines: "filter P", "error P", "begin P", "total T C",
// "file S D", "count N C" (paths in UTF-8). OnError and OnFilter answer through `onError` and
// `onFilter` (0 when unset). Lives on the stack of a test: reference counting is a no-op.
class RecordingProgress final : public ICoCopyProgress {
public:
    std::vector<std::string> calls;
    std::vector<std::u16string> errors;  // every path given to OnError, in order
    std::function<BOOL(const std::u16string&)> onError;
    std::function<BOOL(const std::u16string&)> onFilter;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE OnFileBegin(const WCHAR* source, const WCHAR* destination) override {
        calls.push_back("begin " + plat::ToUtf8(source));
        EXPECT_EQ(std::u16string(source), std::u16string(destination));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnFileProgress(ULONGLONG size, ULONGLONG done) override {
        calls.push_back("file " + std::to_string(size) + " " + std::to_string(done));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnFileCount(DWORD counted, DWORD copied) override {
        calls.push_back("count " + std::to_string(counted) + " " + std::to_string(copied));
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE OnError(const WCHAR* path) override {
        calls.push_back("error " + plat::ToUtf8(path));
        errors.emplace_back(path);
        return onError ? onError(path) : FALSE;
    }
    BOOL STDMETHODCALLTYPE OnFilter(const WCHAR* path) override {
        calls.push_back("filter " + plat::ToUtf8(path));
        return onFilter ? onFilter(path) : FALSE;
    }
    HRESULT STDMETHODCALLTYPE OnTotalProgress(ULONGLONG total, ULONGLONG copied) override {
        calls.push_back("total " + std::to_string(total) + " " + std::to_string(copied));
        return S_OK;
    }

    // The calls whose line starts with `kind` ("error", "begin", ...), in order.
    std::vector<std::string> Only(const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(call);
        return out;
    }
};

// `size` bytes that differ from chunk to chunk and from file to file (`seed`), so a chunk put in
// the wrong place or a file copied over another shows.
inline std::string PatternBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 23);
    }
    return bytes;
}

// Builds under the host directory `root` the folder every save and pack test copies:
//   empty/  deep/a/b/  zero.bin (0)  chunk.dat (65520)  docs/chunk1.dat (65521)
//   docs/big.dat (100000)  my.file.v2.txt  中文名.txt  deep/a/note.txt
// Returns each file's relative path with its content.
inline std::map<std::string, std::string> WriteSampleTree(const std::string& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/empty");
    fs::create_directories(root + "/deep/a/b");
    fs::create_directories(root + "/docs");
    const std::map<std::string, std::string> files = {
        {"zero.bin", ""},
        {"chunk.dat", PatternBytes(65520, 1)},
        {"docs/chunk1.dat", PatternBytes(65521, 2)},
        {"docs/big.dat", PatternBytes(100000, 3)},
        {"my.file.v2.txt", "dots in the name\n"},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D.txt", "a Chinese name\n"},
        {"deep/a/note.txt", PatternBytes(300, 4)},
    };
    for (const auto& [path, content] : files) plat::testing::WriteHostFile(root + "/" + path, content);
    return files;
}

// Every entry below the host directory `root` (links not followed): a directory as "path/" with
// an empty value, a file as its path with its content.
inline std::map<std::string, std::string> HostTree(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(entry.path(), root).string();
        if (entry.is_directory() && !entry.is_symlink()) {
            tree[rel + "/"] = "";
        } else {
            tree[rel] = plat::testing::ReadHostFile(entry.path().string());
        }
    }
    return tree;
}

// Expects two trees of HostTree to hold the same entries with the same bytes; names the first
// entries that differ instead of printing whole files.
inline void ExpectSameTree(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
    std::vector<std::string> expectedNames, actualNames;
    for (const auto& entry : expected) expectedNames.push_back(entry.first);
    for (const auto& entry : actual) actualNames.push_back(entry.first);
    ASSERT_EQ(expectedNames, actualNames);
    for (const auto& [path, content] : expected) {
        const std::string& got = actual.at(path);
        EXPECT_TRUE(got == content) << path << ": " << got.size() << " bytes, expected " << content.size();
    }
}

// A host storage rooted at the host directory `root`.
inline ComPtr<ICoStorage> HostStorage(const std::string& root) {
    ComPtr<ICoStorage> storage;
    EXPECT_EQ(CreateStdFS(storage.ReleaseAndGetAddressOf(), plat::FromUtf8(root).c_str()), S_OK);
    return storage;
}

// A new archive on `host`, or null.
inline ComPtr<CCoCFS> NewArchive(ICoFile* host, DWORD blockSize = 512, bool compact = false) {
    ComPtr<CCoCFS> archive;
    EXPECT_EQ(CreateCFS(archive.ReleaseAndGetAddressOf()), S_OK);
    if (!archive) return archive;
    const HRESULT hr = CCoCFS::CreateOn(archive.Get(), host, 0, blockSize, compact ? TRUE : FALSE);
    EXPECT_EQ(hr, S_OK);
    return SUCCEEDED(hr) ? archive : ComPtr<CCoCFS>();
}

// The archive in `host` opened, or null (with the open's result in *hr).
inline ComPtr<CCoCFS> OpenArchiveIn(ICoFile* host, bool readOnly, HRESULT* hr = nullptr) {
    ComPtr<CCoCFS> archive;
    EXPECT_EQ(CreateCFS(archive.ReleaseAndGetAddressOf()), S_OK);
    const HRESULT result = archive->OpenOn(host, readOnly ? TRUE : FALSE);
    if (hr != nullptr) *hr = result;
    return SUCCEEDED(result) ? archive : ComPtr<CCoCFS>();
}

// Creates `path` in `storage` and writes `content` in one Write, after SetCompression(`level`)
// when `level` is not 0 and SetKey(`key`) when `key` is not empty.
inline void WriteStorageFile(ICoStorage* storage, const std::u16string& path, const std::string& content,
                             INT level = 0, const std::string& key = "") {
    ComPtr<ICoFile> file;
    ASSERT_EQ(storage->OpenFile(file.ReleaseAndGetAddressOf(), path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                CREATE_ALWAYS),
              S_OK)
        << plat::ToUtf8(path);
    if (level != 0) {
        ASSERT_EQ(file->SetCompression(level), S_OK);
    }
    if (!key.empty()) {
        ASSERT_EQ(file->SetKey(reinterpret_cast<const BYTE*>(key.data()), static_cast<DWORD>(key.size())), S_OK);
    }
    DWORD written = 0;
    if (!content.empty()) {
        ASSERT_EQ(file->Write(content.data(), static_cast<DWORD>(content.size()), &written), S_OK);
    }
    ASSERT_EQ(written, content.size());
}

// The whole content of `path` in `storage` (read with `key` when not empty); "<missing>" when it
// does not open, "<unreadable>" when a read fails.
inline std::string ReadStorageFile(ICoStorage* storage, const std::u16string& path, const std::string& key = "") {
    ComPtr<ICoFile> file;
    if (FAILED(storage->OpenFile(file.ReleaseAndGetAddressOf(), path.c_str(), GENERIC_READ, OPEN_EXISTING)))
        return "<missing>";
    if (!key.empty() &&
        FAILED(file->SetReadKey(reinterpret_cast<const BYTE*>(key.data()), static_cast<DWORD>(key.size()))))
        return "<unreadable>";
    ULONGLONG size = 0;
    if (FAILED(file->GetSize(&size))) return "<unreadable>";
    std::string content(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < content.size()) {
        DWORD got = 0;
        if (FAILED(file->Read(content.data() + done, static_cast<DWORD>(content.size() - done), &got)) || got == 0)
            return "<unreadable>";
        done += got;
    }
    return content;
}

// The byte offset of the directory entry named `name` (exact case) in the raw archive `raw`, or
// SIZE_MAX. Looks for the name's UTF-16LE bytes behind a length byte that matches, past the
// header area.
inline size_t FindRawEntry(const std::vector<BYTE>& raw, const std::u16string& name) {
    const size_t nameOffset = cfs::entry_offset::kName;
    for (size_t at = cfs::kHeaderAreaSize; at + nameOffset + 2 * name.size() <= raw.size(); at += cfs::kSlotSize) {
        if (raw[at] != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = cfs::LoadU16(raw.data() + at + nameOffset + 2 * i) == name[i];
        if (same) return at;
    }
    return SIZE_MAX;
}

}  // namespace velmora::testing
