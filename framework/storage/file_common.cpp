// The shared file helpers. LoadData reads through the file's own interface, so host, storage and
// archive files load alike and each reports its failures its own way.
#include "framework/storage/file_common.h"

#include <cstdint>
#include <cstring>

#include "framework/base/published.h"

namespace velmora {

namespace {

constexpr DWORD kRestOfFile = 0xFFFFFFFF;
constexpr ULONGLONG kLoadLimit = 0x80000000ull;  // LoadData serves files below 2 GB
constexpr uintptr_t kAlignment = 16;
constexpr DWORD kTailZeros = 4;
// Alignment slack and the zero tail.
constexpr DWORD kExtraBytes = (kAlignment - 1) + kTailZeros;

}  // namespace

BOOL FileIsEOF(ICoFile* file) {
    ULONGLONG position = 0, size = 0;
    if (FAILED(file->GetPosition(&position)) || FAILED(file->GetSize(&size))) return FALSE;
    return position >= size ? TRUE : FALSE;
}

DWORD FileTell(ICoFile* file) {
    ULONGLONG position = 0;
    return SUCCEEDED(file->GetPosition(&position)) ? static_cast<DWORD>(position) : 0;
}

DWORD FileReadBytes(ICoFile* file, void* buffer, DWORD length) {
    DWORD done = 0;
    return SUCCEEDED(file->Read(buffer, length, &done)) ? done : 0;
}

DWORD FileWriteBytes(ICoFile* file, const void* buffer, DWORD length) {
    DWORD done = 0;
    return SUCCEEDED(file->Write(buffer, length, &done)) ? done : 0;
}

void FileServices::BindPublished() {
    utility = HoldPublished(&PublishedServices::utility);
    memory = HoldPublished(&PublishedServices::memory);
}

const BYTE* LoadDataBlock::Load(ICoFile* file, ICoMemory* memory, ULONGLONG offset, DWORD length) {
    if (raw_ != nullptr || length == 0) return nullptr;
    aligned_ = nullptr;
    ULONGLONG saved = 0, size = 0;
    if (FAILED(file->GetPosition(&saved)) || FAILED(file->GetSize(&size))) return nullptr;
    if (size >= kLoadLimit) return nullptr;
    // offset <= size and wanted <= size - offset: no offset near 2^64 can wrap back into range.
    if (offset > size) return nullptr;
    const ULONGLONG available = size - offset;
    const ULONGLONG wanted = length == kRestOfFile ? available : length;
    if (wanted > available || memory == nullptr) return nullptr;

    // wanted < 2 GB, so the block size fits in 32 bits.
    const DWORD count = static_cast<DWORD>(wanted);
    void* raw = memory->Alloc(count + kExtraBytes);
    if (raw == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    BYTE* data = static_cast<BYTE*>(raw) + ((kAlignment - start % kAlignment) % kAlignment);

    // An empty range needs no read (some files refuse a read of 0 bytes).
    DWORD done = 0;
    const bool loaded = SUCCEEDED(file->Seek(static_cast<LONGLONG>(offset), 0)) &&
                        (count == 0 || (SUCCEEDED(file->Read(data, count, &done)) && done == count));
    file->Seek(static_cast<LONGLONG>(saved), 0);
    if (!loaded) {
        memory->Free(raw);
        return nullptr;
    }
    std::memset(data + count, 0, kTailZeros);
    raw_ = raw;
    aligned_ = data;
    return aligned_;
}

void LoadDataBlock::Unload(ICoMemory* memory) {
    if (raw_ != nullptr && memory != nullptr) memory->Free(raw_);
    raw_ = nullptr;
    aligned_ = nullptr;
}

}  // namespace velmora
