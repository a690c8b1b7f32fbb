// CCoSyncFile: the synchronised-file placeholder. It answers IUnknown and ICoSyncFile only (not
// ICoFile) and carries the 22 file operations under their ICoFile names as members that do
// nothing and answer fixed values, so code written against it compiles and learns nothing. It
// holds the published utility and memory services while it lives. Thread-safe: it has no state.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/storage/file_common.h"
#include "platform/com/object.h"

namespace velmora {

class CCoSyncFile final : public plat::com::Object<CCoSyncFile, plat::com::Entry<ICoSyncFile, IID_ICoSyncFile>> {
public:
    // The class map makes it only inside an outer object; CreateSyncFile makes it alone.
    static constexpr bool kAggregatable = true;

    // Binds the published services. Never fails.
    HRESULT FinalConstruct();
    // Releases them.
    void FinalRelease();

    // S_OK, nothing written to out-parameters.
    HRESULT Flush() { return S_OK; }
    HRESULT GetSize(ULONGLONG*) { return S_OK; }
    HRESULT GetPosition(ULONGLONG*) { return S_OK; }
    HRESULT Read(void*, DWORD, DWORD*) { return S_OK; }
    HRESULT Seek(LONGLONG, DWORD) { return S_OK; }
    HRESULT SetSize(LONGLONG) { return S_OK; }
    HRESULT Write(const void*, DWORD, DWORD*) { return S_OK; }
    // E_FAIL (GetCompression as its level).
    INT GetCompression() { return E_FAIL; }
    HRESULT GetTime(ULONGLONG*) { return E_FAIL; }
    HRESULT SetCompression(INT) { return E_FAIL; }
    HRESULT SetReadKey(const BYTE*, DWORD) { return E_FAIL; }
    HRESULT SetKey(const BYTE*, DWORD) { return E_FAIL; }
    HRESULT SetEndOfFile() { return E_FAIL; }
    HRESULT SetTime(ULONGLONG) { return E_FAIL; }
    // 0 or null.
    BOOL IsEOF() { return FALSE; }
    BOOL IsEncrypted() { return FALSE; }
    const BYTE* LoadData(ULONGLONG, DWORD) { return nullptr; }
    DWORD ReadBytes(void*, DWORD) { return 0; }
    DWORD GetLength() { return 0; }
    DWORD Tell() { return 0; }
    DWORD WriteBytes(const void*, DWORD) { return 0; }
    // Nothing.
    void UnloadData() {}

private:
    FileServices services_;
};

// Makes a placeholder and stores it in *out with one reference (null first). E_POINTER for a
// null out, or the failure of object creation. What ICoMisc::CreateSyncFile calls.
HRESULT CreateSyncFile(ICoSyncFile** out);

// The class map's entry of CLSID_CoSyncFile: its factory, which makes placeholders only as a
// part of an outer object (without one: E_FAIL, out null).
HRESULT CoSyncFileClassObject(REFIID iid, void** out);

}  // namespace velmora
