// The string arena of a script: copies of engine strings that native code reads through the
// call context and the value readers. Blocks are kept and reused call after call, so reading a
// string costs one copy. Positions nest: a hook rewinds to where it began when it returns, and
// the end of an outermost call empties the arena. One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace velmora::script {

class StringArena {
public:
    struct Mark {
        size_t block = 0;
        size_t used = 0;
    };

    // Where the next allocation goes; Rewind gives back everything allocated after it.
    Mark Position() const { return Mark{current_, used_}; }
    void Rewind(Mark mark) {
        current_ = mark.block;
        used_ = mark.used;
        if (hasLarge_ && mark.block == 0 && mark.used == 0) TrimLarge();
    }
    void Reset() { Rewind(Mark{}); }
    // Rewind, for the common case of a hook that read no string: nothing to do when nothing was
    // allocated since `mark` (an allocation always moves the position).
    void RewindIfMoved(Mark mark) {
        if (current_ != mark.block || used_ != mark.used) [[unlikely]] Rewind(mark);
    }

    // `bytes` bytes aligned to 8, valid until a rewind to a position before them; null without
    // memory.
    void* Allocate(size_t bytes);

private:
    // With nothing live, blocks made for single large strings are given back.
    void TrimLarge();

    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };
    std::vector<Block> blocks_;
    size_t current_ = 0;  // the block in use (0 also while there is none)
    size_t used_ = 0;
    bool hasLarge_ = false;  // a block beyond the kept size exists
};

}  // namespace velmora::script
