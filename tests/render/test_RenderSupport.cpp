// What the generators share: the seeded draws and the hold of a note on their clock.

#include "render/RenderSupport.h"

#include <gtest/gtest.h>

#include <set>

#include "RenderTestSupport.h"

namespace {

struct OwnerA {};

TEST(SeededAlea, DrawsEveryValueOfTheRangeAndNothingOutside)
{
    struct Range
    {
        int min, max;
    };
    for (Range r : {Range{0, 0}, Range{1, 7}, Range{-3, 2}, Range{0, 2}}) {
        std::set<int> seen;
        for (int i = 0; i < 2000; i++) {
            const int v = SeededAlea<OwnerA>(r.min, r.max);
            ASSERT_GE(v, r.min);
            ASSERT_LE(v, r.max);
            seen.insert(v);
        }
        EXPECT_EQ(static_cast<int>(seen.size()), r.max - r.min + 1) << r.min << ".." << r.max;
    }
}

TEST(HoldNote, HoldsExactlyTheDurationWhetherASleepIsExactOrWakesEarly)
{
    for (TestClock::Sleep sleep : {TestClock::Exact, TestClock::WakesEarly})
        for (double temp : {1.0, 62.0, 125.0, 250.0, 500.0}) {
            TestClock clock(sleep, 1000);
            HoldNote(temp);
            EXPECT_EQ(TestClock::Now() - 1000, static_cast<Uint32>(temp)) << SleepName(sleep) << " " << temp;
            // What is left after an early wake is one tick, never a second whole duration.
            EXPECT_LE(TestClock::Sleeps(), sleep == TestClock::Exact ? 1 : 2) << SleepName(sleep) << " " << temp;
        }
}

} // namespace
