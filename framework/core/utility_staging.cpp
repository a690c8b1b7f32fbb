// The answers of the parts the utility and its object factory reach before they exist.
#include "framework/core/utility_staging.h"

#include "framework/core/co_list.h"
#include "framework/core/co_pool.h"
#include "framework/core/co_stack.h"
#include "framework/core/misc.h"
#include "framework/core/timers.h"
#include "framework/script/mem_image.h"
#include "platform/win32/clock.h"

namespace velmora::staging {

HRESULT StartFrameworkClock() { return E_NOTIMPL; }

void StopFrameworkClock() {}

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
    // The framework clock stays on the performance counter until the sound clock exists, so the
    // timer counts at the counter's frequency.
    *out = nullptr;
    LARGE_INTEGER frequency{};
    if (!QueryPerformanceFrequency(&frequency)) return E_FAIL;
    return CreateCountTimer(utility->GetInfo(), static_cast<double>(frequency.QuadPart), out);
}

}  // namespace velmora::staging
