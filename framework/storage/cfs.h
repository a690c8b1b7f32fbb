// CCoCFS, an open archive as its users see it: an ICoStorage carried out by the archive engine
// embedded in it (cfs::CCoCFSLite), and ICoFSInfo for the header values and the tags. Files
// opened in it are CCoCFSFile objects, enumerators CCoCFSFind objects; each holds a reference on
// the storage, so the engine they use lives as long as they do. The same object also holds the
// state of one tree copy at a time (tree_copy.h). No lock: one thread at a time, and each thread
// has its own current directory in the archive.
#pragma once

#include <string>

#include "framework/include/velmora/archive.h"
#include "framework/include/velmora/file_system.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/storage.h"
#include "framework/storage/cfs_lite.h"
#include "platform/com/com_ptr.h"
#include "platform/com/object.h"

namespace velmora {

// What a tree copy keeps while it runs (meaningful only during it).
struct CoCopyState {
    ICoCopyProgress* progress = nullptr;  // may be null
    ICoStorage* source = nullptr;         // the source view
    ULONGLONG totalBytes = 0;             // sizes of the files counted; a walk without progress skips them
    ULONGLONG bytesCopied = 0;
    DWORD filesCopied = 0;
    DWORD filesCounted = 0;
};

class CCoCFS final : public plat::com::Object<CCoCFS, plat::com::Entry<ICoStorage, IID_ICoStorage>,
                                              plat::com::Entry<ICoFSInfo, IID_ICoFSInfo>> {
public:
    // The class map makes it only inside an outer object; the factory and the tree copy make it
    // alone (CreateCFS).
    static constexpr bool kAggregatable = true;

    // Makes a new archive on `host` in `storage`'s engine: binds the published memory service,
    // creates the archive (cfs::CCoCFSLite::Create: bad sizes give E_INVALIDARG and leave the
    // host untouched), prepares the shared zero chunk and attaches the calling thread. The first
    // failure. The engine keeps its own reference on the host.
    static HRESULT CreateOn(CCoCFS* storage, ICoFile* host, ULONGLONG maxSize, DWORD blockSize, BOOL compact);

    // Opens the archive in `host` (read-only when `readOnly` is non-zero) and attaches the calling
    // thread. The engine's failure (cfs::kNotAnArchive for a file without the magic).
    HRESULT OpenOn(ICoFile* host, BOOL readOnly);

    cfs::CCoCFSLite& Engine() { return engine_; }
    CoCopyState& CopyState() { return copy_; }

    // ICoStorage (framework/include/velmora/storage.h): the engine's answers, unchanged. OpenFile
    // and FindFiles add E_OUTOFMEMORY when the object cannot be made, FindFiles also the failure
    // of the first search (nothing matches: no enumerator). CopyTo and SaveAsArchive run the tree
    // copy and the tree save with this archive as source and as holder of the copy state.
    HRESULT STDMETHODCALLTYPE CopyTo(const WCHAR* pattern, ICoStorage* destination,
                                     ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE OpenFile(ICoFile** file, const WCHAR* path, DWORD access, DWORD disposition) override;
    HRESULT STDMETHODCALLTYPE CreateDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE DeleteFile(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE RemoveDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE FindFiles(ICoFileFind** find, const WCHAR* pattern) override;
    HRESULT STDMETHODCALLTYPE Commit() override;
    HRESULT STDMETHODCALLTYPE GetCurrentDirectory(DWORD bufferChars, WCHAR* buffer) override;
    HRESULT STDMETHODCALLTYPE GetFullPathName(const WCHAR* path, DWORD bufferChars, WCHAR* buffer,
                                              WCHAR** filePart) override;
    BOOL STDMETHODCALLTYPE IsCompact() override;
    BOOL STDMETHODCALLTYPE Exists(const WCHAR* path) override;
    BOOL STDMETHODCALLTYPE IsDirectory(const WCHAR* path) override;
    HRESULT STDMETHODCALLTYPE MoveFile(const WCHAR* oldPath, const WCHAR* newPath) override;
    HRESULT STDMETHODCALLTYPE SaveAsArchive(ICoFile* hostFile, ICoCopyProgress* progress) override;
    HRESULT STDMETHODCALLTYPE SetCurrentDirectory(const WCHAR* path) override;

    // ICoFSInfo (framework/include/velmora/archive.h), answered by the engine.
    const WCHAR* STDMETHODCALLTYPE GetAuthor() override;
    DWORD STDMETHODCALLTYPE GetChunkSize() override;
    DWORD STDMETHODCALLTYPE GetHeaderSize() override;
    const WCHAR* STDMETHODCALLTYPE GetCopyright() override;
    DWORD STDMETHODCALLTYPE GetBlockSize() override;
    const WCHAR* STDMETHODCALLTYPE GetProduct() override;
    DWORD STDMETHODCALLTYPE GetUnitSize() override;
    const BYTE* STDMETHODCALLTYPE GetId() override;
    HRESULT STDMETHODCALLTYPE SetAuthor(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE SetCopyright(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE SetProduct(const WCHAR* text) override;
    HRESULT STDMETHODCALLTYPE SetId(const BYTE* id) override;
    const WCHAR* STDMETHODCALLTYPE GetTagValue(DWORD index) override;
    const WCHAR* STDMETHODCALLTYPE GetTagName(DWORD index) override;
    const WCHAR* STDMETHODCALLTYPE GetTag(const WCHAR* name) override;
    HRESULT STDMETHODCALLTYPE RemoveTag(const WCHAR* name) override;
    HRESULT STDMETHODCALLTYPE SetTag(const WCHAR* name, const WCHAR* value) override;

private:
    // Members go in reverse order: the engine first (it commits a writable archive, drops its
    // handles and releases the host file), then the memory service.
    plat::com::ComPtr<ICoMemory> memory_;
    CoCopyState copy_;
    cfs::CCoCFSLite engine_;
};

// CCoCFSFind: the enumerator of an archive storage over one engine search.
class CCoCFSFind final : public plat::com::Object<CCoCFSFind, plat::com::Entry<ICoFileFind, IID_ICoFileFind>> {
public:
    // The class map makes it only inside an outer object; the storage makes it alone.
    static constexpr bool kAggregatable = true;

    // Sets the storage searched (a reference is kept, so its engine outlives the search) and the
    // pattern as the caller gave it; Reset starts the search.
    void Bind(CCoCFS* storage, std::u16string pattern);

    // Closes the search.
    void FinalRelease();

    // ICoFileFind (framework/include/velmora/find.h). Reset closes a held search and starts the
    // pattern's first search (its failure; E_FAIL unbound); Next delivers the pending first entry
    // or the next one (E_FAIL at the end); Skip passes `count` entries (E_FAIL when they run out).
    // Null records give E_POINTER.
    HRESULT STDMETHODCALLTYPE Next(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE GetCurrent(CoFindData* record) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Skip(DWORD count) override;

private:
    void Close();

    cfs::CCoCFSSearchHandle* search_ = nullptr;
    cfs::CCoCFSLite* engine_ = nullptr;  // inside *storage_
    CoFindData record_{};
    std::u16string pattern_;
    bool pending_ = false;
    plat::com::ComPtr<ICoStorage> storage_;  // released last
};

// Makes an archive storage with no archive yet and stores it in *out with one reference (null
// first). E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT CreateCFS(CCoCFS** out);

// The class map's entries of CLSID_CoCFS, CLSID_CoCFSFind and CLSID_CoCFSFile: factories that make
// the object (with no archive, unbound) only as a part of an outer object (without one: E_FAIL,
// out null).
HRESULT CoCFSClassObject(REFIID iid, void** out);
HRESULT CoCFSFindClassObject(REFIID iid, void** out);
HRESULT CoCFSFileClassObject(REFIID iid, void** out);

}  // namespace velmora
