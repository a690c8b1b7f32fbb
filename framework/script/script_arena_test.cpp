#include "framework/script/script_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::script {
namespace {

TEST(StringArena, AllocationsAreAlignedApartAndReusedAfterARewind) {
    StringArena arena;
    struct Piece {
        char* at;
        size_t size;
    };
    std::vector<Piece> pieces;
    const StringArena::Mark start = arena.Position();
    // Sizes that cross the block size and need blocks of their own.
    for (size_t size : {1u, 7u, 8u, 9u, 4000u, 16384u, 20000u, 3u, 2u << 20, 5u}) {
        auto* at = static_cast<char*>(arena.Allocate(size));
        ASSERT_NE(at, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u) << size;
        std::memset(at, static_cast<int>(pieces.size() + 1), size);
        pieces.push_back({at, size});
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        for (size_t k = 0; k < pieces[i].size; k += 997) {
            ASSERT_EQ(pieces[i].at[k], static_cast<char>(i + 1)) << "piece " << i << " was overwritten";
        }
    }
    // A hook's rewind gives back what came after its mark, and the next allocation reuses it.
    arena.Rewind(start);
    const StringArena::Mark inside = arena.Position();
    char* first = static_cast<char*>(arena.Allocate(16));
    EXPECT_EQ(first, pieces[0].at);
    char* second = static_cast<char*>(arena.Allocate(16));
    arena.Rewind(inside);
    EXPECT_EQ(arena.Allocate(16), first);
    EXPECT_EQ(arena.Allocate(16), second);
    arena.Reset();
    EXPECT_NE(arena.Allocate(3u << 20), nullptr) << "a large block again after the trim";
}

// The rewind a hook's end makes: nothing when the hook allocated nothing, else back to its mark.
TEST(StringArena, RewindIfMovedRewindsOnlyAfterAnAllocation) {
    StringArena arena;
    char* before = static_cast<char*>(arena.Allocate(16));
    ASSERT_NE(before, nullptr);
    std::memset(before, 'b', 16);
    const StringArena::Mark mark = arena.Position();
    arena.RewindIfMoved(mark);
    char* next = static_cast<char*>(arena.Allocate(16));
    EXPECT_EQ(next, before + 16) << "an unmoved position stays where it was";
    EXPECT_EQ(before[15], 'b');
    // Moved within its block, and into a block of its own: each goes back to the mark.
    for (size_t size : {24u, 1u << 20}) {
        const StringArena::Mark inside = arena.Position();
        char* taken = static_cast<char*>(arena.Allocate(size));
        ASSERT_NE(taken, nullptr) << size;
        arena.RewindIfMoved(inside);
        EXPECT_EQ(arena.Allocate(8), next + 16) << size;
        arena.Rewind(inside);
    }
}

}  // namespace
}  // namespace velmora::script
