// Opens arbitrary bytes as an archive over a memory file, read-only and writable, and walks its
// whole tree. A writable archive is then changed (entries made, moved and removed, tags set),
// committed, and opened and walked again. Whatever the bytes, every call must end with a result:
// no crash, no hang, no leak, no undefined behaviour (run under ASan and UBSan).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/storage/cfs_lite.h"
#include "framework/storage/cfs_test_support.h"

namespace {

using velmora::cfs::CCoCFSFileHandler;
using velmora::cfs::CCoCFSLite;
using velmora::cfs::CCoCFSSearchHandle;
using plat::com::ComPtr;

constexpr size_t kMaxInput = 1 << 20;
// Room the host file has to grow. A header can place the archive's free space anywhere below
// 4 GiB; a growing memory file would really allocate up to there, a fixed one refuses instead.
constexpr size_t kHeadroom = 1 << 18;
constexpr int kMaxDepth = 8;

// A memory file holding `bytes` in a fixed buffer with some room to grow.
ComPtr<ICoFile> HostOver(std::vector<BYTE>& buffer, const uint8_t* data, size_t size) {
    buffer.assign(size + kHeadroom, 0);
    std::copy(data, data + size, buffer.begin());
    ComPtr<ICoFile> host;
    velmora::cfs::testing::TestMemory()->CreateMemFileOn(host.ReleaseAndGetAddressOf(), buffer.data(),
                                                        static_cast<UINT>(buffer.size()));
    if (host) host->SetSize(static_cast<LONGLONG>(size));
    return host;
}

struct Found {
    std::vector<std::u16string> files;
    std::vector<std::u16string> directories;
    int budget = 4000;  // entries visited at most, so a damaged tree cannot keep the walk going
};

void Walk(CCoCFSLite& engine, const std::u16string& directory, int depth, Found* found) {
    if (depth > kMaxDepth) return;
    const std::u16string prefix = directory == u"\\" ? directory : directory + u"\\";
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    if (FAILED(engine.FindFirst(&search, &record, (prefix + u"*").c_str()))) return;
    do {
        if (--found->budget < 0) break;
        const std::u16string path = prefix + record.name;
        engine.Exists(path.c_str());
        if (engine.IsDirectory(path.c_str())) {
            found->directories.push_back(path);
            if (SUCCEEDED(engine.SetCurrentDirectory(path.c_str()))) {
                WCHAR current[64];
                engine.GetCurrentDirectory(64, current);
                engine.SetCurrentDirectory(u"\\");
            }
            Walk(engine, path, depth + 1, found);
        } else {
            found->files.push_back(path);
            CCoCFSFileHandler* handle = nullptr;
            if (SUCCEEDED(engine.OpenFile(&handle, path.c_str(), 0, 0))) {
                ULONGLONG time = 0;
                engine.GetTime(handle, &time);
                engine.GetSize(handle);
                engine.CloseFile(handle);
            }
        }
    } while (SUCCEEDED(engine.FindNext(search, &record)));
    engine.FindClose(search);
}

void ReadTags(CCoCFSLite& engine) {
    for (DWORD i = 0; engine.GetTagName(i) != nullptr && i < 64; ++i) engine.GetTag(engine.GetTagName(i));
    engine.GetCopyright();
}

void Change(CCoCFSLite& engine, const Found& found) {
    engine.CreateDirectory(u"fuzz");
    CCoCFSFileHandler* handle = nullptr;
    if (SUCCEEDED(engine.OpenFile(&handle, u"fuzz\\new", 0x40000000, 1))) engine.CloseFile(handle);
    if (!found.files.empty()) {
        engine.MoveFile(found.files.front().c_str(), u"\\moved");
        if (SUCCEEDED(engine.OpenFile(&handle, found.files.back().c_str(), 0x40000000, 2))) engine.CloseFile(handle);
    }
    if (!found.directories.empty()) engine.MoveFile(found.directories.front().c_str(), u"fuzz\\dir");
    for (size_t i = 0; i < found.files.size() && i < 4; ++i) engine.DeleteFile(found.files[i].c_str());
    for (size_t i = 0; i < found.directories.size() && i < 4; ++i) {
        engine.RemoveDirectory(found.directories[found.directories.size() - 1 - i].c_str());
    }
    if (engine.GetTagName(0) != nullptr) engine.RemoveTag(std::u16string(engine.GetTagName(0)).c_str());
    engine.SetTag(u"FUZZ", u"1");
    engine.Commit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    for (bool readOnly : {true, false}) {
        std::vector<BYTE> buffer;
        ComPtr<ICoFile> host = HostOver(buffer, data, size);
        if (!host) return 0;
        CCoCFSLite engine;
        if (FAILED(engine.Open(readOnly, host.Get()))) continue;
        Found found;
        Walk(engine, u"\\", 0, &found);
        ReadTags(engine);
        if (readOnly) continue;
        Change(engine, found);
        CCoCFSLite again;
        if (SUCCEEDED(again.Open(true, host.Get()))) {
            Found more;
            Walk(again, u"\\", 0, &more);
        }
    }
    return 0;
}
