// The framework's memory service, CCoMemory (ICoMemory): blocks of the COM task allocator, the
// tuned copy chosen by the processor's feature bits, physical-memory figures, and memory files.
// The service holds no lock and no changing state: any thread may call it at any time.
#pragma once

#include "framework/core/cpu_feature.h"
#include "framework/include/velmora/memory.h"
#include "platform/com/object.h"

namespace velmora {

// The physical memory of the machine, in bytes.
struct PhysicalMemoryStatus {
    ULONGLONG totalBytes = 0;
    ULONGLONG availableBytes = 0;
};

// Fills *out with the machine's figures; false when the system cannot tell.
typedef bool (*PhysicalMemoryQuery)(PhysicalMemoryStatus* out);

// The host's figures: total RAM, and as available what the kernel counts as available to new
// work (free memory plus the cache it can reclaim), never more than the total.
bool QueryHostPhysicalMemory(PhysicalMemoryStatus* out);

class CCoMemory final : public plat::com::Object<CCoMemory, plat::com::Entry<ICoMemory, IID_ICoMemory>> {
public:
    // The class map makes it only inside an outer object; the framework object makes it alone.
    static constexpr bool kAggregatable = true;

    // The service as the framework object makes it: the processor read now, the host's memory
    // figures. Stores one reference in *out (null first); E_POINTER for a null out, or the
    // failure of object creation.
    static HRESULT Create(ICoMemory** out);

    // As Create, with given processor facts and memory query (tests; the plain copy path).
    static HRESULT CreateWith(const CCPUFeature& cpu, PhysicalMemoryQuery query, ICoMemory** out);

    CCoMemory() = default;
    CCoMemory(const CCPUFeature& cpu, PhysicalMemoryQuery query) : cpu_(cpu), query_(query) {}

    // The processor facts the copy decides by.
    const CCPUFeature& Cpu() const { return cpu_; }

    // ICoMemory (see framework/include/velmora/memory.h). The figures are whole kilobytes
    // expressed in megabytes. Memory files bind the published memory service, or this one
    // when none is published. CreateMemFile refuses a size whose buffer (size + 15 bytes for the
    // 16-byte alignment) would not fit in 32 bits with E_OUTOFMEMORY. CreateImage makes an
    // in-memory image over the caller's pixels (never freed by it), on the memory service chosen
    // as for memory files; it refuses what WrapImageBits refuses (framework/script/mem_image.h).
    void* STDMETHODCALLTYPE Alloc(UINT size) override;
    FLOAT STDMETHODCALLTYPE Available() override;
    void STDMETHODCALLTYPE Copy(void* destination, const void* source, UINT length) override;
    HRESULT STDMETHODCALLTYPE CreateMemFile(ICoFile** out, UINT size) override;
    HRESULT STDMETHODCALLTYPE CreateMemFileOn(ICoFile** out, void* buffer, UINT size) override;
    void STDMETHODCALLTYPE Free(void* block) override;
    HRESULT STDMETHODCALLTYPE CreateImage(ICoImage** out, INT width, INT height, INT pitch, INT bitsPerPixel,
                                          void* bits) override;
    UINT STDMETHODCALLTYPE GetSize(void* block) override;
    void* STDMETHODCALLTYPE Realloc(void* block, UINT size) override;
    FLOAT STDMETHODCALLTYPE Total() override;

private:
    CCPUFeature cpu_;
    PhysicalMemoryQuery query_ = QueryHostPhysicalMemory;
};

// The class map's creator of CCoMemory: a new service (processor and host figures as in
// Create), asked for `iid`, aggregated when `outer` is given (see plat::com::CreateInstance).
HRESULT CreateCoMemory(IUnknown* outer, REFIID iid, void** out);

}  // namespace velmora
