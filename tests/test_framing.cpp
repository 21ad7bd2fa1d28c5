// The framing rule that both loaders follow: where a record joins the tree, which records
// end the records, the swapped Pop Level header and what a record takes in the file.
#include <gtest/gtest.h>

#include "model/framing.h"

using namespace modeldb;

TEST(Framing, PlacementOfPushPopAncillaryAndPlainRecords) {
    struct step_case {
        const char *what;
        uint16_t flags;
        int level;
        bool has_last;
        uint16_t applies;
        bool opens;
        int target, after;
    };
    constexpr uint16_t PUSH = NODEINFO_PUSH, POP = NODEINFO_POP, ANCILLARY = NODEINFO_ANCILLARY;
    const step_case cases[] = {
        {"a plain record", NODEINFO_PRIMARY, 2, true, 0, false, 2, 2},
        {"a push below the last record", PUSH, 1, true, PUSH, true, 2, 2},
        {"a push with no record before it", PUSH, 1, false, 0, false, 1, 1},
        {"an ancillary record below the last one", ANCILLARY, 0, true, ANCILLARY, true, 1, 0},
        {"an ancillary record with no record before it", ANCILLARY, 3, false, 0, false, 3, 3},
        {"a pop closing its level", POP, 2, true, POP, false, 2, 1},
        {"a pop with no record before it still closes", POP, 1, false, POP, false, 1, 0},
        {"a pop at level 0 has nothing to close", POP, 0, true, 0, false, 0, 0},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.what);
        framing_step s = framing_place(c.flags, c.level, c.has_last);
        EXPECT_EQ(s.flags & (PUSH | POP | ANCILLARY), c.applies);
        EXPECT_EQ(s.opens, c.opens);
        EXPECT_EQ(s.target, c.target);
        EXPECT_EQ(s.after, c.after);
    }
}

TEST(Framing, BogusRecordsTheSwappedPopAndExtents) {
    for (uint16_t suspect : {0x0000, 0xA000, 0x3230}) {
        EXPECT_TRUE(framing_is_bogus(suspect, 0));
        EXPECT_TRUE(framing_is_bogus(suspect, 5));
    }
    EXPECT_TRUE(framing_is_bogus(OPCODE_POP_LEVEL, 0));
    EXPECT_FALSE(framing_is_bogus(OPCODE_POP_LEVEL, 1));
    EXPECT_FALSE(framing_is_bogus(OPCODE_HEADER, 0));
    EXPECT_EQ(framing_unswap(0x0B000400u), 0x000B0004u);

    // Header bytes: opcode 5, length 12, then a size field for a record with a block.
    const uint8_t h[8] = {0x00, 0x05, 0x00, 0x0C, 0x00, 0x00, 0x01, 0x00};
    static const nodeinfo_block block{[](const uint8_t *r, uint64_t) { return (uint64_t)r[6] << 8 | r[7]; }};
    EXPECT_EQ(framing_extent(h, 12, FRAMING_RAW, 0, nullptr), 12u);
    EXPECT_EQ(framing_extent(h, 11, FRAMING_RAW, 0, nullptr), 0u);  // past the end of the file
    EXPECT_EQ(framing_extent(h, 100, FRAMING_DECODED, 12, nullptr), 12u);
    EXPECT_EQ(framing_extent(h, 100, FRAMING_DECODED, 13, nullptr), 0u);  // shorter than its type takes
    EXPECT_EQ(framing_extent(h, 100, FRAMING_BLOCK, 0, &block), 256u);
    const uint8_t short_length[4] = {0x00, 0x05, 0x00, 0x03};
    EXPECT_EQ(framing_extent(short_length, 100, FRAMING_RAW, 0, nullptr), 0u);
    EXPECT_TRUE(framing_raw_fits(3, 4));  // the sequential loader reads it as a bare header
}
