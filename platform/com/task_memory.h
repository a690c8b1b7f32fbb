// The COM task allocator: the one heap through which memory crosses module boundaries (BSTRs,
// strings handed out by the platform, the framework's memory service). Every block is 16-byte
// aligned and knows the exact size it was asked for. Blocks of 4 MB and more are backed by
// transparent huge pages where the kernel offers them, so filling a new large block (a whole
// file loaded at once) costs few page faults; a few freed ones (at most four, 32 MB in all) are
// kept for the next large blocks they can hold, until IMalloc::HeapMinimize or the end of the
// process gives them back. Thread-safe.
#pragma once

#include "platform/com/unknown.h"
#include "platform/win32/types.h"

// The only allocator context there is (MEMCTX_TASK).
#define MEMCTX_TASK 1

extern "C" {

// A new block of `size` bytes (contents undefined), 16-byte aligned; null when the memory
// cannot be had or the size is too large to add the block's bookkeeping to. A size of 0 gives
// a valid block of size 0.
PLAT_API LPVOID CoTaskMemAlloc(SIZE_T size);

// Resizes a task block, keeping its contents up to the smaller size and its alignment; the
// block may move. A null block allocates; a size of 0 frees the block and returns null. On
// failure returns null and the old block stays valid and unchanged. A pointer that is not a
// live task block is refused (null, nothing freed).
PLAT_API LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size);

// Frees a task block. Null is allowed; a pointer that is not a live task block is ignored.
// Telling the two apart reads the 16 bytes in front of the pointer (here and in CoTaskMemRealloc
// and IMalloc's GetSize and DidAlloc), so a foreign pointer must still point into memory that
// may be read, as every heap or stack pointer does.
PLAT_API void CoTaskMemFree(LPVOID block);

// Stores the process-wide task allocator in *out (with a reference, which may be released or
// not: the allocator lives as long as the process). `context` must be MEMCTX_TASK; anything
// else gives E_INVALIDARG with *out null. A null out gives E_INVALIDARG.
PLAT_API HRESULT CoGetMalloc(DWORD context, LPMALLOC* out);

}
