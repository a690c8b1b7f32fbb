// The utility's staging section: the one place where the utility and its object factory reach
// the parts of the framework that are not built yet. Each function answers what a caller sees
// without that part; the work that builds a part replaces its function here (and, for a helper
// of the utility, adds the member and its getter).
//   - The objects the factory asks for after its own argument checks. Clock timers are made
//     here on the utility's framework clock. In-memory images, lists,
//     pools and stacks are made here by their creators (mem_image.h, co_list.h, co_pool.h,
//     co_stack.h).
// Thread-safe: nothing here keeps state.
#pragma once

#include "framework/base/published.h"
#include "framework/include/velmora/image.h"
#include "framework/include/velmora/utility.h"

namespace velmora {

class CCoMisc;

namespace staging {

// Binds the utility's helpers that depend on published services to them: the object factory
// to the file system and the memory service (null fields bind nothing). The helpers built later
// bind here too.
void BindLaterHelpers(const PublishedServices& services, CCoMisc* misc);

// An in-memory image of `frames` frames (already checked to be 1 or more) described by `info`,
// keeping `owner`, with new pixels from the published memory service or `memory`: the image, or
// *out null and its initialiser's failure.
HRESULT CreateMemImage(ICoMemory* memory, IUnknown* owner, const CoImageInfo& info, INT frames, ICoImage** out);

// A list, a pool (element size already rounded and checked) and a stack as the factory passes
// them on (*out already null): the object, set up, or the failure of making or setting it up.
HRESULT CreateList(DWORD chunkSize, DWORD payloadSize, ICoList** out);
HRESULT CreatePool(DWORD chunkSize, DWORD elementSize, ICoPool** out);
HRESULT CreateStack(ICoPool* pool, DWORD maxBlocks, DWORD blockSize, ICoStack** out);

// A timer on the framework clock of `utility` (its system information's GetCounter), reset,
// keeping the utility alive: at 44100 counts a second while the clock runs on the sound device,
// else at the performance counter's frequency. E_FAIL for a utility of another implementation or
// a frequency that cannot be read; *out null on failure.
HRESULT CreateClockTimer(ICoUtility* utility, ICoTimer** out);

}  // namespace staging
}  // namespace velmora
