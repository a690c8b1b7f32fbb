// Test support for the archive engine: memory host files, raw access to their bytes, engines
// made or opened over them, and a dump of a whole tree for comparing states across a reopen.
// Header-only, for the storage tests and the archive fuzz target; GoogleTest is not needed.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/memory_service.h"
#include "framework/storage/cfs_lite.h"
#include "platform/com/com_ptr.h"

namespace velmora::cfs::testing {

using plat::com::ComPtr;

// The memory service every test file comes from (made once, kept for the process).
inline ICoMemory* TestMemory() {
    static ICoMemory* memory = [] {
        ICoMemory* made = nullptr;
        CCoMemory::Create(&made);
        return made;
    }();
    return memory;
}

// A new, empty, growing memory file.
inline ComPtr<ICoFile> NewMemFile() {
    ComPtr<ICoFile> file;
    TestMemory()->CreateMemFile(file.ReleaseAndGetAddressOf(), 0);
    return file;
}

// A memory file holding `bytes`, positioned at 0.
inline ComPtr<ICoFile> MemFileWith(const std::vector<BYTE>& bytes) {
    ComPtr<ICoFile> file = NewMemFile();
    if (!bytes.empty()) file->Write(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr);
    file->Seek(0, 0);
    return file;
}

// Every byte of `file`; its position is left at the end.
inline std::vector<BYTE> FileBytes(ICoFile* file) {
    ULONGLONG size = 0;
    file->GetSize(&size);
    std::vector<BYTE> bytes(static_cast<size_t>(size));
    file->Seek(0, 0);
    DWORD done = 0;
    if (!bytes.empty()) file->Read(bytes.data(), static_cast<DWORD>(bytes.size()), &done);
    return bytes;
}

inline DWORD GetU32(const std::vector<BYTE>& b, size_t at) {
    return static_cast<DWORD>(b[at]) | (static_cast<DWORD>(b[at + 1]) << 8) | (static_cast<DWORD>(b[at + 2]) << 16) |
           (static_cast<DWORD>(b[at + 3]) << 24);
}
inline void PutU32(std::vector<BYTE>& b, size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Byte offset of the entry in `slot` of the index block at unit `block`.
constexpr size_t EntryOffset(DWORD block, DWORD slot) { return block * 16ull + slot * 8ull; }

// Adds `data` (a whole number of units) to a committed archive as allocated space where its
// highest free extent began, and moves that extent up; returns the first unit of the new space.
inline DWORD AppendAllocated(std::vector<BYTE>& archive, const std::vector<BYTE>& data) {
    const DWORD units = static_cast<DWORD>(data.size() / 16);
    const DWORD start = GetU32(archive, 56);
    const bool lowestIsHighest = GetU32(archive, 48) == start;
    archive.resize(start * 16ull);
    archive.insert(archive.end(), data.begin(), data.end());
    PutU32(archive, 52, GetU32(archive, 52) - units);
    PutU32(archive, 56, start + units);
    if (lowestIsHighest) {
        PutU32(archive, 44, GetU32(archive, 52));
        PutU32(archive, 48, start + units);
    }
    return start;
}

// An engine with a new archive on `host`, or null (with the result in *hr).
inline std::unique_ptr<CCoCFSLite> CreateArchive(ICoFile* host, ULONGLONG maxSize = 0, DWORD blockSize = 512,
                                                 bool compact = false, HRESULT* hr = nullptr) {
    auto engine = std::make_unique<CCoCFSLite>();
    const HRESULT result = engine->Create(compact, host, maxSize, blockSize);
    if (hr != nullptr) *hr = result;
    return SUCCEEDED(result) ? std::move(engine) : nullptr;
}

// An engine on the archive in `host`, or null (with the result in *hr).
inline std::unique_ptr<CCoCFSLite> OpenArchive(ICoFile* host, bool readOnly, HRESULT* hr = nullptr) {
    auto engine = std::make_unique<CCoCFSLite>();
    const HRESULT result = engine->Open(readOnly, host);
    if (hr != nullptr) *hr = result;
    return SUCCEEDED(result) ? std::move(engine) : nullptr;
}

// Creates the empty file `path` (CREATE_NEW) and closes it again.
inline HRESULT MakeFile(CCoCFSLite& engine, const WCHAR* path) {
    CCoCFSFileHandler* handle = nullptr;
    const HRESULT hr = engine.OpenFile(&handle, path, kGenericWrite, kCreateNew);
    if (SUCCEEDED(hr)) engine.CloseFile(handle);
    return hr;
}

// The names `pattern` enumerates, in order (empty when FindFirst fails).
inline std::vector<std::u16string> List(CCoCFSLite& engine, const WCHAR* pattern) {
    std::vector<std::u16string> names;
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    if (FAILED(engine.FindFirst(&search, &record, pattern))) return names;
    do {
        names.emplace_back(record.name);
    } while (SUCCEEDED(engine.FindNext(search, &record)));
    engine.FindClose(search);
    return names;
}

// The whole tree below `directory` ("\" for the root) as one text, one line per entry in list
// order: its path, "/" for a directory, and the size of a file. `budget` bounds the entries
// visited, so a damaged tree cannot keep the dump going.
inline void DumpTree(CCoCFSLite& engine, const std::u16string& directory, std::u16string* out, int depth = 0,
                     int* budget = nullptr) {
    int ownBudget = 20000;
    if (budget == nullptr) budget = &ownBudget;
    if (depth > 32) return;
    std::u16string prefix = directory == u"\\" ? u"\\" : directory + u"\\";
    CoFindData record;
    CCoCFSSearchHandle* search = nullptr;
    if (FAILED(engine.FindFirst(&search, &record, (prefix + u"*").c_str()))) return;
    do {
        if (--*budget < 0) break;
        const std::u16string path = prefix + record.name;
        const bool isDirectory = (record.flags & kEntryDirectory) != 0;
        *out += path;
        if (isDirectory) {
            *out += u"/";
        } else {
            const std::string size = std::to_string(record.size);
            *out += u" " + std::u16string(size.begin(), size.end());
        }
        *out += u"\n";
        if (isDirectory) DumpTree(engine, path, out, depth + 1, budget);
    } while (SUCCEEDED(engine.FindNext(search, &record)));
    engine.FindClose(search);
}

inline std::u16string Tree(CCoCFSLite& engine) {
    std::u16string out;
    DumpTree(engine, u"\\", &out);
    return out;
}

}  // namespace velmora::cfs::testing
