// Views into the loaded block: the zero-copy way to read a whole record.
#include <gtest/gtest.h>

#include "bfile/bfile.h"
#include "fixture.h"

using namespace modeldb;

namespace {

std::string numbered_file(size_t n) {
    fixture::builder b;
    for (size_t i = 0; i < n; i++) b.u8((uint8_t)(i * 13 + i / 256));
    return b.file("view.bin");
}

uint8_t byte_at(size_t i) { return (uint8_t)(i * 13 + i / 256); }

}  // namespace

TEST(BfileView, ShowsTheNextBytesWithoutConsumingThem) {
    bfile *f = bfile_open(numbered_file(10000).c_str());
    // At the start nothing is loaded yet: the view loads the first block.
    const uint8_t *v = bfile_view(f, 80);
    ASSERT_NE(v, nullptr);
    for (size_t i = 0; i < 80; i++) ASSERT_EQ(v[i], byte_at(i));
    EXPECT_EQ(bfile_get_position(f), 0u);
    bfile_skip(f, 80);
    EXPECT_EQ(bfile_read_uint8(f), byte_at(80));
    bfile_close(f);
}

TEST(BfileView, IsRefusedAcrossABlockBoundaryAndAtTheEnd) {
    bfile *f = bfile_open(numbered_file(5000).c_str());
    uint8_t skip[4090];
    bfile_read_bytes(f, skip, sizeof skip);
    // 4090 + 8 crosses into the second block: no view, and reading on is unaffected.
    EXPECT_EQ(bfile_view(f, 8), nullptr);
    EXPECT_NE(bfile_view(f, 6), nullptr);
    EXPECT_EQ(bfile_read_uint32(f),
              (uint32_t)byte_at(4090) << 24 | byte_at(4091) << 16 | byte_at(4092) << 8 | byte_at(4093));
    bfile_read_uint16(f);
    // Exactly at the block boundary the next block is loaded for the view.
    const uint8_t *v = bfile_view(f, 100);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], byte_at(4096));
    bfile_skip(f, 100);
    // The file ends 804 bytes later: a longer view is refused, the rest is shown.
    EXPECT_EQ(bfile_view(f, 805), nullptr);
    ASSERT_NE(bfile_view(f, 804), nullptr);
    bfile_skip(f, 804);
    EXPECT_TRUE(bfile_at_end(f));
    EXPECT_EQ(bfile_view(f, 1), nullptr);
    EXPECT_NE(bfile_view(f, 0), nullptr);
    bfile_close(f);
}

TEST(BfileView, SeesAValuePutBack) {
    fixture::builder b;
    b.u16(0x0B00).u16(0x0400).zeros(8);
    bfile *f = bfile_open(b.file("swapped.bin").c_str());
    bfile_read_uint32(f);
    bfile_unread_uint32(f, 0x000B0004);
    const uint8_t *v = bfile_view(f, 4);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[1], 0x0B);
    EXPECT_EQ(v[3], 0x04);
    bfile_close(f);
}
