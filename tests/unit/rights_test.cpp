// Rights levels: the fix-up of stored and requested numbers, and what each
// level may do.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "types/rights.h"

using duvaza::types::Rights;

// The four levels have numbers 0, 1, 3 and 7; 2 and 3 map to write, 4 to 7 map to manage, and
// every number above 7 falls back to read, e.g. 8, 255 and the largest uint64_t.
TEST(Rights, FixUpKeepsTheFourLevelsAndMapsEveryOtherNumber) {
    struct Case {
        uint64_t number;
        Rights::Level level;
    };
    const Case cases[] = {
        {0, Rights::none},   {1, Rights::read},    {2, Rights::write},   {3, Rights::write},
        {4, Rights::manage}, {5, Rights::manage},  {6, Rights::manage},  {7, Rights::manage},
        {8, Rights::read},   {9, Rights::read},    {255, Rights::read},
        {std::numeric_limits<uint64_t>::max(), Rights::read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The constructor does the fix-up, so level and number are those of the mapped level.
        Rights r(c.number);
        EXPECT_EQ(r.level(), c.level);
        // The fixed-up number is stored: reading it again changes nothing.
        EXPECT_EQ(Rights(r.number()), r);
    }
}

// Each level's stored number and its permissions, which are cumulative: manage includes write,
// write includes read.
TEST(Rights, WhatEachLevelMayDo) {
    struct Case {
        Rights rights;
        uint64_t number;
        bool read, write, manage;
    };
    const Case cases[] = {
        {Rights::none, 0, false, false, false},
        {Rights::read, 1, true, false, false},
        {Rights::write, 3, true, true, false},
        {Rights::manage, 7, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        // The number is the level's canonical one: write reports 3, even though 2 also maps to
        // write.
        EXPECT_EQ(c.rights.number(), c.number);
        EXPECT_EQ(c.rights.mayRead(), c.read);
        EXPECT_EQ(c.rights.mayWrite(), c.write);
        EXPECT_EQ(c.rights.mayManageObjects(), c.manage);
    }
}
