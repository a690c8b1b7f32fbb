/*
 * Exercises CCoList over a CountingMemory, whose live block and reference counts show whether
 * chunks and the service are given back. MakeList sets up a list and InsertInt fills it; Walk
 * reads it back through an iterator of its own, while NextValue advances one the test keeps open.
 * The fixed cases cover layout, iterator moves on insert and remove, refused calls and set-up, and
 * the last test compares a long random run with a std::list model. Open iterators need care
 * throughout, since Purge refuses while one exists.
 */
#include "framework/core/co_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <list>
#include <random>
#include <vector>

#include "framework/core/counting_memory.h"
#include "platform/com/com_ptr.h"

namespace velmora {
namespace {

using plat::com::ComPtr;
using testing::CountingMemory;

// A list of `payload`-byte payloads over `memory`, in chunks of about `chunkRequest` bytes.
ComPtr<CCoList> MakeList(CountingMemory& memory, DWORD payload, UINT chunkRequest) {
    UINT stride = 0;
    EXPECT_TRUE(CCoList::StrideFor(payload, &stride));
    return testing::MakeChunkedOn<CCoList>(&CCoList::SetStride, stride, chunkRequest, memory);
}

// The payloads, as ints, that a fresh iterator walks.
std::vector<int> Walk(ICoList* list) {
    std::vector<int> values;
    // Destroyed again below, so a walk does not keep a later Purge from succeeding.
    CoListIterator it = list->CreateIterator();
    void* payload = nullptr;
    while (list->Next(it, &payload) == S_OK) {
        int value;
        std::memcpy(&value, payload, sizeof value);
        values.push_back(value);
    }
    // The Next that ends the loop clears the payload before it answers, so the pointer from the
    // last good step is gone.
    EXPECT_EQ(payload, nullptr) << "past the end the payload is null";
    EXPECT_EQ(list->DestroyIterator(it), S_OK);
    return values;
}

// The int payload the iterator gives next, or -1 when it answers E_FAIL.
int NextValue(ICoList* list, CoListIterator it) {
    void* payload = nullptr;
    // Any answer but S_OK gives -1, so the tests store only payloads of 0 and above.
    if (list->Next(it, &payload) != S_OK) return -1;
    int value;
    std::memcpy(&value, payload, sizeof value);
    return value;
}

CoListElement InsertInt(ICoList* list, int value) { return list->Insert(&value, sizeof value); }

TEST(CoList, StrideIsLinksAndPayloadRoundedTo16) {
    struct Case {
        DWORD payload;
        bool fits;
        UINT stride;
    };
    // The pairs sit on either side of a step: 8 + 23 = 31 gives 16 and 9 + 23 = 32 gives 32. At
    // the top, 0xFFFFFFE8 + 23 = 0xFFFFFFFF still fits, and one byte more does not.
    const Case cases[] = {
        {0, true, 16},           {8, true, 16},           {9, true, 32},
        {24, true, 32},          {25, true, 48},          {0xFFFFFFE8u, true, 0xFFFFFFF0u},
        {0xFFFFFFE9u, false, 0}, {0xFFFFFFFFu, false, 0},
    };
    for (const Case& c : cases) {
        // Set to 0 in each round, so the refused cases also show that a failing StrideFor leaves
        // its output alone.
        UINT stride = 0;
        EXPECT_EQ(CCoList::StrideFor(c.payload, &stride), c.fits) << c.payload;
        EXPECT_EQ(stride, c.stride) << c.payload;
    }
}

TEST(CoList, ElementsAreLinkedInOrderWithThePayloadAfterTheLinks) {
    CountingMemory memory;
    // A payload of 8 makes a stride of 16, so a 64-byte chunk holds four elements and the nine
    // inserted below need three chunks (4 + 4 + 1).
    ComPtr<CCoList> list = MakeList(memory, 8, 64);
    EXPECT_EQ(list->GetElementSize(), 16u);
    EXPECT_EQ(list->GetChunkSize(), 64u);
    std::vector<CoListElement> elements;
    for (int i = 0; i < 9; ++i) elements.push_back(InsertInt(list.Get(), i));
    EXPECT_EQ(list->GetCount(), 9u);
    EXPECT_EQ(list->GetChunkCount(), 3u);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    CoListIterator it = list->CreateIterator();
    void* payload = nullptr;
    ASSERT_EQ(list->Next(it, &payload), S_OK);
    // The handle Insert returns is the start of the element, so the payload lies one set of links
    // after it.
    EXPECT_EQ(payload, static_cast<BYTE*>(elements[0]) + 8);
    EXPECT_EQ(list->DestroyIterator(it), S_OK);

    // The first, a middle and the last element take different paths in Remove: first_ moves on,
    // two neighbours are joined, last_ moves back.
    ASSERT_EQ(list->Remove(elements[0]), S_OK);
    ASSERT_EQ(list->Remove(elements[4]), S_OK);
    ASSERT_EQ(list->Remove(elements[8]), S_OK);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(list->GetCount(), 6u);
}

TEST(CoList, InsertResetsIteratorsPastTheEndToTheFirstElement) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 64);
    InsertInt(list.Get(), 1);
    InsertInt(list.Get(), 2);
    CoListIterator it = list->CreateIterator();
    // Stands on 1 until the NextValue below moves it to 2, so the third insert finds it inside the
    // list.
    CoListIterator onSecond = list->CreateIterator();
    EXPECT_EQ(NextValue(list.Get(), it), 1);
    EXPECT_EQ(NextValue(list.Get(), it), 2);
    // A refused Next does not move the iterator; it stays past the end, the state the next insert
    // looks for.
    EXPECT_EQ(NextValue(list.Get(), it), -1);
    EXPECT_EQ(NextValue(list.Get(), onSecond), 1);
    InsertInt(list.Get(), 3);
    EXPECT_EQ(NextValue(list.Get(), it), 1) << "back to the first element, not on the new one";
    EXPECT_EQ(NextValue(list.Get(), onSecond), 2) << "an iterator inside the list stays";

    // An iterator made on an empty list stands past the end until the first insert.
    ComPtr<CCoList> empty = MakeList(memory, 8, 64);
    CoListIterator early = empty->CreateIterator();
    EXPECT_EQ(NextValue(empty.Get(), early), -1);
    InsertInt(empty.Get(), 7);
    EXPECT_EQ(NextValue(empty.Get(), early), 7);
    EXPECT_EQ(empty->DestroyIterator(early), S_OK);
    EXPECT_EQ(list->DestroyIterator(it), S_OK);
    EXPECT_EQ(list->DestroyIterator(onSecond), S_OK);
}

TEST(CoList, RemoveMovesIteratorsOnTheElementToItsSuccessor) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 64);
    CoListElement e1 = InsertInt(list.Get(), 1);
    CoListElement e2 = InsertInt(list.Get(), 2);
    CoListElement e3 = InsertInt(list.Get(), 3);
    CoListIterator onFirst = list->CreateIterator();   // on 1
    CoListIterator onSecond = list->CreateIterator();  // moved on to 2
    CoListIterator onLast = list->CreateIterator();    // moved on to 3
    CoListIterator pastEnd = list->CreateIterator();   // walked past the end
    NextValue(list.Get(), onSecond);
    // Each call steps one element on: from 1 to 2, then from 2 to 3.
    for (int i = 0; i < 2; ++i) NextValue(list.Get(), onLast);
    while (NextValue(list.Get(), pastEnd) != -1) {
    }

    // Only onSecond stands on the removed element and moves to 3. pastEnd goes back to 1, and the
    // other two keep their places.
    ASSERT_EQ(list->Remove(e2), S_OK);
    EXPECT_EQ(NextValue(list.Get(), onSecond), 3) << "the successor's payload";
    EXPECT_EQ(NextValue(list.Get(), onFirst), 1);
    EXPECT_EQ(NextValue(list.Get(), pastEnd), 1) << "past the end: back to the first";

    // With 2 gone, onFirst and pastEnd have read 1 and now stand on 3, as onLast does. This
    // removal puts all three past the end, while onSecond, which was there already, goes back to
    // 1.
    ASSERT_EQ(list->Remove(e3), S_OK);
    EXPECT_EQ(NextValue(list.Get(), onLast), -1) << "the removed element was the last";
    // onSecond stands on this element, which has no successor, and first_ becomes 0, so all four
    // iterators finish past the end.
    ASSERT_EQ(list->Remove(e1), S_OK);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_EQ(NextValue(list.Get(), onFirst), -1);
    for (CoListIterator it : {onFirst, onSecond, onLast, pastEnd}) EXPECT_EQ(list->DestroyIterator(it), S_OK);
}

TEST(CoList, PurgeWaitsForEveryIterator) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 64);
    for (int i = 0; i < 6; ++i) InsertInt(list.Get(), i);
    CoListIterator it = list->CreateIterator();
    EXPECT_EQ(list->Purge(), E_FAIL);
    EXPECT_EQ(list->GetCount(), 6u);
    // Six elements at four to a chunk took two chunks.
    EXPECT_EQ(memory.Live(), 2u) << "nothing freed";
    EXPECT_EQ(Walk(list.Get()).size(), 6u);
    ASSERT_EQ(list->DestroyIterator(it), S_OK);
    EXPECT_EQ(list->Purge(), S_OK);
    EXPECT_EQ(memory.Live(), 0u);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_EQ(list->GetChunkCount(), 0u);
    EXPECT_TRUE(Walk(list.Get()).empty());
    // Purge keeps the stride, chunk size and memory service, so the list takes elements again
    // without another Init.
    InsertInt(list.Get(), 42);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{42})) << "usable again";
}

TEST(CoList, InsertRefusesAPayloadPastTheElementAndCopiesNothingForNullData) {
    CountingMemory memory;
    // 16 + 23 = 39 is cut to 32, and 32 - 8 leaves 24 bytes, more than the 16 asked for. The limit
    // on Insert follows the stride, not the requested payload.
    ComPtr<CCoList> list = MakeList(memory, 16, 96);  // stride 32: a payload of 24 bytes
    ASSERT_EQ(list->GetElementSize(), 32u);
    const BYTE bytes[32] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    CoListIterator it = list->CreateIterator();
    EXPECT_EQ(list->Insert(bytes, 25), nullptr);
    // 32 is the whole stride, so this would pass if the links were not counted out.
    EXPECT_EQ(list->Insert(bytes, 32), nullptr);
    EXPECT_EQ(list->GetCount(), 0u);
    EXPECT_EQ(list->GetChunkCount(), 0u) << "nothing taken";
    EXPECT_EQ(NextValue(list.Get(), it), -1) << "no iterator moved";

    // Fills the element to its last byte, leaving a known pattern for the check on null data.
    CoListElement full = list->Insert(bytes, 24);
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(list->Remove(full), S_OK);
    CoListElement bare = list->Insert(nullptr, 24);
    ASSERT_EQ(bare, full) << "the element given back comes out again";
    EXPECT_EQ(list->GetCount(), 1u);
    // The free chain's header took only the place of the links, so the 24 bytes written earlier
    // are still there when the element comes out again.
    EXPECT_EQ(std::memcmp(static_cast<BYTE*>(bare) + 8, bytes, 24), 0) << "payload untouched";
    EXPECT_EQ(list->DestroyIterator(it), S_OK);
}

TEST(CoList, BadHandlesAreRefused) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 64);
    ComPtr<CCoList> other = MakeList(memory, 8, 64);
    CoListElement kept = InsertInt(list.Get(), 1);
    CoListElement removed = InsertInt(list.Get(), 2);
    CoListElement foreign = InsertInt(other.Get(), 3);
    ASSERT_EQ(list->Remove(removed), S_OK);

    EXPECT_EQ(list->Remove(nullptr), E_INVALIDARG);
    EXPECT_EQ(list->Remove(foreign), E_FAIL);
    EXPECT_EQ(list->Remove(removed), E_FAIL);
    // This address lies inside a chunk but not at the start of an element.
    EXPECT_EQ(list->Remove(static_cast<BYTE*>(kept) + 8), E_FAIL) << "a payload is not a handle";
    EXPECT_EQ(list->GetCount(), 1u);

    // No further iterator is made on this list until the loop is over, so the freed record's
    // address cannot become a valid handle of it again.
    CoListIterator destroyed = list->CreateIterator();
    ASSERT_EQ(list->DestroyIterator(destroyed), S_OK);
    CoListIterator otherIterator = other->CreateIterator();
    int local = 0;
    for (CoListIterator bad : {static_cast<CoListIterator>(nullptr), otherIterator, destroyed,
                               static_cast<CoListIterator>(&local)}) {
        // Starts as non-null so that the check below proves Next clears it even when the handle is
        // refused.
        void* payload = reinterpret_cast<void*>(1);
        EXPECT_EQ(list->Next(bad, &payload), E_HANDLE);
        EXPECT_EQ(payload, nullptr);
        EXPECT_EQ(list->Reset(bad), E_HANDLE);
        EXPECT_EQ(list->DestroyIterator(bad), E_HANDLE);
    }
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{1}));
    EXPECT_EQ(other->DestroyIterator(otherIterator), S_OK);
}

TEST(CoList, RefusedChunkGivesNullAndChangesNothing) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 32);  // two elements a chunk
    InsertInt(list.Get(), 1);
    InsertInt(list.Get(), 2);
    CoListIterator it = list->CreateIterator();
    while (NextValue(list.Get(), it) != -1) {
    }
    memory.RefuseAfter(0);
    // Two elements fill the only chunk, so the third needs a new one, which the service now
    // refuses.
    EXPECT_EQ(InsertInt(list.Get(), 3), nullptr);
    EXPECT_EQ(list->GetCount(), 2u);
    EXPECT_EQ(list->GetChunkCount(), 1u);
    // Insert returned before its loop over the iterators, so this one was not sent back to the
    // first element.
    EXPECT_EQ(NextValue(list.Get(), it), -1) << "the iterator stays past the end";
    memory.RefuseAfter(-1);
    EXPECT_NE(InsertInt(list.Get(), 3), nullptr);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list->DestroyIterator(it), S_OK);
}

TEST(CoList, InitAndObjectsWithoutInit) {
    CountingMemory memory;
    CCoList* raw = nullptr;
    ASSERT_EQ(plat::com::CreateObject(&raw), S_OK);
    ComPtr<CCoList> bare;
    bare.Attach(raw);
    // As the class map makes it: no stride, no chunks.
    EXPECT_EQ(bare->Insert(nullptr, 0), nullptr);
    CoListIterator it = bare->CreateIterator();
    EXPECT_EQ(NextValue(bare.Get(), it), -1);
    EXPECT_EQ(bare->DestroyIterator(it), S_OK);
    EXPECT_EQ(bare->Purge(), S_OK);
    EXPECT_EQ(bare->Remove(&memory), E_FAIL);

    bare->SetStride(16);
    // 64 is a good request for a stride of 16, so the answer comes from the missing service and
    // not from the sizes.
    EXPECT_EQ(bare->Init(64), E_FAIL) << "nothing is published in this test";
    // One byte less than a single 16-byte element.
    EXPECT_EQ(bare->InitWith(15, &memory), E_INVALIDARG);
    // Rounded up to whole elements this would be 0x100000000, which does not fit in 32 bits.
    EXPECT_EQ(bare->InitWith(0xFFFFFFF8u, &memory), E_INVALIDARG);
    // 40 is rounded up to 48, three whole elements. The refused calls before it changed nothing,
    // so set-up can be tried again on the same object.
    EXPECT_EQ(bare->InitWith(40, &memory), S_OK);
    EXPECT_EQ(bare->GetChunkSize(), 48u);
}

TEST(CoList, ReleaseWithIteratorsOpenFreesEverything) {
    CountingMemory memory;
    {
        ComPtr<CCoList> list = MakeList(memory, 8, 64);
        for (int i = 0; i < 10; ++i) InsertInt(list.Get(), i);
        // Left open on purpose: Purge would refuse here, but FinalRelease gives the chunks back
        // regardless and frees the records itself.
        for (int i = 0; i < 3; ++i) ASSERT_NE(list->CreateIterator(), nullptr);
        EXPECT_EQ(memory.Refs(), 1u);
    }
    // The scope dropped the last reference to the list, so its chunks and its hold on the service
    // must both be gone.
    EXPECT_EQ(memory.Live(), 0u);
    EXPECT_EQ(memory.Refs(), 0u);
}

// After a purge, and after a new set-up with an iterator open, the list links and walks only
// its new chunks (links and iterators keep no trace of the old ones).
TEST(CoList, PurgeAndNewSetUpStartFromNewChunks) {
    CountingMemory memory;
    ComPtr<CCoList> list = MakeList(memory, 8, 48);  // 3 elements per chunk
    for (int i = 0; i < 10; ++i) InsertInt(list.Get(), i);
    // Ten elements at three to a chunk: 3 + 3 + 3 + 1.
    ASSERT_EQ(list->GetChunkCount(), 4u);
    ASSERT_EQ(Walk(list.Get()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    ASSERT_EQ(list->Purge(), S_OK);
    for (int i = 10; i < 12; ++i) ASSERT_NE(InsertInt(list.Get(), i), nullptr);  // links in chunk 0
    ASSERT_EQ(Walk(list.Get()), (std::vector<int>{10, 11}));
    ASSERT_EQ(list->Purge(), S_OK);
    // Seven elements span three chunks, so linking and walking both cross chunk borders after the
    // purge.
    for (int i = 20; i < 27; ++i) ASSERT_NE(InsertInt(list.Get(), i), nullptr);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{20, 21, 22, 23, 24, 25, 26}));

    CoListIterator it = list->CreateIterator();
    EXPECT_EQ(NextValue(list.Get(), it), 20);
    EXPECT_EQ(NextValue(list.Get(), it), 21);
    CountingMemory other;
    // A second set-up is allowed with an iterator open, unlike Purge. The iterator stood on 22 and
    // is put past the end.
    ASSERT_EQ(list->InitWith(48, &other), S_OK);
    EXPECT_EQ(memory.Live(), 0u) << "the old chunks went back";
    EXPECT_EQ(NextValue(list.Get(), it), -1) << "the iterator is past the end of the empty list";
    // The first insert sends the iterator to 40; the other four leave it there, since it is no
    // longer past the end.
    for (int i = 40; i < 45; ++i) ASSERT_NE(InsertInt(list.Get(), i), nullptr);
    for (int i = 40; i < 45; ++i) EXPECT_EQ(NextValue(list.Get(), it), i);
    EXPECT_EQ(list->DestroyIterator(it), S_OK);
    EXPECT_EQ(Walk(list.Get()), (std::vector<int>{40, 41, 42, 43, 44}));
    // This is the ComPtr's Reset, which drops the list, not the list's own Reset for iterators.
    list.Reset();
    EXPECT_EQ(other.Live(), 0u);
}

// Random inserts, removes, walks and resets against std::list, with several iterators whose
// positions are kept as std::list iterators (end() for past the end).
TEST(CoList, RandomUseMatchesAStdListWithIterators) {
    CountingMemory memory;
    // 12 + 23 = 35 is cut to a stride of 32, so each 96-byte chunk holds three elements.
    ComPtr<CCoList> list = MakeList(memory, 12, 96);
    struct Model {
        int value;
        CoListElement handle;
    };
    // A std::list keeps its iterators valid when other elements come or go, so the positions can
    // be held across steps.
    std::list<Model> model;
    constexpr int kIterators = 4;
    CoListIterator handles[kIterators];
    std::list<Model>::iterator positions[kIterators];
    for (int i = 0; i < kIterators; ++i) {
        handles[i] = list->CreateIterator();
        positions[i] = model.end();
    }
    // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 random(77);
    int nextValue = 0;
    for (int step = 0; step < 6000; ++step) {
        const unsigned op = random() % 10;
        // Out of ten draws, four insert, three remove, two call Next and one resets. An empty
        // model forces an insert, which also keeps the remainder by model.size() below from
        // dividing by zero.
        if (op < 4 || model.empty()) {
            const int value = nextValue++;
            CoListElement handle = InsertInt(list.Get(), value);
            ASSERT_NE(handle, nullptr);
            model.push_back({value, handle});
            for (auto& position : positions)
                if (position == model.end()) position = model.begin();
        } else if (op < 7) {
            auto victim = std::next(model.begin(), static_cast<long>(random() % model.size()));
            ASSERT_EQ(list->Remove(victim->handle), S_OK);
            auto successor = model.erase(victim);
            for (auto& position : positions) {
                // The successor may be end(). The else keeps such a position there instead of
                // sending it to the first element in the same pass, as Remove does.
                if (position == victim) {
                    position = successor;
                } else if (position == model.end()) {
                    position = model.begin();
                }
            }
        } else if (op < 9) {
            const int i = static_cast<int>(random() % kIterators);
            // Read before the position moves, because Next gives the element the iterator stands
            // on and only then steps.
            const int expected = positions[i] == model.end() ? -1 : positions[i]->value;
            ASSERT_EQ(NextValue(list.Get(), handles[i]), expected) << "step " << step;
            if (positions[i] != model.end()) ++positions[i];
        } else {
            const int i = static_cast<int>(random() % kIterators);
            ASSERT_EQ(list->Reset(handles[i]), S_OK);
            positions[i] = model.begin();
        }
        ASSERT_EQ(list->GetCount(), model.size());
    }
    std::vector<int> expected;
    for (const Model& m : model) expected.push_back(m.value);
    // The walk checks the order and the links of the whole list, where the steps above compared
    // only single values and the count.
    EXPECT_EQ(Walk(list.Get()), expected);
    for (CoListIterator it : handles) EXPECT_EQ(list->DestroyIterator(it), S_OK);
}

}  // namespace
}  // namespace velmora
