// The memory service. Blocks come from the COM task allocator; the copy is picked per call from
// the stored feature bits; the figures come from GlobalMemoryStatusEx.
#include "framework/core/memory_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/core/copy_memory.h"
#include "framework/core/mem_file.h"
#include "framework/script/mem_image.h"
#include "platform/com/task_memory.h"
#include "platform/win32/memory_status.h"

namespace velmora {

namespace {

// Whole kilobytes, as megabytes with fractions.
FLOAT Megabytes(ULONGLONG bytes) { return static_cast<FLOAT>(bytes >> 10) * (1.0f / 1024.0f); }

// The one place that makes an image over caller pixels: an in-memory image initialised over the
// pixels (width, height, pitch, bit count, bits), on the published memory service or `memory`.
HRESULT CreateImageOverCaller(ICoMemory* memory, ICoImage** out, INT width, INT height, INT pitch,
                              INT bitsPerPixel, void* bits) {
    return script::CreateMemImageOver(memory, width, height, pitch, bitsPerPixel, bits, out);
}

}  // namespace

bool QueryHostPhysicalMemory(PhysicalMemoryStatus* out) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return false;
    out->totalBytes = status.ullTotalPhys;
    out->availableBytes = status.ullAvailPhys;
    return true;
}

HRESULT CCoMemory::Create(ICoMemory** out) {
    return CreateWith(CCPUFeature(), QueryHostPhysicalMemory, out);
}

HRESULT CCoMemory::CreateWith(const CCPUFeature& cpu, PhysicalMemoryQuery query, ICoMemory** out) {
    return plat::com::CreateObjectAs<CCoMemory>(out, cpu, query);
}

void* CCoMemory::Alloc(UINT size) { return CoTaskMemAlloc(size); }

FLOAT CCoMemory::Available() {
    PhysicalMemoryStatus status;
    return query_ != nullptr && query_(&status) ? Megabytes(status.availableBytes) : 0.0f;
}

void CCoMemory::Copy(void* destination, const void* source, UINT length) {
    if (length == 0) return;
    if (cpu_.Has(CPU_SSE)) {
        CopyMemorySSE(destination, source, length);
    } else {
        CopyMemoryBytes(destination, source, length);
    }
}

HRESULT CCoMemory::CreateMemFile(ICoFile** out, UINT size) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoMemFile* file = nullptr;
    HRESULT hr = plat::com::CreateObject(&file);
    if (FAILED(hr)) return hr;
    file->BindMemoryIfNone(this);
    hr = file->AllocateBuffer(size);
    if (FAILED(hr)) {
        file->Release();
        return hr;
    }
    *out = file;
    return S_OK;
}

HRESULT CCoMemory::CreateMemFileOn(ICoFile** out, void* buffer, UINT size) {
    if (buffer == nullptr) return CreateMemFile(out, size);
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    CCoMemFile* file = nullptr;
    const HRESULT hr = plat::com::CreateObject(&file);
    if (FAILED(hr)) return hr;
    file->BindMemoryIfNone(this);
    file->UseCallerBuffer(buffer, size);
    *out = file;
    return S_OK;
}

void CCoMemory::Free(void* block) { CoTaskMemFree(block); }

HRESULT CCoMemory::CreateImage(ICoImage** out, INT width, INT height, INT pitch, INT bitsPerPixel, void* bits) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    return CreateImageOverCaller(this, out, width, height, pitch, bitsPerPixel, bits);
}

UINT CCoMemory::GetSize(void* block) {
    if (block == nullptr) return 0;
    IMalloc* allocator = nullptr;
    if (FAILED(CoGetMalloc(MEMCTX_TASK, &allocator)) || allocator == nullptr) return 0;
    const SIZE_T size = allocator->GetSize(block);
    allocator->Release();
    // The allocator answers -1 for what it cannot size; blocks of this service are below 4 GB.
    return size > 0xFFFFFFFFu ? 0 : static_cast<UINT>(size);
}

void* CCoMemory::Realloc(void* block, UINT size) { return CoTaskMemRealloc(block, size); }

FLOAT CCoMemory::Total() {
    PhysicalMemoryStatus status;
    return query_ != nullptr && query_(&status) ? Megabytes(status.totalBytes) : 0.0f;
}

HRESULT CreateCoMemory(IUnknown* outer, REFIID iid, void** out) {
    return plat::com::CreateInstance<CCoMemory>(outer, iid, out);
}

}  // namespace velmora
