// Host files: CCoStdFile, an ICoFile opened directly on a host path (what ICoMisc::CreateFile and
// the archive factory's host fallback hand out), and what it shares with the storage file of
// std_fs_file.h: the Win32 handle they work through and their ICoFile operations. A host file
// is shared for reading only: other handles may read it while it is open, none may write it.
// A file takes no lock: one thread at a time. It holds the published utility and memory
// services from its opening to its release.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/storage/file_common.h"
#include "platform/com/object.h"
#include "platform/win32/file.h"

namespace velmora {

// Owns one Win32 file handle (closed on destruction) and performs the calls on it. Each call
// returns ERROR_SUCCESS or the Win32 error code of the failure (never 0 for a failure). Where
// Win32 answers a sentinel that is also a valid value (INVALID_FILE_SIZE,
// INVALID_SET_FILE_POINTER), only a non-zero last error counts as failure.
class HostFileHandle {
public:
    HostFileHandle() = default;
    HostFileHandle(const HostFileHandle&) = delete;
    HostFileHandle& operator=(const HostFileHandle&) = delete;
    ~HostFileHandle() { Close(); }

    // Takes over `handle`, closing the one held before.
    void Adopt(HANDLE handle);
    // Closes the held handle, if any.
    void Close();
    HANDLE Get() const { return handle_; }

    // The size, 64-bit (GetFileSize with its high half).
    DWORD Size(ULONGLONG* size) const;
    // The size the file had when it was opened, while the handle has not changed it
    // (plat::SizeAtOpen): true and *size, else false.
    bool SizeAtOpen(ULONGLONG* size) const;
    // The last-write FILETIME the file had when it was opened, on the same terms
    // (plat::LastWriteAtOpen): true and *fileTime, else false.
    bool LastWriteAtOpen(ULONGLONG* fileTime) const;
    // The position (SetFilePointer by 0 from FILE_CURRENT).
    DWORD Position(ULONGLONG* position) const;
    // SetFilePointer by the 64-bit `distance` from `origin` (0 begin, 1 current, 2 end); stores
    // the new position in *position when not null.
    DWORD Seek(LONGLONG distance, DWORD origin, ULONGLONG* position) const;
    // ReadFile / WriteFile at the position; *done receives the count, also on failure.
    DWORD Read(void* buffer, DWORD length, DWORD* done) const;
    DWORD Write(const void* buffer, DWORD length, DWORD* done) const;
    // SetEndOfFile at the position.
    DWORD SetEnd() const;
    // FlushFileBuffers.
    DWORD Flush() const;
    // The last-write time as a FILETIME value / sets it, leaving creation and access alone.
    DWORD GetWriteTime(ULONGLONG* time) const;
    DWORD SetWriteTime(ULONGLONG time) const;

private:
    HANDLE handle_ = nullptr;
};

// How a kind of host file reports failures: the HRESULT for a failed Win32 call (given its error
// code) and what GetLength answers when the size cannot be read.
struct Win32Failures {  // CCoStdFile: the HRESULT of the Win32 error
    static HRESULT Failure(DWORD error) { return HRESULT_FROM_WIN32(error); }
    static constexpr DWORD kLengthOnFailure = 0;
};
struct PlainFailures {  // CCoStdFSFile: E_FAIL
    static HRESULT Failure(DWORD) { return E_FAIL; }
    static constexpr DWORD kLengthOnFailure = 0xFFFFFFFF;
};

// ICoFile over a HostFileHandle, for the class D (the class that is made) reporting failures as
// `Failures` says. Defined and instantiated in std_file.cpp for the two host-file classes.
template <class D, class Failures>
class HostFile : public plat::com::Object<D, plat::com::Entry<ICoFile, IID_ICoFile>> {
public:
    // The class map makes host files only inside an outer object; their makers make them alone.
    static constexpr bool kAggregatable = true;

    // Closes the handle, gives back a LoadData block, releases the services.
    void FinalRelease();

    // ICoFile (see framework/include/velmora/file.h). Every failed Win32 call, those of
    // GetSize, GetPosition and Seek included, gives Failures::Failure; GetTime and SetTime
    // fail with E_FAIL. Compression and keys: E_FAIL, and GetCompression returns the value
    // E_FAIL. Read and Write accept a null count pointer. SetSize fails unless the position
    // lands exactly on the requested size, and leaves it at the new end; SetEndOfFile cuts or
    // extends at the position and leaves it there.
    BOOL STDMETHODCALLTYPE IsEOF() override;
    HRESULT STDMETHODCALLTYPE Flush() override;
    INT STDMETHODCALLTYPE GetCompression() override;
    HRESULT STDMETHODCALLTYPE GetTime(ULONGLONG* time) override;
    HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) override;
    HRESULT STDMETHODCALLTYPE GetPosition(ULONGLONG* position) override;
    BOOL STDMETHODCALLTYPE IsEncrypted() override;
    const BYTE* STDMETHODCALLTYPE LoadData(ULONGLONG offset, DWORD length) override;
    DWORD STDMETHODCALLTYPE ReadBytes(void* buffer, DWORD length) override;
    HRESULT STDMETHODCALLTYPE Read(void* buffer, DWORD length, DWORD* done) override;
    HRESULT STDMETHODCALLTYPE SetCompression(INT level) override;
    HRESULT STDMETHODCALLTYPE SetReadKey(const BYTE* key, DWORD length) override;
    HRESULT STDMETHODCALLTYPE SetKey(const BYTE* key, DWORD length) override;
    HRESULT STDMETHODCALLTYPE SetEndOfFile() override;
    HRESULT STDMETHODCALLTYPE Seek(LONGLONG distance, DWORD origin) override;
    HRESULT STDMETHODCALLTYPE SetSize(LONGLONG size) override;
    HRESULT STDMETHODCALLTYPE SetTime(ULONGLONG time) override;
    DWORD STDMETHODCALLTYPE GetLength() override;
    DWORD STDMETHODCALLTYPE Tell() override;
    void STDMETHODCALLTYPE UnloadData() override;
    DWORD STDMETHODCALLTYPE WriteBytes(const void* buffer, DWORD length) override;
    HRESULT STDMETHODCALLTYPE Write(const void* buffer, DWORD length, DWORD* done) override;

    // The size the open saw, without asking the host again: for a caller that asks right after
    // the open (a copy). False when not known (see plat::SizeAtOpen); GetSize then asks.
    bool SizeAtOpen(ULONGLONG* size) const { return file_.SizeAtOpen(size); }
    // The last-write FILETIME the open saw, on the same terms (GetTime does not answer for
    // host files).
    bool LastWriteAtOpen(ULONGLONG* fileTime) const { return file_.LastWriteAtOpen(fileTime); }

protected:
    HRESULT Result(DWORD error) const { return error == ERROR_SUCCESS ? S_OK : Failures::Failure(error); }

    HostFileHandle file_;
    LoadDataBlock block_;
    FileServices services_;
};

// CCoStdFile: a host file opened directly on a host path.
class CCoStdFile final : public HostFile<CCoStdFile, Win32Failures> {
public:
    // Binds the published services (replacing any held), then opens `path` with CreateFileW:
    // `access` GENERIC_READ and/or GENERIC_WRITE, `disposition` 1 to 5 as Win32 has them,
    // shared for reading. A handle held before is closed first. The HRESULT of the Win32
    // error when the file cannot be opened (0x80070002 for a missing file in an existing
    // directory, 0x80070020 for a sharing violation ...).
    HRESULT Open(const WCHAR* path, DWORD access, DWORD disposition);
};

// Opens the host file `path` as a CCoStdFile (see CCoStdFile::Open) and stores it in *out with
// one reference (null first, and on failure). E_POINTER for a null out. What ICoMisc::CreateFile
// and the archive factory's host fallback call.
HRESULT OpenStdFile(ICoFile** out, const WCHAR* path, DWORD access, DWORD disposition);

// The class map's entry of CLSID_CoStdFile: its factory, which makes unopened files only as a
// part of an outer object (without one: E_FAIL, out null).
HRESULT CoStdFileClassObject(REFIID iid, void** out);

}  // namespace velmora
