// Host files: every operation is one or two Win32 calls on the handle; the two kinds differ only
// in how a failure is reported (their Failures policy) and in how they are opened.
#include "framework/storage/std_file.h"

#include "framework/storage/std_fs_file.h"

#include "platform/com/factory.h"
#include "platform/win32/host_file_info.h"

namespace velmora {

namespace {

// The last error of a call that failed; a failure is never reported as success, even by a call
// that left no error behind.
DWORD FailureCode() {
    // This has to run directly after the failing call, before another call can replace the last
    // error. The substitute for 0 matters because HRESULT_FROM_WIN32(0) is S_OK, which would turn
    // a failure into success.
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// Halves 1 and 5 give 0x100000005.
ULONGLONG Join(DWORD high, DWORD low) { return (ULONGLONG{high} << 32) | low; }

}  // namespace

// --- HostFileHandle ------------------------------------------------------------------------------

void HostFileHandle::Adopt(HANDLE handle) {
    // The old handle is closed first, so the handle passed in must not be the one already held.
    Close();
    handle_ = handle;
}

void HostFileHandle::Close() {
    // Null means nothing is held, and INVALID_HANDLE_VALUE is what a failed CreateFileW returns;
    // neither may reach CloseHandle. Resetting to null afterwards makes a second Close, such as
    // the destructor's after FinalRelease, do nothing.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
}

DWORD HostFileHandle::Size(ULONGLONG* size) const {
    DWORD high = 0;
    // A file of 0xFFFFFFFF bytes has a low half equal to INVALID_FILE_SIZE. Clearing the last
    // error first ensures that a code left by an earlier call is not taken for a failure of this
    // one.
    SetLastError(ERROR_SUCCESS);
    const DWORD low = GetFileSize(handle_, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return GetLastError();
    *size = Join(high, low);
    return ERROR_SUCCESS;
}

bool HostFileHandle::SizeAtOpen(ULONGLONG* size) const { return plat::SizeAtOpen(handle_, size); }

bool HostFileHandle::LastWriteAtOpen(ULONGLONG* fileTime) const {
    return plat::LastWriteAtOpen(handle_, fileTime);
}

DWORD HostFileHandle::Position(ULONGLONG* position) const { return Seek(0, FILE_CURRENT, position); }

DWORD HostFileHandle::Seek(LONGLONG distance, DWORD origin, ULONGLONG* position) const {
    // SetFilePointer takes the distance as two halves and overwrites the high one with the high
    // half of the new position. A distance of -1 splits into 0xFFFFFFFF and 0xFFFFFFFF, which
    // Win32 reads together as -1; 0x100000005 splits into 1 and 5.
    LONG high = static_cast<LONG>(static_cast<ULONGLONG>(distance) >> 32);
    SetLastError(ERROR_SUCCESS);
    const DWORD low = SetFilePointer(handle_, static_cast<LONG>(static_cast<DWORD>(distance)), &high, origin);
    // A low half of 0xFFFFFFFF can be a real position, so the cleared last error decides. On
    // failure *position keeps its old value.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return GetLastError();
    if (position != nullptr) *position = Join(static_cast<DWORD>(high), low);
    return ERROR_SUCCESS;
}

DWORD HostFileHandle::Read(void* buffer, DWORD length, DWORD* done) const {
    return ReadFile(handle_, buffer, length, done, nullptr) ? ERROR_SUCCESS : FailureCode();
}

DWORD HostFileHandle::Write(const void* buffer, DWORD length, DWORD* done) const {
    return WriteFile(handle_, buffer, length, done, nullptr) ? ERROR_SUCCESS : FailureCode();
}

DWORD HostFileHandle::SetEnd() const { return SetEndOfFile(handle_) ? ERROR_SUCCESS : FailureCode(); }

DWORD HostFileHandle::Flush() const { return FlushFileBuffers(handle_) ? ERROR_SUCCESS : FailureCode(); }

DWORD HostFileHandle::GetWriteTime(ULONGLONG* time) const {
    FILETIME lastWrite{};
    if (!GetFileTime(handle_, nullptr, nullptr, &lastWrite)) return FailureCode();
    *time = Join(lastWrite.dwHighDateTime, lastWrite.dwLowDateTime);
    return ERROR_SUCCESS;
}

DWORD HostFileHandle::SetWriteTime(ULONGLONG time) const {
    // FILETIME lists its low half first, so the initializer order is low, then high. The null
    // arguments in the call below leave the creation and access times untouched.
    const FILETIME lastWrite{static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)};
    return SetFileTime(handle_, nullptr, nullptr, &lastWrite) ? ERROR_SUCCESS : FailureCode();
}

// --- HostFile -----------------------------------------------------------------------------------

template <class D, class F>
void HostFile<D, F>::FinalRelease() {
    // The services go last because Unload needs the memory service to give back a block that is
    // still out.
    file_.Close();
    block_.Unload(services_.memory.Get());
    services_ = FileServices{};
}

template <class D, class F>
BOOL HostFile<D, F>::IsEOF() {
    return FileIsEOF(this);
}

template <class D, class F>
HRESULT HostFile<D, F>::Flush() {
    return Result(file_.Flush());
}

template <class D, class F>
INT HostFile<D, F>::GetCompression() {
    return E_FAIL;
}

template <class D, class F>
HRESULT HostFile<D, F>::GetTime(ULONGLONG* time) {
    if (time == nullptr) return E_POINTER;
    // The error code is dropped here, so both kinds of file answer E_FAIL whatever their failure
    // policy says; SetTime does the same.
    return file_.GetWriteTime(time) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

template <class D, class F>
HRESULT HostFile<D, F>::GetSize(ULONGLONG* size) {
    if (size == nullptr) return E_POINTER;
    return Result(file_.Size(size));
}

template <class D, class F>
HRESULT HostFile<D, F>::GetPosition(ULONGLONG* position) {
    if (position == nullptr) return E_POINTER;
    return Result(file_.Position(position));
}

template <class D, class F>
BOOL HostFile<D, F>::IsEncrypted() {
    return FALSE;
}

template <class D, class F>
const BYTE* HostFile<D, F>::LoadData(ULONGLONG offset, DWORD length) {
    // The block reads through this object's own ICoFile methods and allocates from the memory
    // service bound at opening. The file keeps the block until UnloadData or FinalRelease.
    return block_.Load(this, services_.memory.Get(), offset, length);
}

template <class D, class F>
DWORD HostFile<D, F>::ReadBytes(void* buffer, DWORD length) {
    return FileReadBytes(this, buffer, length);
}

template <class D, class F>
HRESULT HostFile<D, F>::Read(void* buffer, DWORD length, DWORD* done) {
    // The Win32 call needs somewhere to store the count, so a local stands in when the caller
    // passes null. The count is zeroed first so that a failed read does not leave the caller's old
    // number.
    DWORD local = 0;
    DWORD* count = done != nullptr ? done : &local;
    *count = 0;
    return Result(file_.Read(buffer, length, count));
}

template <class D, class F>
HRESULT HostFile<D, F>::SetCompression(INT) {
    return E_FAIL;
}

template <class D, class F>
HRESULT HostFile<D, F>::SetReadKey(const BYTE*, DWORD) {
    return E_FAIL;
}

template <class D, class F>
HRESULT HostFile<D, F>::SetKey(const BYTE*, DWORD) {
    return E_FAIL;
}

template <class D, class F>
HRESULT HostFile<D, F>::SetEndOfFile() {
    return Result(file_.SetEnd());
}

template <class D, class F>
HRESULT HostFile<D, F>::Seek(LONGLONG distance, DWORD origin) {
    return Result(file_.Seek(distance, origin, nullptr));
}

template <class D, class F>
HRESULT HostFile<D, F>::SetSize(LONGLONG size) {
    ULONGLONG landed = 0;
    // Win32 has no call here that takes a size, so the position moves to the wanted end and the
    // file is cut or extended there. Going past the present end is allowed, which is how a file
    // grows.
    const DWORD error = file_.Seek(size, FILE_BEGIN, &landed);
    if (error != ERROR_SUCCESS) return Result(error);
    // Comparing where the seek landed keeps SetEnd from cutting the file at some other place.
    if (landed != static_cast<ULONGLONG>(size)) return E_FAIL;
    return Result(file_.SetEnd());
}

template <class D, class F>
HRESULT HostFile<D, F>::SetTime(ULONGLONG time) {
    return file_.SetWriteTime(time) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

template <class D, class F>
DWORD HostFile<D, F>::GetLength() {
    ULONGLONG size = 0;
    // Only the low 32 bits survive the cast, so a file of 0x100000005 bytes reports 5; callers
    // that may meet large files need GetSize.
    return file_.Size(&size) == ERROR_SUCCESS ? static_cast<DWORD>(size) : F::kLengthOnFailure;
}

template <class D, class F>
DWORD HostFile<D, F>::Tell() {
    return FileTell(this);
}

template <class D, class F>
void HostFile<D, F>::UnloadData() {
    block_.Unload(services_.memory.Get());
}

template <class D, class F>
DWORD HostFile<D, F>::WriteBytes(const void* buffer, DWORD length) {
    return FileWriteBytes(this, buffer, length);
}

template <class D, class F>
HRESULT HostFile<D, F>::Write(const void* buffer, DWORD length, DWORD* done) {
    DWORD local = 0;
    DWORD* count = done != nullptr ? done : &local;
    *count = 0;
    return Result(file_.Write(buffer, length, count));
}

// The member templates are defined in this source file, so these two lines produce the code other
// sources link to. Another kind of host file needs its own line here.
template class HostFile<CCoStdFile, Win32Failures>;
template class HostFile<CCoStdFSFile, PlainFailures>;

// --- CCoStdFile ---------------------------------------------------------------------------------

HRESULT CCoStdFile::Open(const WCHAR* path, DWORD access, DWORD disposition) {
    services_.BindPublished();
    // Closing before the new open keeps this object's own handle from causing a sharing violation
    // when the same path is opened again. It also means that a failed open leaves the object
    // without a handle.
    file_.Close();
    HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(FailureCode());
    file_.Adopt(handle);
    return S_OK;
}

HRESULT OpenStdFile(ICoFile** out, const WCHAR* path, DWORD access, DWORD disposition) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoStdFile* file = nullptr;
    HRESULT hr = plat::com::CreateObject(&file);
    if (FAILED(hr)) return hr;
    // The new object already carries one reference. A failed open gives it up, which destroys the
    // object and its bound services; success passes the same reference to *out, so no AddRef is
    // needed.
    hr = file->Open(path, access, disposition);
    if (FAILED(hr)) {
        file->Release();
        return hr;
    }
    *out = file;
    return S_OK;
}

HRESULT CoStdFileClassObject(REFIID iid, void** out) {
    // The factory refuses creation without an outer object, because a lone file made this way
    // would have no path and no handle. OpenStdFile makes its objects directly and does not pass
    // through here.
    return plat::com::ClassFactory<CCoStdFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

}  // namespace velmora
