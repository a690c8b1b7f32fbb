// CCoCFSFile: a file inside an archive, as the archive storage's OpenFile hands it out. Every
// operation forwards to the archive engine (cfs::CCoCFSLite) with the file's open-file handle;
// 64-bit arguments with a non-zero high half are refused with E_FAIL before the engine is asked.
// The file holds one reference on the archive storage that opened it, so the engine it uses
// lives as long as the file, whatever order the caller releases them in, and the storage's
// final flush and commit come after the file's own close. One thread at a time, like the engine.
//
// The archive storage (CCoCFS) that makes these files is still to come; until then a file can be
// bound over an engine and handle directly with no storage (null), and the caller keeps the
// engine alive past the file. Its class-map entry has no factory yet.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/storage.h"
#include "framework/storage/file_common.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

namespace cfs {
class CCoCFSLite;
struct CCoCFSFileHandler;
}  // namespace cfs

class CCoCFSFile final : public plat::com::Object<CCoCFSFile, plat::com::Entry<ICoFile, IID_ICoFile>> {
public:
    // The class map makes it only inside an outer object; the archive storage makes it alone.
    static constexpr bool kAggregatable = true;

    // Binds the published services, takes a reference on `storage` (the archive storage whose
    // engine is `engine`; may be null, and the engine must then outlive the file) and keeps the
    // engine's open-file `handle`, which the file closes when it goes. Never fails.
    void Bind(ICoStorage* storage, cfs::CCoCFSLite* engine, cfs::CCoCFSFileHandler* handle);

    // Closes the handle in the engine, gives back a LoadData block, then releases the services
    // and, last, the storage.
    void FinalRelease();

    // ICoFile (see framework/include/velmora/file.h), each the engine's result for the handle.
    // Read and Write accept a null count pointer.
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

private:
    cfs::CCoCFSFileHandler* handle_ = nullptr;  // null when none
    cfs::CCoCFSLite* engine_ = nullptr;         // inside *storage_
    LoadDataBlock block_;
    FileServices services_;
    plat::com::ComPtr<ICoStorage> storage_;     // released last, by FinalRelease
};

}  // namespace velmora
