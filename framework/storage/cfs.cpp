// The archive storage and its enumerator: thin objects over the archive engine.
#include "framework/storage/cfs.h"

#include <cstring>
#include <utility>

#include "framework/base/published.h"
#include "framework/storage/cfs_file.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/tree_copy.h"
#include "framework/storage/vr_fs.h"
#include "platform/com/factory.h"

namespace velmora {

// --- CCoCFS ----------------------------------------------------------------------------------------

HRESULT CCoCFS::CreateOn(CCoCFS* storage, ICoFile* host, ULONGLONG maxSize, DWORD blockSize, BOOL compact) {
    // Sets up a new archive in a storage object the caller already made. Each engine step runs
    // only if the one before succeeded, and the first failure is returned. The caller keeps its
    // reference to the storage either way and has to drop it after a failure.
    if (storage == nullptr || host == nullptr) return E_POINTER;
    storage->memory_ = HoldPublished(&PublishedServices::memory);
    HRESULT hr = storage->engine_.Create(compact, host, maxSize, blockSize);
    if (SUCCEEDED(hr)) hr = storage->engine_.PrepareZeroChunk();
    if (SUCCEEDED(hr)) hr = storage->engine_.AttachThread();
    return hr;
}

HRESULT CCoCFS::OpenOn(ICoFile* host, BOOL readOnly) {
    if (host == nullptr) return E_POINTER;
    // Any nonzero readOnly is turned into exactly TRUE before it reaches the engine. The thread is
    // attached only once the archive is open.
    HRESULT hr = engine_.Open(readOnly != 0 ? TRUE : FALSE, host);
    if (SUCCEEDED(hr)) hr = engine_.AttachThread();
    return hr;
}

HRESULT CCoCFS::CopyTo(const WCHAR* pattern, ICoStorage* destination, ICoCopyProgress* progress) {
    return CopyFiles(this, destination, pattern, this, progress, false);
}

HRESULT CCoCFS::OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) {
    if (file == nullptr) return E_POINTER;
    *file = nullptr;
    cfs::CCoCFSFileHandler* handle = nullptr;
    // The engine handle is opened first, so a bad path or disposition is reported before any file
    // object is made.
    HRESULT hr = engine_.OpenFile(&handle, path, access, disposition);
    if (FAILED(hr)) return hr;
    CCoCFSFile* made = nullptr;
    hr = plat::com::CreateObject(&made);
    if (FAILED(hr)) {
        // No file object exists to own the handle yet, so it must be closed here or it would stay
        // open in the engine.
        engine_.CloseFile(handle);
        return E_OUTOFMEMORY;
    }
    // From here on the file object carries the handle, together with the storage and the engine it
    // belongs to.
    made->Bind(static_cast<ICoStorage*>(this), &engine_, handle);
    *file = made;
    return S_OK;
}

HRESULT CCoCFS::CreateDirectory(const WCHAR* path) { return engine_.CreateDirectory(path); }

HRESULT CCoCFS::DeleteFile(const WCHAR* path) { return engine_.DeleteFile(path); }

HRESULT CCoCFS::RemoveDirectory(const WCHAR* path) { return engine_.RemoveDirectory(path); }

HRESULT CCoCFS::FindFiles(ICoFileFind** find, const WCHAR* pattern) {
    // The output is cleared before the pattern is checked, so a caller that passes a null pattern
    // still gets a null enumerator back.
    if (find == nullptr) return E_POINTER;
    *find = nullptr;
    if (pattern == nullptr) return E_POINTER;
    // The guard surrounds the whole body because copying the pattern into a string allocates and
    // may throw.
    return GuardedStorageCall([&]() -> HRESULT {
        CCoCFSFind* made = nullptr;
        if (FAILED(plat::com::CreateObject(&made))) return E_OUTOFMEMORY;
        made->Bind(this, pattern);
        // The first search runs now, so its failure is returned by FindFiles itself and the caller
        // never receives that enumerator. Release then drops the only reference to it.
        const HRESULT hr = made->Reset();
        if (FAILED(hr)) {
            made->Release();
            return hr;
        }
        *find = made;
        return S_OK;
    });
}

HRESULT CCoCFS::Commit() { return engine_.Commit(); }

HRESULT CCoCFS::GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) {
    return engine_.GetCurrentDirectory(bufferChars, buffer);
}

HRESULT CCoCFS::GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer, WCHAR** filePart) {
    return GuardedStorageCall([&] {
        // Even a null path goes through FullPathOut, so the buffer and filePart are handled in one
        // place for success and failure alike.
        if (path == nullptr) return FullPathOut(E_POINTER, {}, 0, bufferChars, buffer, filePart);
        // Zero-filled, so it reads as an empty string if the engine writes nothing into it.
        WCHAR current[MAX_PATH] = {};
        engine_.GetCurrentDirectory(MAX_PATH, current);
        std::u16string full;
        size_t part = 0;
        const HRESULT hr = FullStoragePath(path, current, false, &full, &part);
        return FullPathOut(hr, full, part, bufferChars, buffer, filePart);
    });
}

BOOL CCoCFS::IsCompact() { return engine_.IsCompact(); }

BOOL CCoCFS::Exists(const WCHAR* path) { return engine_.Exists(path); }

BOOL CCoCFS::IsDirectory(const WCHAR* path) { return engine_.IsDirectory(path); }

HRESULT CCoCFS::MoveFile(const WCHAR* oldPath, const WCHAR* newPath) { return engine_.MoveFile(oldPath, newPath); }

HRESULT CCoCFS::SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) {
    return SaveTreeAsArchive(this, hostFile, progress, this, false);
}

HRESULT CCoCFS::SetCurrentDirectory(const WCHAR* path) { return engine_.SetCurrentDirectory(path); }

// The text and id getters hand out the engine's own pointers; no copy is made here.
const WCHAR* CCoCFS::GetAuthor() { return engine_.GetAuthor(); }
DWORD CCoCFS::GetChunkSize() { return engine_.GetChunkSize(); }
DWORD CCoCFS::GetHeaderSize() { return engine_.GetHeaderSize(); }
const WCHAR* CCoCFS::GetCopyright() { return engine_.GetCopyright(); }
DWORD CCoCFS::GetBlockSize() { return engine_.GetBlockSize(); }
const WCHAR* CCoCFS::GetProduct() { return engine_.GetProduct(); }
DWORD CCoCFS::GetUnitSize() { return engine_.GetUnitSize(); }
const BYTE* CCoCFS::GetId() { return engine_.GetId(); }
HRESULT CCoCFS::SetAuthor(const WCHAR* text) { return engine_.SetAuthor(text); }
HRESULT CCoCFS::SetCopyright(const WCHAR* text) { return engine_.SetCopyright(text); }
HRESULT CCoCFS::SetProduct(const WCHAR* text) { return engine_.SetProduct(text); }
HRESULT CCoCFS::SetId(const BYTE* id) { return engine_.SetId(id); }
const WCHAR* CCoCFS::GetTagValue(DWORD index) { return engine_.GetTagValue(index); }
const WCHAR* CCoCFS::GetTagName(DWORD index) { return engine_.GetTagName(index); }
const WCHAR* CCoCFS::GetTag(const WCHAR* name) { return engine_.GetTag(name); }
HRESULT CCoCFS::RemoveTag(const WCHAR* name) { return engine_.RemoveTag(name); }
HRESULT CCoCFS::SetTag(const WCHAR* name, const WCHAR* value) { return engine_.SetTag(name, value); }

// The new object has no archive yet. CCoCFS::CreateOn or OpenOn must succeed on it before it is
// used as a storage.
HRESULT CreateCFS(CCoCFS** out) { return plat::com::CreateObject(out); }

// --- CCoCFSFind ------------------------------------------------------------------------------------

void CCoCFSFind::Bind(CCoCFS* storage, std::u16string pattern) {
    // An open search belongs to the old engine, so it has to be closed before engine_ is replaced.
    Close();
    storage_ = plat::com::ComPtr<ICoStorage>(static_cast<ICoStorage*>(storage));
    // A plain pointer to the storage's engine, which is why storage_ is kept beside it for as long
    // as it is used.
    engine_ = storage != nullptr ? &storage->Engine() : nullptr;
    pattern_ = std::move(pattern);
    pending_ = false;
}

void CCoCFSFind::Close() {
    if (engine_ != nullptr && search_ != nullptr) engine_->FindClose(search_);
    // Clearing the handle makes a second Close do nothing, which matters because Bind, Reset and
    // FinalRelease all call it.
    search_ = nullptr;
}

void CCoCFSFind::FinalRelease() {
    // The search is closed while storage_ still holds the archive, since FindClose needs its
    // engine.
    Close();
    engine_ = nullptr;
    storage_.Reset();
}

// Starts the search again from the first match. FindFirst already delivers an entry, so it is kept
// in record_ and pending_ notes that Next has not handed it out. With matches A, B and C, Reset
// loads A, and the calls to Next then give A, B, C and finally E_FAIL.
HRESULT CCoCFSFind::Reset() {
    if (engine_ == nullptr) return E_FAIL;
    Close();
    pending_ = false;
    // Cleared so that no entry of the previous search is left behind if FindFirst fails without
    // writing a record.
    std::memset(&record_, 0, sizeof(record_));
    const HRESULT hr = engine_->FindFirst(&search_, &record_, pattern_.c_str());
    if (SUCCEEDED(hr)) pending_ = true;
    return hr;
}

HRESULT CCoCFSFind::Next(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    if (pending_) {
        pending_ = false;
    } else {
        if (engine_ == nullptr || search_ == nullptr) return E_FAIL;
        // Every failure becomes E_FAIL, so a caller cannot tell the end of the matches from
        // another error. The caller's record is left as it was.
        if (FAILED(engine_->FindNext(search_, &record_))) return E_FAIL;
    }
    *record = record_;
    return S_OK;
}

// Copies the entry loaded last without moving on. It leaves pending_ alone, so after Reset both
// this and the following Next give the first match.
HRESULT CCoCFSFind::GetCurrent(CoFindData* record) {
    if (record == nullptr) return E_POINTER;
    *record = record_;
    return S_OK;
}

HRESULT CCoCFSFind::Skip(DWORD count) {
    pending_ = false;
    for (DWORD i = 0; i < count; ++i) {
        // Stops at the first step that fails, so E_FAIL means fewer than count steps were made;
        // those already made are not taken back.
        if (engine_ == nullptr || search_ == nullptr || FAILED(engine_->FindNext(search_, &record_))) return E_FAIL;
    }
    return S_OK;
}

// --- Class map entries ---------------------------------------------------------------------------

HRESULT CoCFSClassObject(REFIID iid, void** out) {
    // The three entries differ only in the class they name. CreateCFS, OpenFile and FindFiles do
    // not pass through these factories; they make their objects directly with CreateObject.
    return plat::com::ClassFactory<CCoCFS, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid, out);
}

HRESULT CoCFSFindClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoCFSFind, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                          out);
}

HRESULT CoCFSFileClassObject(REFIID iid, void** out) {
    return plat::com::ClassFactory<CCoCFSFile, plat::com::FactoryCreation::kAggregatedOnly>::GetClassObject(iid,
                                                                                                          out);
}

}  // namespace velmora
