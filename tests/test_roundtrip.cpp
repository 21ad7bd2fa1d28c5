// A plain copy (recstrip with no valid opcode) reproduces its input byte for byte.
#include <gtest/gtest.h>

#include "vertex_records.h"

using fixture::run;
using namespace vtest;

namespace {

const char *NO_OPCODE = "Warning: couldn't find nodeinfo for '0'\n";

void expect_plain_copy(const std::string &in) {
    SCOPED_TRACE(in);
    std::string out = fixture::temp_path("copy.flt");
    fixture::result r = run("recstrip", {in, out, "0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NO_OPCODE);
    EXPECT_EQ(r.status, 0);
    std::string original = fixture::read_file(in);
    std::string copy = fixture::read_file(out);
    EXPECT_EQ(copy.size(), original.size());
    EXPECT_TRUE(copy == original);
}

}  // namespace

TEST(RoundTrip, CorpusFilesCopyUnchanged) {
    std::vector<std::string> files = fixture::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus folder";
    for (auto &f : files) expect_plain_copy(f);
}

// Every vertex kind at every length from its minimum to past its last field (so at
// every field boundary, inside fields, and with raw remainders), vertex lists and morph
// vertex lists of every length from 4 to 24, and vertex records outside the palette.
TEST(RoundTrip, GeneratedRecordsOfEveryDecodedLengthCopyUnchanged) {
    std::vector<bytes> vertices;
    const std::pair<uint16_t, int> kinds[] = {{68, 32}, {69, 32}, {70, 32}, {71, 32}, {8, 4}, {9, 4}};
    int seed = 1;
    for (auto [opcode, min] : kinds)
        for (int length = min; length <= 64; length++)
            vertices.push_back(vertex_record(opcode, (uint16_t)length, seed++));
    fixture::builder b = file_of({palette(vertices)});
    b.push();
    for (uint16_t opcode : {72, 89})
        for (int length = 4; length <= 24; length++) {
            b.record_of_length(5, 80).push().begin(opcode);
            for (int i = 4; i < length; i++) b.u8((uint8_t)(i * 7));
            b.end().pop();
        }
    b.raw(vertex_record(68, 36)).raw(vertex_record(71, 50)).raw(vertex_record(9, 10)).raw(vertex_record(8, 4));
    b.pop();
    expect_plain_copy(b.file());
}

TEST(RoundTrip, PalettesWithoutRecordsOrWithOtherRecordsCopyUnchanged) {
    for (int32_t size : {8, 6, 4, 0, -1}) {
        fixture::builder b = file_of({});
        b.u16(67).u16(8).i32(size).push().record_of_length(5, 80).pop();
        expect_plain_copy(b.file());
    }
    // A Long ID and an unknown opcode inside the palette, a palette record whose length
    // field says 4, and a second palette.
    fixture::builder longid, unknown;
    longid.record(33, {'x', 0, 0, 0});
    unknown.record(250, {9});
    bytes first = palette({longid.bytes, vertex_record(70, 60), unknown.bytes});
    first[3] = 4;
    fixture::builder b = file_of({first, palette({vertex_record(69, 44)})});
    expect_plain_copy(b.file());
}
