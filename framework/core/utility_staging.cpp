// The answers of the parts the utility and its object factory reach before they exist.
#include "framework/core/utility_staging.h"

#include "framework/core/co_list.h"
#include "framework/core/co_pool.h"
#include "framework/core/co_stack.h"
#include "framework/core/misc.h"
#include "framework/core/system_info.h"
#include "framework/core/timers.h"
#include "framework/script/mem_image.h"

namespace velmora::staging {

void BindLaterHelpers(const PublishedServices& services, CCoMisc* misc) {
    if (misc != nullptr) misc->Init(services.fileSystem, services.memory);
}

HRESULT CreateMemImage(ICoMemory* memory, IUnknown* owner, const CoImageInfo& info, INT frames, ICoImage** out) {
    return script::CreateMemImage(memory, owner, info, frames, out);
}

HRESULT CreateList(DWORD chunkSize, DWORD payloadSize, ICoList** out) {
    return CreateCoList(chunkSize, payloadSize, out);
}

HRESULT CreatePool(DWORD chunkSize, DWORD elementSize, ICoPool** out) {
    return CreateCoPool(chunkSize, elementSize, out);
}

HRESULT CreateStack(ICoPool* pool, DWORD maxBlocks, DWORD blockSize, ICoStack** out) {
    return CreateCoStack(pool, maxBlocks, blockSize, out);
}

HRESULT CreateClockTimer(ICoUtility* utility, ICoTimer** out) {
    *out = nullptr;
    // The utility of this library keeps the framework clock in its system information.
    auto* info = dynamic_cast<CCoInfo*>(utility->GetInfo());
    if (info == nullptr) return E_FAIL;
    const double frequency = info->Clock().Frequency();
    if (frequency <= 0) return E_FAIL;
    return CreateCountTimer(info, frequency, out);
}

}  // namespace velmora::staging
