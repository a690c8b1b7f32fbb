/*
 * Checks the conversion between float settings and stored integers in both directions: rounding,
 * the limits, the unsigned reading, and that repeated reads and writes settle. The tests need no
 * file or window, since ToStored and FromStored depend on nothing but their arguments.
 */
#include "player/app/game_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using game_config::FromStored;
using game_config::kHundredths;
using game_config::kThousandths;
using game_config::ToStored;

TEST(GameConfigScale, StoredFormRoundsToNearest) {
    struct Case {
        float value;
        int scale;
        int32_t stored;
    };
    const Case cases[] = {
        {0.65f, kThousandths, 650},      // 0.65f * 1000 is 649.99997...: a cut would give 649
        {200.0f, kThousandths, 200000},  {65.0f, kHundredths, 6500},
        {0.001f, kThousandths, 1},       {1.0f, kThousandths, 1000},
        {0.0f, kThousandths, 0},         {0.0005f, kThousandths, 1},
        {0.00049f, kThousandths, 0},     {-0.65f, kThousandths, -650},
        {25.0f, kHundredths, 2500},      {120.0f, kHundredths, 12000},
        {0.29f, kHundredths, 29},        {1.1f, kThousandths, 1100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToStored(c.value, c.scale), c.stored) << c.value << " x " << c.scale;
    }
}

// Infinity times the scale stays infinite, so it meets the limit tests in ToStored like a merely
// large value. The cast to uint32_t lets the upper limit be compared as 4294967295 instead of -1.
TEST(GameConfigScale, OutOfRangeValuesStopAtTheLimits) {
    EXPECT_EQ(ToStored(std::numeric_limits<float>::quiet_NaN(), kThousandths), 0);
    EXPECT_EQ(static_cast<uint32_t>(ToStored(std::numeric_limits<float>::infinity(), kThousandths)), UINT32_MAX);
    EXPECT_EQ(ToStored(-std::numeric_limits<float>::infinity(), kThousandths), INT32_MIN);
    // Above INT32_MAX the bits are those of the unsigned number, which the reader takes back.
    EXPECT_EQ(static_cast<uint32_t>(ToStored(3000000.0f, kThousandths)), 3000000000u);
}

TEST(GameConfigScale, ReadTakesTheIntegerAsUnsigned) {
    EXPECT_FLOAT_EQ(FromStored(650, kThousandths), 0.65f);
    EXPECT_FLOAT_EQ(FromStored(6500, kHundredths), 65.0f);
    EXPECT_FLOAT_EQ(FromStored(200000, kThousandths), 200.0f);
    // -1 in the file reads as 4294967295 before the division.
    EXPECT_NEAR(FromStored(static_cast<UINT>(-1), kThousandths), 4294967.3f, 1.0f);
}

TEST(GameConfigScale, RoundTripsNeverDrift) {
    const UINT starts[] = {650, 1, 999, 1001, 6500, 2500, 12000, 200000, 123457, 0, 7777777, 4294967295u};
    const int scales[] = {kThousandths, kHundredths};
    for (int scale : scales) {
        for (UINT start : starts) {
            UINT stored = start;
            UINT first = static_cast<UINT>(ToStored(FromStored(stored, scale), scale));
            // A float has 24 significant bits, so whole numbers below 2 to the 23rd survive the
            // division and multiplication. Of the starts only 4294967295 is exempt: at scale 100
            // it comes back as 4294967200.
            if (start < (1u << 23)) {
                EXPECT_EQ(first, start) << "scale " << scale;
            }
            stored = first;
            for (int i = 0; i < 100; ++i) {
                stored = static_cast<UINT>(ToStored(FromStored(stored, scale), scale));
            }
            // Compared with the first result, not the start: one pass may move a large value to
            // one a float can hold, but further passes must leave it there.
            EXPECT_EQ(stored, first) << start << " drifted at scale " << scale;
        }
    }
}

}  // namespace
