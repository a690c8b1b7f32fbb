// The memory file. Every copy, allocation and release goes through the bound memory service;
// clearing of never-written bytes is done here directly.
#include "framework/core/mem_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framework/base/published.h"
#include "platform/win32/time.h"

namespace velmora {

namespace {

// LoadData takes this length to mean "from the offset to the end". It cannot clash with a real
// length, because files of 2 GB or more are refused before it is looked at.
constexpr DWORD kRestOfFile = 0xFFFFFFFF;
constexpr ULONGLONG kLoadLimit = 0x80000000ull;  // LoadData serves files below 2 GB
constexpr uintptr_t kDataAlignment = 16;

}  // namespace

HRESULT CCoMemFile::FinalConstruct() {
    memory_ = HoldPublished(&PublishedServices::memory);
    return S_OK;
}

void CCoMemFile::FinalRelease() {
    // The block goes back by block_, since data_ may start up to 15 bytes further in. This must
    // come before memory_ is let go, as the service that allocated the block has to free it.
    if (block_ != nullptr && memory_) memory_->Free(block_);
    block_ = data_ = nullptr;
    loaded_ = nullptr;
    memory_ = nullptr;
}

void CCoMemFile::BindMemoryIfNone(ICoMemory* memory) {
    // The first service bound stays, so a published one wins over `memory` and blocks are
    // allocated and freed through the same service.
    if (!memory_) memory_ = plat::com::ComPtr<ICoMemory>(memory);
}

HRESULT CCoMemFile::AllocateBuffer(UINT size) {
    // Added in 64 bits so that a size near 2^32 cannot wrap to a tiny block: 0xFFFFFFF0 is the
    // largest size accepted, and 0xFFFFFFF1 gives 2^32 and is refused.
    const ULONGLONG blockBytes = ULONGLONG{size} + (kDataAlignment - 1);
    if (!memory_ || blockBytes >= kLimit) return E_OUTOFMEMORY;
    time_ = static_cast<ULONGLONG>(_time64(nullptr));
    block_ = static_cast<BYTE*>(memory_->Alloc(static_cast<UINT>(blockBytes)));
    if (block_ == nullptr) return E_OUTOFMEMORY;
    const uintptr_t start = reinterpret_cast<uintptr_t>(block_);
    // Moves up to the next multiple of 16: a block ending in hex 8 moves 8 bytes, one ending in 1
    // moves 15, and the outer remainder keeps an aligned block at 0.
    data_ = block_ + ((kDataAlignment - start % kDataAlignment) % kDataAlignment);
    callerOwned_ = false;
    capacity_ = size_ = size;
    position_ = 0;
    return S_OK;
}

void CCoMemFile::UseCallerBuffer(void* buffer, UINT size) {
    // A null block_ keeps FinalRelease from freeing the caller's memory, while callerOwned_ makes
    // Grow refuse.
    block_ = nullptr;
    data_ = static_cast<BYTE*>(buffer);
    callerOwned_ = true;
    capacity_ = size_ = size;
    position_ = 0;
    time_ = 0;
}

HRESULT CCoMemFile::Grow(ULONGLONG required) {
    if (required <= capacity_) return S_OK;
    if (callerOwned_ || loaded_ != nullptr || !memory_ || required >= kLimit) return E_FAIL;
    // Whole steps past the current capacity; an exact multiple still gets one more.
    const ULONGLONG capacity = capacity_ + ((required - capacity_) / kGrowthStep + 1) * kGrowthStep;
    // Rounding up can cross 4 GB although `required` did not: from capacity 0, 0xFFFFFFFF bytes
    // round to 4294983680, which the cast to UINT would cut short.
    if (capacity >= kLimit) return E_FAIL;
    BYTE* block = static_cast<BYTE*>(memory_->Alloc(static_cast<UINT>(capacity)));
    if (block == nullptr) return E_FAIL;
    // Only the bytes up to size_ are carried over; the rest of the new block is undefined until
    // written or cleared. No member has changed yet, so a failure above leaves the file as it was.
    if (size_ > 0) memory_->Copy(block, data_, static_cast<UINT>(size_));
    if (block_ != nullptr) memory_->Free(block_);
    block_ = data_ = block;
    capacity_ = capacity;
    return S_OK;
}

void CCoMemFile::ZeroFill(ULONGLONG from, ULONGLONG to) {
    // An empty or reversed range does nothing, which lets callers pass a smaller new size or a
    // position before the end unchecked. The buffer must already reach `to`, so Grow comes first.
    if (from < to) std::memset(data_ + from, 0, static_cast<size_t>(to - from));
}

BOOL CCoMemFile::IsEOF() { return position_ >= size_ ? TRUE : FALSE; }

HRESULT CCoMemFile::Flush() { return S_OK; }

INT CCoMemFile::GetCompression() { return E_FAIL; }

HRESULT CCoMemFile::GetTime(ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    *time = time_;
    return S_OK;
}

HRESULT CCoMemFile::GetSize(ULONGLONG* size) {
    if (size == nullptr) return E_POINTER;
    *size = size_;
    return S_OK;
}

HRESULT CCoMemFile::GetPosition(ULONGLONG* position) {
    if (position == nullptr) return E_POINTER;
    *position = position_;
    return S_OK;
}

BOOL CCoMemFile::IsEncrypted() { return FALSE; }

const BYTE* CCoMemFile::LoadData(ULONGLONG offset, DWORD length) {
    if (loaded_ != nullptr || length == 0 || size_ >= kLoadLimit || data_ == nullptr) return nullptr;
    // Checked as offset <= size and length <= size - offset, so no offset near 2^64 can wrap
    // the sum back into range.
    if (offset > size_) return nullptr;
    const ULONGLONG available = size_ - offset;
    // At offset == size the rest is 0 bytes long, yet the call succeeds with the address just past
    // the contents.
    const ULONGLONG wanted = length == kRestOfFile ? available : length;
    if (wanted > available) return nullptr;
    loaded_ = data_ + offset;
    return loaded_;
}

DWORD CCoMemFile::ReadBytes(void* buffer, DWORD length) {
    DWORD done = 0;
    return SUCCEEDED(Read(buffer, length, &done)) ? done : 0;
}

HRESULT CCoMemFile::Read(void* buffer, DWORD length, DWORD* done) {
    if (done != nullptr) *done = 0;
    // The position may lie past the size after a shrink or a Seek within the capacity, so this
    // test must precede the subtraction below, which would wrap.
    if (position_ >= size_) return S_OK;
    const DWORD count = static_cast<DWORD>(std::min<ULONGLONG>(length, size_ - position_));
    if (count == 0) return E_FAIL;
    if (buffer == nullptr) return E_POINTER;
    memory_->Copy(buffer, data_ + position_, count);
    position_ += count;
    if (done != nullptr) *done = count;
    return S_OK;
}

HRESULT CCoMemFile::SetCompression(INT) { return E_FAIL; }
HRESULT CCoMemFile::SetReadKey(const BYTE*, DWORD) { return E_FAIL; }
HRESULT CCoMemFile::SetKey(const BYTE*, DWORD) { return E_FAIL; }

// A position past the end lengthens the file instead, with zeros up to it.
HRESULT CCoMemFile::SetEndOfFile() { return SetSize(static_cast<LONGLONG>(position_)); }

HRESULT CCoMemFile::Seek(LONGLONG distance, DWORD origin) {
    ULONGLONG base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = position_; break;
        case 2: base = size_; break;
        default: return E_FAIL;
    }
    // base < 2^32, so any distance outside (-2^32, 2^32) lands outside [0, 4 GB); inside it the
    // sum cannot overflow.
    const LONGLONG limit = static_cast<LONGLONG>(kLimit);
    if (distance <= -limit || distance >= limit) return E_FAIL;
    const LONGLONG target = static_cast<LONGLONG>(base) + distance;
    if (target < 0 || target >= limit) return E_FAIL;
    // Compared with the capacity, not the size: with size 10 and capacity 100, Seek to 50 leaves
    // the length at 10, and a later Write of 5 bytes clears 10 to 49 and makes it 55.
    if (static_cast<ULONGLONG>(target) > capacity_) {
        const HRESULT hr = SetSize(target);
        if (FAILED(hr)) return hr;
    }
    position_ = static_cast<ULONGLONG>(target);
    return S_OK;
}

HRESULT CCoMemFile::SetSize(LONGLONG size) {
    if (size < 0) return E_FAIL;
    const ULONGLONG newSize = static_cast<ULONGLONG>(size);
    const HRESULT hr = Grow(newSize);
    if (FAILED(hr)) return hr;
    // Shrinking keeps the capacity and the old bytes beyond the new size, so growing again has to
    // clear them even when no new block was needed.
    ZeroFill(size_, newSize);
    size_ = newSize;
    return S_OK;
}

HRESULT CCoMemFile::SetTime(ULONGLONG time) {
    time_ = time;
    return S_OK;
}

DWORD CCoMemFile::GetLength() { return static_cast<DWORD>(size_); }

DWORD CCoMemFile::Tell() { return static_cast<DWORD>(position_); }

void CCoMemFile::UnloadData() { loaded_ = nullptr; }

DWORD CCoMemFile::WriteBytes(const void* buffer, DWORD length) {
    DWORD done = 0;
    return SUCCEEDED(Write(buffer, length, &done)) ? done : 0;
}

HRESULT CCoMemFile::Write(const void* buffer, DWORD length, DWORD* done) {
    if (done != nullptr) *done = 0;
    if (buffer == nullptr && length > 0) return E_POINTER;
    const ULONGLONG end = position_ + length;
    const HRESULT hr = Grow(end);
    if (FAILED(hr)) return hr;
    // Runs after Grow, which may have moved data_, and before size_ changes, which marks where the
    // gap starts. A Write of 0 bytes past the end also fills the gap and extends the file.
    ZeroFill(size_, position_);
    if (length > 0) memory_->Copy(data_ + position_, buffer, length);
    position_ = end;
    size_ = std::max(size_, end);
    if (done != nullptr) *done = length;
    return S_OK;
}

HRESULT CreateCoMemFile(IUnknown* outer, REFIID iid, void** out) {
    return plat::com::CreateInstance<CCoMemFile>(outer, iid, out);
}

}  // namespace velmora
