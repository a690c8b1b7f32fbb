// The flat id tables against std::unordered_map through seeded runs of inserts and erases,
// with ids that crowd into few homes (long probe runs wrapping the end of the array) and ids
// handed out in sequence as the engine does.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/engine/id_table.h"

namespace {

// Probes each id from 0 up to `highest`, so the check catches an entry that an erase should have
// removed as well as one that was lost. An ASSERT here ends just this helper, and the caller
// carries on with its run.
void CheckSame(const EngineIdMap<int>& map, const std::unordered_map<EngineObjectId, int>& model,
               EngineObjectId highest) {
    ASSERT_EQ(map.size(), model.size());
    for (EngineObjectId id = 0; id <= highest; ++id) {
        const int* got = map.find(id);
        auto it = model.find(id);
        if (it == model.end()) {
            ASSERT_EQ(got, nullptr) << "id " << id << " should be absent";
        } else {
            ASSERT_NE(got, nullptr) << "id " << id << " lost";
            ASSERT_EQ(*got, it->second) << "id " << id;
        }
    }
}

TEST(EngineIdTable, MatchesAMapThroughInsertsAndErases) {
    struct Case {
        const char* name;
        EngineObjectId range;  // ids drawn from 1..range
        size_t reserve;
        int steps;
        int erasePercent;
    };
    // With 3000 reserved the table takes 4096 places, since 2048 * 3 is below 3000 * 4 + 4 and
    // 4096 * 3 is not, so that case never grows. The cases that reserve nothing start at 16 places
    // and rehash as they fill.
    const Case cases[] = {
        {"few ids, many collisions", 40, 0, 4000, 45},
        {"small table kept near full", 200, 0, 6000, 35},
        {"reserved up front", 3000, 3000, 12000, 30},
        {"mostly erases", 500, 0, 6000, 70},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fixed seed, built anew per case, makes a failing step repeatable on the same library.
        std::mt19937 rng(1234);
        EngineIdMap<int> map;
        if (k.reserve) map.reserve(k.reserve);
        std::unordered_map<EngineObjectId, int> model;
        std::uniform_int_distribution<EngineObjectId> pick(1, k.range);
        for (int step = 0; step < k.steps; ++step) {
            const EngineObjectId id = pick(rng);
            if (static_cast<int>(rng() % 100) < k.erasePercent) {
                ASSERT_EQ(map.erase(id), model.erase(id) != 0) << "erase " << id << " at step " << step;
            } else {
                // emplace keeps the value of an id already present, as the table's insert does, so
                // CheckSame would notice an insert that overwrote the older step number.
                const bool added = model.emplace(id, step).second;
                ASSERT_EQ(map.insert(id, step), added) << "insert " << id << " at step " << step;
            }
            // A full comparison looks up the whole range, so it runs at steps 0, 97, 194 and so
            // on; the one after the loop covers the remaining steps.
            if (step % 97 == 0) CheckSame(map, model, k.range);
        }
        CheckSame(map, model, k.range);
    }
}

TEST(EngineIdTable, SequentialIdsComeAndGo) {
    // What a context sees: ids in sequence, older ones destroyed in other orders.
    EngineIdMap<int> map;
    std::unordered_map<EngineObjectId, int> model;
    EngineObjectId next = 1;
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 500; ++i, ++next) {
            ASSERT_TRUE(map.insert(next, static_cast<int>(next)));
            model[next] = static_cast<int>(next);
        }
        // Every third live id, from the newest down.
        std::vector<EngineObjectId> live;
        for (const auto& e : model) live.push_back(e.first);
        std::sort(live.rbegin(), live.rend());
        // Takes places 0, 3, 6 and so on of the sorted list: of the 500 ids in the first round 167
        // go and 333 stay.
        for (size_t i = 0; i < live.size(); i += 3) {
            ASSERT_TRUE(map.erase(live[i]));
            model.erase(live[i]);
        }
    }
    // `next` is one past the last id handed out, so an id that was never inserted is probed too.
    CheckSame(map, model, next);
    EXPECT_FALSE(map.insert(0, 1));
    EXPECT_FALSE(map.erase(0));
    EXPECT_EQ(map.find(0), nullptr);
    // Clearing drops the array itself, so the insert below has to build a table from nothing
    // again.
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find(1), nullptr);
    EXPECT_TRUE(map.insert(1, 5));
}

TEST(EngineIdTable, SetFollowsItsMembers) {
    EngineIdTableSet set;
    set.reserve(100);
    for (EngineObjectId id = 1; id <= 100; ++id) EXPECT_TRUE(set.insert(id * 7));
    EXPECT_FALSE(set.insert(7));
    EXPECT_EQ(set.size(), 100u);
    for (EngineObjectId id = 1; id <= 100; id += 2) EXPECT_TRUE(set.erase(id * 7));
    for (EngineObjectId id = 1; id <= 100; ++id) EXPECT_EQ(set.contains(id * 7), id % 2 == 0) << id;
    EXPECT_FALSE(set.contains(8));
}

}  // namespace
