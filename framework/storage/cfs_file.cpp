// The archive file: ICoFile over one open-file handle of the archive engine.
#include "framework/storage/cfs_file.h"

#include "framework/storage/cfs_lite.h"

namespace velmora {

namespace {

// The engine takes 32-bit sizes and positions: a 64-bit argument with any high bit is refused.
bool Fits32(ULONGLONG value) { return (value >> 32) == 0; }

}  // namespace

// The engine and handle are kept as plain pointers, while the storage is held by a counted
// reference until FinalRelease has finished with the engine.
void CCoCFSFile::Bind(ICoStorage* storage, cfs::CCoCFSLite* engine, cfs::CCoCFSFileHandler* handle) {
    services_.BindPublished();
    storage_ = plat::com::ComPtr<ICoStorage>(storage);
    engine_ = engine;
    handle_ = handle;
}

// The order matters: the handle is closed while the storage reference is still held, and that
// reference goes last. The cleared pointers send later calls to the null-engine answers.
void CCoCFSFile::FinalRelease() {
    if (engine_ != nullptr && handle_ != nullptr) engine_->CloseFile(handle_);
    handle_ = nullptr;
    engine_ = nullptr;
    // Unload needs the memory service, so it must run before services_ is emptied on the next
    // line.
    block_.Unload(services_.memory.Get());
    services_ = FileServices{};
    storage_.Reset();
}

BOOL CCoCFSFile::IsEOF() { return FileIsEOF(this); }

HRESULT CCoCFSFile::Flush() { return engine_ != nullptr ? engine_->Flush(handle_) : E_HANDLE; }

INT CCoCFSFile::GetCompression() { return engine_ != nullptr ? engine_->GetCompression(handle_) : 0; }

HRESULT CCoCFSFile::GetTime(ULONGLONG* time) { return engine_ != nullptr ? engine_->GetTime(handle_, time) : E_HANDLE; }

HRESULT CCoCFSFile::GetSize(ULONGLONG* size) {
    // The argument is tested before the engine, so a null pointer gives E_POINTER even on a closed
    // file.
    if (size == nullptr) return E_POINTER;
    if (engine_ == nullptr) return E_HANDLE;
    *size = engine_->GetSize(handle_);
    return S_OK;
}

HRESULT CCoCFSFile::GetPosition(ULONGLONG* position) {
    if (position == nullptr) return E_POINTER;
    if (engine_ == nullptr) return E_HANDLE;
    *position = engine_->GetPosition(handle_);
    return S_OK;
}

BOOL CCoCFSFile::IsEncrypted() { return engine_ != nullptr && engine_->IsEncrypted(handle_); }

// The loaded block stays in block_ until UnloadData or, at the latest, FinalRelease.
const BYTE* CCoCFSFile::LoadData(ULONGLONG offset, DWORD length) {
    return block_.Load(this, services_.memory.Get(), offset, length);
}

DWORD CCoCFSFile::ReadBytes(void* buffer, DWORD length) { return FileReadBytes(this, buffer, length); }

HRESULT CCoCFSFile::Read(void* buffer, DWORD length, DWORD* done) {
    if (engine_ == nullptr) return E_HANDLE;
    // Gives the engine a counter to write to when the caller passes no `done`.
    DWORD local = 0;
    return engine_->Read(handle_, buffer, length, done != nullptr ? done : &local);
}

HRESULT CCoCFSFile::SetCompression(INT level) {
    return engine_ != nullptr ? engine_->SetCompression(handle_, level) : E_HANDLE;
}

HRESULT CCoCFSFile::SetReadKey(const BYTE* key, DWORD length) {
    return engine_ != nullptr ? engine_->SetReadKey(handle_, key, length) : E_HANDLE;
}

HRESULT CCoCFSFile::SetKey(const BYTE* key, DWORD length) {
    return engine_ != nullptr ? engine_->SetKey(handle_, key, length) : E_HANDLE;
}

HRESULT CCoCFSFile::SetEndOfFile() { return engine_ != nullptr ? engine_->SetEndOfFile(handle_) : E_HANDLE; }

HRESULT CCoCFSFile::Seek(LONGLONG distance, DWORD origin) {
    // A negative distance has its high bits set once cast (-1 becomes 0xFFFFFFFFFFFFFFFF), so it
    // is refused for every origin; moving back takes an absolute seek from origin 0.
    if (!Fits32(static_cast<ULONGLONG>(distance))) return E_FAIL;
    if (engine_ == nullptr) return E_HANDLE;
    // The target is checked here in 64 bits, then reached in steps the engine's signed offset
    // can take; an unknown origin counts from the start, as in the engine.
    const ULONGLONG base = origin == 1 ? engine_->GetPosition(handle_) : origin == 2 ? engine_->GetSize(handle_) : 0;
    const ULONGLONG target = base + static_cast<ULONGLONG>(distance);
    // From position 0xFFFFFFFF a distance of 1 gives 0x100000000, which is refused before the
    // engine has moved.
    if (!Fits32(target)) return E_FAIL;
    LONGLONG at = 0;
    if (target <= 0x7FFFFFFF) {
        at = engine_->Seek(handle_, static_cast<LONG>(target), 0);
    } else {
        // A target of 0x90000000 is reached as 0x7FFFFFFF from the start, then 0x10000001 from
        // there. If the first step fails, the second is skipped and its error is kept.
        at = engine_->Seek(handle_, 0x7FFFFFFF, 0);
        if (at >= 0) at = engine_->Seek(handle_, static_cast<LONG>(target - 0x7FFFFFFF), 1);
    }
    // `at` must stay 64 bits wide: a position above 0x7FFFFFFF would look negative in 32 bits and
    // be taken for an error code.
    return at < 0 ? static_cast<HRESULT>(at) : S_OK;
}

HRESULT CCoCFSFile::SetSize(LONGLONG size) {
    // Without this test the cast below would cut 0x100000000 to 0 and ask the engine for an empty
    // file.
    if (!Fits32(static_cast<ULONGLONG>(size))) return E_FAIL;
    return engine_ != nullptr ? engine_->SetSize(handle_, static_cast<DWORD>(size)) : E_HANDLE;
}

HRESULT CCoCFSFile::SetTime(ULONGLONG time) { return engine_ != nullptr ? engine_->SetTime(handle_, time) : E_HANDLE; }

// Zero can mean an empty file or no engine; GetSize tells them apart with E_HANDLE.
DWORD CCoCFSFile::GetLength() { return engine_ != nullptr ? engine_->GetSize(handle_) : 0; }

DWORD CCoCFSFile::Tell() { return FileTell(this); }

void CCoCFSFile::UnloadData() { block_.Unload(services_.memory.Get()); }

DWORD CCoCFSFile::WriteBytes(const void* buffer, DWORD length) { return FileWriteBytes(this, buffer, length); }

HRESULT CCoCFSFile::Write(const void* buffer, DWORD length, DWORD* done) {
    return engine_ != nullptr ? engine_->Write(handle_, buffer, length, done) : E_HANDLE;
}

}  // namespace velmora
