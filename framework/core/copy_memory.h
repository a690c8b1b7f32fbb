// The two copy routines behind ICoMemory::Copy: a processor-tuned forward copy that keeps large
// copies out of the cache, and a plain byte copy for processors without SSE. Both copy
// non-overlapping ranges and hold no state, so any thread may call them.
#pragma once

#include "platform/win32/types.h"

namespace velmora {

// Copies `length` bytes from `source` to `destination` (ranges must not overlap), choosing the
// method by size: below 64 bytes 4-byte then single-byte moves; otherwise, after aligning the
// destination to 16 bytes (skipped for lengths 32769 to 65536), 64-byte blocks, through the
// cache below 1024 blocks (one string move from 32 blocks on processors with fast string moves,
// otherwise 16-byte moves with a prefetch 568 bytes ahead), with non-temporal stores (16 bytes
// wide on an aligned destination, 8 on another) from 1024 blocks, and from 3152 blocks in 8 KB
// chunks whose source is first touched backwards and then streamed. A copy that streamed ends with a store fence, so its bytes are ordered before
// later stores as ordinary stores would be.
void CopyMemorySSE(void* destination, const void* source, UINT length);

// Copies `length` bytes one at a time from `source` to `destination` (ranges must not overlap).
void CopyMemoryBytes(void* destination, const void* source, UINT length);

}  // namespace velmora
