// The object factory: each operation checks its arguments and hands the work to the creator of
// the object it makes.
#include "framework/core/misc.h"

#include "framework/base/text_file.h"
#include "framework/core/co_thread.h"
#include "framework/core/report.h"
#include "framework/core/utility_staging.h"
#include "framework/script/mem_image.h"
#include "framework/script/script_operator.h"
#include "framework/script/xml_doc.h"
#include "framework/storage/std_file.h"
#include "framework/storage/std_fs.h"
#include "framework/storage/sync_file.h"

namespace velmora {

// The same table as images over caller pixels use.
const GUID& ImageSubtypeForDepth(INT bitsPerPixel) { return script::GetBitCountSubtype(bitsPerPixel); }

// Adding 15 and clearing the low four bits rounds up: 20 becomes 35, then 32, while 16 stays 16.
// *rounded is written on success only.
bool RoundPoolElementSize(DWORD elementSize, DWORD* rounded) {
    // In 64 bits, so that sizes just below 4 GB do not wrap round to 0.
    const ULONGLONG size = (static_cast<ULONGLONG>(elementSize) + 15) & ~ULONGLONG{15};
    // Only 0 itself rounds to 0. The largest size accepted is 0xFFFFFFF0; 0xFFFFFFF1 rounds to
    // 0x100000000, which the cast below would turn into 0.
    if (size == 0 || size > 0xFFFFFFFFull) return false;
    *rounded = static_cast<DWORD>(size);
    return true;
}

void CCoMisc::Init(ICoFileSystem* fileSystem, ICoMemory* memory) {
    fileSystem_ = plat::com::ComPtr<ICoFileSystem>(fileSystem);
    memory_ = plat::com::ComPtr<ICoMemory>(memory);
}

// Until the next Init, LoadTextFile and CreateReport answer E_FAIL. Nothing here waits for a call
// in progress, so no other thread may be using the factory.
void CCoMisc::Unbind() {
    fileSystem_.Reset();
    memory_.Reset();
}

// The null check and the clearing of *out are left to OpenStdFile. The path bypasses fileSystem_,
// so mounted prefixes have no meaning here.
HRESULT CCoMisc::CreateFile(ICoFile** out, const WCHAR* path, DWORD access, DWORD disposition) {
    return OpenStdFile(out, path, access, disposition);
}

HRESULT CCoMisc::CreateImage(IUnknown* owner, ICoImage** out, INT frames, INT width, INT height, INT bitsPerPixel) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (frames <= 0) return E_INVALIDARG;
    // A depth without a subtype is not refused here: it goes on as GUID_NULL for the image's
    // creator to judge. Height stands before width, the reverse of the parameters.
    const CoImageInfo info = {ImageSubtypeForDepth(bitsPerPixel), 0, 0, height, width, bitsPerPixel};
    return staging::CreateMemImage(memory_.Get(), owner, info, frames, out);
}

HRESULT CCoMisc::CreateList(ICoList** out, DWORD chunkSize, DWORD payloadSize) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return staging::CreateList(chunkSize, payloadSize, out);
}

HRESULT CCoMisc::CreatePool(ICoPool** out, DWORD chunkSize, DWORD elementSize) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    DWORD rounded = 0;
    if (!RoundPoolElementSize(elementSize, &rounded)) return E_INVALIDARG;
    // The chunk size goes on as given; fitting it to the rounded element is left to the pool's
    // creator.
    return staging::CreatePool(chunkSize, rounded, out);
}

HRESULT CCoMisc::CreateReport(ICoReport** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (fileSystem_ == nullptr) return E_FAIL;
    ICoReport* log = nullptr;
    const HRESULT hr = CCoReport::CreateLog(&log);
    if (FAILED(hr)) return hr;
    // The cast relies on CreateLog making a CCoReport. Binding comes before *out is set, so a
    // caller is not handed a log without its file system.
    static_cast<CCoReport*>(log)->BindFileSystem(fileSystem_.Get());
    *out = log;
    return S_OK;
}

HRESULT CCoMisc::CreateScriptSystem(ICoScriptSystem** out) {
    if (out == nullptr) return E_POINTER;
    return script::CreateScriptSystemService(out);
}

HRESULT CCoMisc::CreateStack(ICoStack** out, ICoPool* pool, DWORD maxBlocks, DWORD blockSize) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return staging::CreateStack(pool, maxBlocks, blockSize, out);
}

HRESULT CCoMisc::CreateReserved(void** out) {
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CCoMisc::CreateStorage(ICoStorage** out, const WCHAR* root) { return CreateStdFS(out, root); }

// The qualifier is needed: without it the name would find this member first, and the call would
// recurse without end.
HRESULT CCoMisc::CreateSyncFile(ICoSyncFile** out) { return velmora::CreateSyncFile(out); }

HRESULT CCoMisc::CreateThread(ICoThread** out, DWORD stackSize, void* context, CoThreadRoutine routine,
                              void* parameter, bool suspended) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ICoThread* thread = nullptr;
    HRESULT hr = CreateCoThread(&thread);
    if (FAILED(hr)) return hr;
    // Unless suspended, the routine may start, and even finish, before *out is set below, so it
    // should use the thread it is handed. The argument order differs from CreateThread's.
    hr = StartThread(thread, parameter, context, routine, suspended, stackSize);
    if (FAILED(hr)) {
        thread->Release();
        return hr;
    }
    *out = thread;
    return S_OK;
}

HRESULT CCoMisc::CreateTimer(ICoTimer** out) { return CreateClockTimer(out); }

HRESULT CCoMisc::LoadTextFile(ICoFile** out, const WCHAR* path) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (fileSystem_ == nullptr || memory_ == nullptr) return E_FAIL;
    return velmora::LoadTextFile(fileSystem_.Get(), memory_.Get(), path, out);
}

HRESULT CCoMisc::CreateXMLDoc(ICoXMLDoc** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return script::CCoXMLDoc::Create(nullptr, out);
}

// The clock timer belongs to the utility, which owns the framework clock.
HRESULT CCoMisc::CreateClockTimer(ICoTimer** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    ICoUtility* utility = nullptr;
    HRESULT hr = Owner()->QueryInterface(IID_ICoUtility, reinterpret_cast<void**>(&utility));
    if (FAILED(hr)) return hr;
    hr = staging::CreateClockTimer(utility, out);
    // The queried reference is needed only while the timer is made; a timer that outlives this
    // call has to keep the utility itself.
    utility->Release();
    return hr;
}

}  // namespace velmora
