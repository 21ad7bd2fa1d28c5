/*
 * Exercises the buffered stream functions against small files built in memory and written to disk,
 * then compared byte by byte. Reading tests fill a file from a known pattern, move through it with
 * reads, rewinds, peeks, put-back values and set positions, and check both the value and the
 * position after each step. Sizes and offsets cluster around multiples of 4096, where a value is
 * split between two loaded blocks. Writing tests close the stream first and then compare the file,
 * or check that the close reports the failure.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "bfile/bfile.h"
#include "fixture.h"

using namespace modeldb;

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    // The i / 256 term keeps blocks apart: i * 7 alone repeats every 256 bytes, so byte 0 and byte
    // 4096 would both be 0. With it byte 4096 is 16, and a read from the wrong block shows.
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + i / 256);
    return v;
}

std::string file_of(const std::vector<uint8_t> &bytes) {
    fixture::builder b;
    b.raw(bytes);
    return b.file("bfile.bin");
}

// What bfile_dump prints, captured through a memory stream.
std::string dump(bfile *f, uint32_t n) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    bfile_dump(f, out, n);
    // The memory stream sets text and size for good only when it is closed, so the close must come
    // before the string is made. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

}  // namespace

// Reading at the end yields zeros and leaves the position at 0, so a caller tells a real zero from
// the end only by bfile_at_end.
TEST(Bfile, EmptyFileIsAtEndAndReadsZeros) {
    bfile *f = bfile_open(file_of({}).c_str());
    ASSERT_TRUE(f);
    EXPECT_EQ(bfile_get_size(f), 0u);
    EXPECT_TRUE(bfile_at_end(f));
    EXPECT_EQ(bfile_read_uint32(f), 0u);
    EXPECT_EQ(bfile_read_float64(f), 0.0);
    EXPECT_EQ(bfile_get_position(f), 0u);
    bfile_close(f);
}

TEST(Bfile, MissingFileGivesNone) {
    EXPECT_EQ(bfile_open(fixture::temp_path("no-such-file").c_str()), nullptr);
    EXPECT_EQ(bfile_create(fixture::temp_path("no-dir/x").c_str()), nullptr);
    EXPECT_EQ(bfile_close(nullptr), 1);
}

TEST(Bfile, ReadsBigEndianValuesOfEveryWidth) {
    fixture::builder b;
    // The single leading byte puts every later value at an odd offset, so none of them is aligned.
    // The reads must follow this order, since nothing in the file marks a value's type.
    b.u8(0xAB).u16(0x1234).i16(-2).u32(0xDEADBEEF).i32(-5).f32(1.5f).f64(-2.25);
    bfile *f = bfile_open(b.file().c_str());
    EXPECT_EQ(bfile_read_uint8(f), 0xAB);
    EXPECT_EQ(bfile_read_uint16(f), 0x1234);
    EXPECT_EQ(bfile_read_int16(f), -2);
    EXPECT_EQ(bfile_read_uint32(f), 0xDEADBEEFu);
    EXPECT_EQ(bfile_read_int32(f), -5);
    EXPECT_EQ(bfile_read_float32(f), 1.5f);
    EXPECT_EQ(bfile_read_float64(f), -2.25);
    EXPECT_TRUE(bfile_at_end(f));
    bfile_close(f);
}

TEST(Bfile, ReadPastTheEndKeepsHighBytesAndStops) {
    bfile *f = bfile_open(file_of({0x01, 0x02, 0x03}).c_str());
    EXPECT_EQ(bfile_read_uint16(f), 0x0102);
    EXPECT_EQ(bfile_read_uint16(f), 0x0300);  // one byte left: that byte times 256
    EXPECT_EQ(bfile_get_position(f), 3u);
    EXPECT_EQ(bfile_read_uint32(f), 0u);
    EXPECT_EQ(bfile_get_position(f), 3u);
    uint8_t buf[8];
    bfile_rewind(f, 3);
    EXPECT_EQ(bfile_read_bytes(f, buf, 8), 3u);
    bfile_close(f);
}

TEST(Bfile, ReadsAcrossBlockBoundariesAndRewindsIntoThePreviousBlock) {
    std::vector<uint8_t> data = pattern(3 * 4096 + 100);
    bfile *f = bfile_open(file_of(data).c_str());
    std::vector<uint8_t> got(data.size());
    // Odd-sized reads so that every width straddles a boundary somewhere.
    size_t at = 0;
    while (at + 7 <= data.size()) {
        // The boundaries 4096, 8192 and 12288 fall 1, 2 and 3 bytes into a group of seven, so the
        // four-byte read is split in each possible way.
        uint32_t v = bfile_read_uint32(f);
        uint16_t w = bfile_read_uint16(f);
        uint8_t x = bfile_read_uint8(f);
        for (int k = 0; k < 4; k++) got[at + k] = (uint8_t)(v >> (24 - 8 * k));
        got[at + 4] = (uint8_t)(w >> 8);
        got[at + 5] = (uint8_t)w;
        got[at + 6] = x;
        at += 7;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + at, got.begin()));

    // Goes back over several blocks in one call, to offset 0.
    bfile_rewind(f, (uint32_t)bfile_get_position(f));
    std::vector<uint8_t> skip(4094);
    bfile_read_bytes(f, skip.data(), 4094);
    uint32_t across = bfile_read_uint32(f);  // bytes 4094..4097
    // Position 4098 lies in the second block, and four bytes back is 4094 in the first, so the
    // earlier block's bytes must be available again.
    EXPECT_EQ(bfile_rewind(f, 4), 4u);
    EXPECT_EQ(bfile_read_uint32(f), across);
    bfile_close(f);
}

TEST(Bfile, RewindPastTheBeginningWarnsAndStopsAtZero) {
    bfile *f = bfile_open(file_of(pattern(10)).c_str());
    bfile_read_uint32(f);
    testing::internal::CaptureStderr();
    // Only 4 bytes have been read, so a rewind of 9 moves 4 and returns that count, not the one
    // asked for.
    EXPECT_EQ(bfile_rewind(f, 9), 4u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: tried rewinding past beginning of file.\n");
    EXPECT_EQ(bfile_get_position(f), 0u);
    bfile_close(f);
}

TEST(Bfile, QuietLeavesTheWarningsOutAndKeepsTheRules) {
    bfile_set_quiet(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bfile_open(fixture::temp_path("").c_str()), nullptr);  // a folder
    bfile *f = bfile_open(file_of(pattern(10)).c_str());
    bfile_read_uint32(f);
    EXPECT_EQ(bfile_rewind(f, 9), 4u);
    EXPECT_EQ(bfile_get_position(f), 0u);
    bfile_read_bytes(f, std::vector<uint8_t>(9).data(), 9);
    // Nine of ten bytes are consumed. A peek with one byte left gives 0, unlike bfile_read_uint16,
    // which would deliver that byte as the high one.
    EXPECT_EQ(bfile_peek_uint16(f), 0);
    bfile_close(f);
    // The setting belongs to no single stream and outlasts this test; left on, it would silence
    // the warnings that other tests expect.
    bfile_set_quiet(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Bfile, PeekAcrossABlockBoundaryAndAtTheEnd) {
    std::vector<uint8_t> data = pattern(8192 + 3);
    bfile *f = bfile_open(file_of(data).c_str());
    std::vector<uint8_t> skip(4095);
    bfile_read_bytes(f, skip.data(), 4095);
    uint16_t expected = (uint16_t)(data[4095] << 8 | data[4096]);
    EXPECT_EQ(bfile_peek_uint16(f), expected);
    EXPECT_EQ(bfile_get_position(f), 4095u);
    EXPECT_EQ(bfile_read_uint16(f), expected);

    bfile_rewind(f, 4097);
    std::vector<uint8_t> rest(8192 + 2);
    // Leaves one byte of the 8195 unread, too few for a peek.
    EXPECT_EQ(bfile_read_bytes(f, rest.data(), 8194), 8194u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bfile_peek_uint16(f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bfile warning: could not peek on next uint16.\n");
    EXPECT_EQ(bfile_get_position(f), 8194u);
    bfile_close(f);
}

TEST(Bfile, UnreadPutsAValueBackAlsoAcrossABlockBoundary) {
    std::vector<uint8_t> data = pattern(4096 * 2 + 8);
    bfile *f = bfile_open(file_of(data).c_str());
    std::vector<uint8_t> skip(4094);
    bfile_read_bytes(f, skip.data(), 4094);
    bfile_read_uint32(f);
    // The value differs from the one read, so the reads below show that it comes from the put-back
    // and not from the file. It covers bytes 4094 to 4097, two on each side of the boundary.
    bfile_unread_uint32(f, 0x0B000400);
    EXPECT_EQ(bfile_get_position(f), 4094u);
    EXPECT_EQ(bfile_peek_uint16(f), 0x0B00);
    EXPECT_EQ(bfile_read_uint32(f), 0x0B000400u);
    EXPECT_EQ(bfile_read_uint8(f), data[4098]);

    // From 4099 back to 10, so the same is checked wholly inside the first block.
    bfile_rewind(f, 4099 - 10);
    bfile_read_uint32(f);
    bfile_unread_uint32(f, 0x01020304);
    EXPECT_EQ(bfile_read_uint32(f), 0x01020304u);
    EXPECT_EQ(bfile_read_uint8(f), data[14]);
    bfile_close(f);
}

// A reader that read the file by positioned reads hands the stream a position: every kind
// of read and step back from there delivers the file's bytes, at a block boundary, inside a
// block, and at the end.
TEST(Bfile, PositionedReadsLeaveTheStreamAndAHandedPositionReadsOn) {
    std::vector<uint8_t> data = pattern(3 * 4096 + 10);
    bfile *f = bfile_open(file_of(data).c_str());
    EXPECT_TRUE(bfile_is_untouched(f));
    uint8_t got[6];
    ASSERT_EQ(bfile_read_at(f, got, 6, 4093), 1);
    EXPECT_TRUE(std::equal(got, got + 6, data.begin() + 4093));
    // Five bytes remain where six are asked for, and the result is 0 rather than a partial count.
    EXPECT_EQ(bfile_read_at(f, got, 6, data.size() - 5), 0);  // the file ends first
    EXPECT_TRUE(bfile_is_untouched(f));
    EXPECT_EQ(bfile_read_uint8(f), data[0]);
    EXPECT_FALSE(bfile_is_untouched(f));

    auto word = [&](size_t at) {
        // The first byte is cast before its shift because a promoted int cannot hold a byte of
        // 0x80 or more moved up 24 bits.
        return (uint32_t)data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
    };
    // A block's start, its inside, two bytes before a boundary, and a jump back to the first
    // block. Each operation gets a freshly set position, so none relies on an earlier read having
    // loaded the bytes around it.
    for (uint64_t at : {uint64_t{4096}, uint64_t{5000}, uint64_t{8190}, uint64_t{11}}) {
        bfile_set_position(f, at);
        EXPECT_EQ(bfile_get_position(f), at);
        EXPECT_EQ(bfile_read_uint32(f), word(at)) << at;
        bfile_set_position(f, at);
        EXPECT_EQ(bfile_peek_uint16(f), word(at) >> 16) << at;
        bfile_set_position(f, at);
        EXPECT_EQ(bfile_rewind(f, 3), 3u);
        EXPECT_EQ(bfile_read_uint32(f), word(at - 3)) << at;
        bfile_set_position(f, at);
        uint8_t run[9];
        EXPECT_EQ(bfile_read_bytes(f, run, 9), 9u);
        EXPECT_TRUE(std::equal(run, run + 9, data.begin() + at)) << at;
        bfile_set_position(f, at + 4);
        bfile_unread_uint32(f, 0x01020304);
        EXPECT_EQ(bfile_read_uint32(f), 0x01020304u) << at;
        EXPECT_EQ(bfile_read_uint8(f), data[at + 4]) << at;
    }
    bfile_set_position(f, data.size());
    EXPECT_TRUE(bfile_at_end(f));
    EXPECT_EQ(bfile_read_uint32(f), 0u);
    EXPECT_EQ(bfile_rewind(f, 4), 4u);
    EXPECT_EQ(bfile_read_uint32(f), word(data.size() - 4));
    bfile_close(f);
}

TEST(Bfile, DumpPrintsHexAndTextLines) {
    bfile *f = bfile_open(
        file_of({0x00, 0x01, 0x01, 0x24, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x74, 0x99})
            .c_str());
    EXPECT_EQ(dump(f, 20),
              "0x000000:  000101 244142 430000 000000 000e74  \"...$ABC.......t\"\n"
              "0x00000f:  99                                  \".\"\n"
              "0x000010:  [reached end of file]\n");
    // A dump consumes what it prints, so the second one starts at the end.
    EXPECT_EQ(dump(f, 4), "0x000010:  [reached end of file]\n");
    bfile_rewind(f, 16);
    bfile_read_bytes(f, std::vector<uint8_t>(6).data(), 6);
    // Groups of one and two bytes at the end of a dump print two and four digits.
    EXPECT_EQ(dump(f, 5), "0x000006:  430000 0000                         \"C....\"\n");
    bfile_close(f);
}

TEST(Bfile, WrittenFileHoldsExactlyTheBytes) {
    std::string path = fixture::temp_path("written.bin");
    bfile *f = bfile_create(path.c_str());
    ASSERT_TRUE(f);
    std::vector<uint8_t> block = pattern(5000);
    bfile_write_uint8(f, 0x7F);
    bfile_write_int16(f, -3);
    bfile_write_uint32(f, 0x01020304);
    bfile_write_float32(f, 2.0f);
    bfile_write_float64(f, 0.5);
    for (int i = 0; i < 3; i++) bfile_write_bytes(f, block.data(), (uint32_t)block.size());
    // The single values take 1 + 2 + 4 + 4 + 8 = 19 bytes, so the 5000-byte runs never start on a
    // block boundary.
    EXPECT_EQ(bfile_get_position(f), 19u + 15000u);
    EXPECT_EQ(bfile_close(f), 1);

    fixture::builder expected;
    expected.u8(0x7F).i16(-3).u32(0x01020304).f32(2.0f).f64(0.5);
    for (int i = 0; i < 3; i++) expected.raw(block);
    EXPECT_EQ(fixture::read_file(path), std::string(expected.bytes.begin(), expected.bytes.end()));
}

TEST(Bfile, AWriteThatCannotReachTheDiskIsReported) {
    // On Linux this device opens normally but fails writes for lack of space, so the error
    // surfaces in the result of bfile_close.
    bfile *f = bfile_create("/dev/full");
    ASSERT_TRUE(f);
    std::vector<uint8_t> block = pattern(3 * 4096 + 1);
    bfile_write_bytes(f, block.data(), (uint32_t)block.size());
    EXPECT_EQ(bfile_close(f), 0);
}
