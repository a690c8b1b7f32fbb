// What every file class of the storage layer shares, written once against ICoFile: the queries
// that are defined through a file's own GetPosition, GetSize, Read and Write (IsEOF, Tell,
// ReadBytes, WriteBytes), the LoadData block, and the two framework services a file binds when
// it is opened. Nothing here takes a lock: a file is used by one thread at a time.
#pragma once

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/memory.h"
#include "framework/include/velmora/utility.h"
#include "platform/com/com_ptr.h"

namespace velmora {

// 1 when the position is at or past the size (unsigned 64-bit comparison); 0 otherwise and when
// either cannot be read.
BOOL FileIsEOF(ICoFile* file);

// The low 32 bits of the position, 0 when it cannot be read.
DWORD FileTell(ICoFile* file);

// `file`->Read with a local count: the count read, 0 when Read fails.
DWORD FileReadBytes(ICoFile* file, void* buffer, DWORD length);

// `file`->Write with a local count: the count written, 0 when Write fails.
DWORD FileWriteBytes(ICoFile* file, const void* buffer, DWORD length);

// The framework services a file holds while it lives: the published utility and memory service
// as they were when the file was opened (either may be missing when nothing is published).
struct FileServices {
    plat::com::ComPtr<ICoUtility> utility;
    plat::com::ComPtr<ICoMemory> memory;

    // Takes references on the services published now, replacing those held.
    void BindPublished();
};

// The block LoadData hands out: a copy of a range of the file, 16-byte aligned, followed by four
// zero bytes, taken from and given back to the file's memory service. One block at a time.
class LoadDataBlock {
public:
    LoadDataBlock() = default;
    LoadDataBlock(const LoadDataBlock&) = delete;
    LoadDataBlock& operator=(const LoadDataBlock&) = delete;
    // A block still held at the end must have been given back with Unload first.
    ~LoadDataBlock() = default;

    // Copies `length` bytes of `file` from `offset` (0xFFFFFFFF: up to the end) into a new block
    // from `memory` and returns its aligned address, or null: when a block is held already, for
    // a length of 0, a file of 2 GB or more, a range that does not lie within the file, no
    // memory service or no block, and when the range cannot be read whole (the block is then
    // given back). The file's position is the same afterwards, whatever happened.
    const BYTE* Load(ICoFile* file, ICoMemory* memory, ULONGLONG offset, DWORD length);

    // Gives the block back to `memory`; nothing when none is held.
    void Unload(ICoMemory* memory);

    bool Held() const { return raw_ != nullptr; }

private:
    void* raw_ = nullptr;       // the block as the memory service gave it
    BYTE* aligned_ = nullptr;   // its first 16-byte boundary: the data
};

}  // namespace velmora
