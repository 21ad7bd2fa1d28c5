// Writes the seed corpora of the fuzzing harnesses: one small database per record type and
// per path of the loader, made with the tests' fixture builder, and fixed byte strings for
// the bfile and point set harnesses. Deterministic: the same seeds on every run.
//
//   fuzz_make_seeds DIR   writes DIR/model/*.flt, DIR/bfile/*, DIR/pointset/*
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

using fixture::builder;

namespace {

// Every seed database starts like a real one: a header, then its palettes.
builder &db(builder &b, int32_t revision = 1570) { return b.header(revision); }

// clang-format off
builder &vertex_palette(builder &b) {
    // Palette offsets: 68 at 8, 69 at 48, 70 at 104, 71 at 168, 8 at 216, 9 at 232.
    b.begin(67).i32(8 + 40 + 56 + 64 + 48 + 16 + 16).end_as(8);
    // With its 4-byte header this record takes 40 bytes (two u16, three f64, two u32), so starting
    // at 8 it puts the next record at 48. Vertex lists name vertices by these byte offsets, so a
    // field added here moves everything behind it.
    b.begin(68).u16(0x0100).u16(0).f64(0).f64(0).f64(0).u32(0xFF0000FF).u32(3).end();
    b.begin(69).u16(0x0200).u16(0x1000).f64(1).f64(0).f64(0).f32(0).f32(0).f32(1).u32(0xFF00FF00).u32(4).end();
    b.begin(70).u16(0x0300).u16(0x2000).f64(1).f64(1).f64(0).f32(0).f32(0).f32(1).f32(0.5f).f32(0.25f)
        .u32(0xFFFF0000).u32(5).end();
    // The third coordinate is negative zero: it compares equal to 0.0 but has different bits,
    // which matters to code that hashes or compares raw bytes.
    b.begin(71).u16(0x0400).u16(0).f64(0).f64(1).f64(-0.0).f32(1).f32(1).u32(0x80808080).u32(6).end();
    // Two 16-byte records that are not vertices, counted in the palette's size all the same, so a
    // reader has to step over them by length.
    b.begin(8).u32(1).u32(2).u32(3).end();
    b.begin(9).u32(0xFFFFFFFF).u32(0).u32(7).end();
    return b;
}
// clang-format on

// clang-format off
builder &face(builder &b, uint32_t flags = 0x10000000, uint8_t light_mode = 0, int16_t texture = -1,
              int16_t material = -1) {
    // Only the flags, the light mode and the two palette indices differ between seeds. An index of
    // -1 names no entry; the palettes seed passes texture 0 and material 1, both written before
    // the face. The flags start at byte 44 of the record.
    b.begin(5).text("f1", 8).i32(0).i16(0).u8(0).u8(0).u16(0x0105).u16(0).u8(0).u8(0).i16(-1).i16(texture)
        .i16(material).i16(0).i16(0).i32(0).u16(0).u8(0).u8(0).u32(flags).u8(light_mode).u8(0).u16(0)
        .u32(0).u32(0xFF102030).u32(0).u32(0).u32(7).u32(0).end();
    return b;
}
// clang-format on

builder &vertex_list(builder &b, const std::vector<uint32_t> &offsets) {
    // The record has no count: the number of vertices follows from its length, so {8, 48, 104}
    // gives 4 + 3 * 4 = 16 bytes. Offsets count from the start of the palette record, and nothing
    // checks them here, which lets seeds pass bad ones.
    b.begin(72);
    for (uint32_t o : offsets) b.u32(o);
    return b.end();
}

// Writes the record alone and opens no level. A caller that wants children under the group has to
// push after it.
builder &group(builder &b, uint32_t flags = 0) {
    return b.begin(2).text("g1", 8).i16(0).i16(0).u32(flags).i16(0).i16(0).i16(0).u8(0).u8(0).i32(0).end();
}

builder &object(builder &b, uint16_t transparency = 0) {
    return b.begin(4).text("o1", 8).u32(0).i16(0).u16(transparency).i16(0).i16(0).i16(0).i16(0).end();
}

builder &matrix(builder &b) {
    b.begin(49);
    // Row vectors are assumed, with the translation in the last row: a quarter turn about z, z
    // doubled, then a move. The point (1, 2, 3) goes to (-2 + 10, 1 + 20, 6 + 30) = (8, 21, 36).
    const float m[16] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 2, 0, 10, 20, 30, 1};
    for (float v : m) b.f32(v);
    return b.end();
}

builder &color_palette(builder &b) {
    b.begin(32).zeros(128);
    // Entry 2 becomes 0xFF020406. From entry 255 on the product no longer fits in 24 bits, but the
    // OR keeps the top byte at 0xFF and only the lower three bytes wrap.
    for (uint32_t i = 0; i < 1024; i++) b.u32(0xFF000000u | i * 0x010203u);
    // One colour name. Its entry states its own length, 12: four u16 and 4 bytes of text.
    b.u32(1).u16(12).u16(0).u16(0).u16(0).text("red", 4);
    return b.end();
}

builder &material(builder &b, uint32_t index) {
    b.begin(113).u32(index).text("mat", 12).u32(0);
    // The twelve floats are four colour triples. A cycle of four values against triples of three
    // makes each one different: (0, 0.25, 0.5), (0.75, 0, 0.25), (0.5, 0.75, 0), (0.25, 0.5,
    // 0.75).
    for (int i = 0; i < 12; i++) b.f32(0.25f * (float)(i % 4));
    return b.f32(32).f32(1).u32(0).end();
}

builder &texture(builder &b, int32_t pattern, const char *name) {
    return b.begin(64).text(name, 200).i32(pattern).i32(0).i32(0).end();
}

builder &material_palette(builder &b) {
    // An entry takes 14 * 4 + 4 + 12 + 112 = 184 bytes, so the two of them and the header make a
    // record of 372 bytes.
    b.begin(66);
    for (int e = 0; e < 2; e++) {
        for (int i = 0; i < 14; i++) b.f32(0.1f * (float)i);
        b.u32(0).text(e ? "m1" : "m0", 12).zeros(28 * 4);
    }
    return b.end();
}

// Writes an object holding one face with four vertices, each a level below the last. The three
// pushes and three pops balance, so the caller is back at its own level. The vertex palette has to
// be in the builder already, since the offsets point into it.
builder &geometry(builder &b, uint32_t face_flags = 0x10000000, uint8_t light_mode = 0) {
    b.push();
    object(b);
    b.push();
    face(b, face_flags, light_mode);
    b.push();
    vertex_list(b, {8, 48, 104, 168});
    b.pop();
    b.pop();
    return b.pop();
}

using maker = std::function<void(builder &)>;

// The first member of a pair becomes the file name, so names must be unique or one seed overwrites
// another. Makers that skip db() produce a database without the usual header.
const std::vector<std::pair<const char *, maker>> &model_seeds() {
    // clang-format off
    static const std::vector<std::pair<const char *, maker>> seeds = {
        {"header_only", [](builder &b) { db(b); }},
        {"header_short", [](builder &b) { b.header(1570, 16); }},
        {"header_old_revision", [](builder &b) { db(b, 1400).push().pop(); }},
        {"header_long", [](builder &b) { b.header(1610, 400); }},
        {"vertex_palette", [](builder &b) { vertex_palette(db(b)); }},
        {"vertex_palette_empty", [](builder &b) { db(b).begin(67).i32(8).end(); }},
        {"vertex_palette_long_record", [](builder &b) {
             db(b).begin(67).i32(8 + 40).u16(68).u16(40).u16(0).u16(0).f64(1).f64(2).f64(3).u32(0).u32(0).end_as(8);
         }},
        {"vertex_short_kinds", [](builder &b) {
             // Each record stops early: the first lacks the final index (36 bytes), the second
             // ends after the coordinates (32), the third has 6 bytes of payload (10). The
             // declared size still matches what is written.
             db(b).begin(67).i32(8 + 36 + 32 + 10).end_as(8);
             b.begin(68).u16(0).u16(0).f64(1).f64(2).f64(3).u32(0xFF0000FF).end();
             b.begin(70).u16(0).u16(0).f64(1).f64(2).f64(3).end();
             b.begin(8).u32(5).u16(0).end();
         }},
        {"vertex_outside_palette", [](builder &b) {
             // No palette record precedes this vertex, and it sits inside a pushed level where
             // nodes are expected.
             db(b).push();
             b.begin(68).u16(0).u16(0).f64(1).f64(2).f64(3).u32(0).u32(0).end();
             b.pop();
         }},
        {"face_vertex_list", [](builder &b) { geometry(vertex_palette(db(b))); }},
        {"face_vertex_colours", [](builder &b) { geometry(vertex_palette(db(b)), 0, 3); }},
        {"face_hidden", [](builder &b) { geometry(vertex_palette(db(b)), 0x04000000); }},
        {"face_short", [](builder &b) {
             vertex_palette(db(b)).push();
             // 44 bytes with the header, so the record ends exactly where the flags of a full face
             // would begin. The texture and material indices inside it read as 0, not -1.
             b.begin(5).zeros(40).end();
             b.push();
             vertex_list(b, {8, 48, 104});
             b.pop().pop();
         }},
        {"face_bad_offsets", [](builder &b) {
             vertex_palette(db(b)).push();
             face(b);
             b.push();
             // 0 and 4 fall in the palette's own header, 9 is one byte into the first vertex, and
             // 232 and 240 lie past the vertices. The last two are far out of range, and adding to
             // 0xFFFFFFFF in 32 bits wraps to a small number.
             vertex_list(b, {0, 4, 9, 232, 240, 0x7FFFFFFF, 0xFFFFFFFF});
             b.pop().pop();
         }},
        {"morph_vertex_list", [](builder &b) {
             vertex_palette(db(b)).push();
             face(b);
             // Morph offsets come in pairs, one per end of the morph, so six make three vertices.
             // The third pair lies past the vertices of the palette.
             b.push().begin(89).u32(8).u32(48).u32(104).u32(168).u32(216).u32(232).end().pop().pop();
         }},
        {"vertex_list_odd_length", [](builder &b) {
             vertex_palette(db(b)).push();
             face(b);
             // Two whole offsets and half of a third: 10 bytes of payload, which do not divide by
             // four.
             b.push().begin(72).u32(8).u32(48).u16(104).end().pop().pop();
         }},
        {"subfaces", [](builder &b) {
             vertex_palette(db(b)).push();
             face(b);
             b.push();
             vertex_list(b, {8, 48, 104});
             // The level of the parent's vertex list is closed before the subface level opens, so
             // the second face hangs on the first face and not on its list.
             b.pop().push_subface();
             face(b, 0, 1);
             b.push();
             vertex_list(b, {8, 104, 168});
             b.pop().pop_subface().pop();
         }},
        {"group_matrix", [](builder &b) {
             vertex_palette(db(b)).push();
             group(b);
             // The matrix follows the group before any push, which makes it a property of the
             // group rather than a child; geometry() then opens the child level itself.
             matrix(b);
             geometry(b);
             b.pop();
         }},
        {"group_animation", [](builder &b) {
             vertex_palette(db(b)).push();
             group(b, 0x40000000);
             b.push();
             face(b);
             b.push();
             vertex_list(b, {8, 48, 104});
             b.pop();
             // A second child without a vertex list, so the group holds one face with corners and
             // one with none.
             face(b);
             b.pop().pop();
         }},
        {"palettes", [](builder &b) {
             color_palette(db(b));
             material(b, 0);
             material(b, 1);
             texture(b, 0, "checker.rgb");
             texture(b, 1, "");
             material_palette(b);
             vertex_palette(b);
             b.push();
             face(b, 0, 0, 0, 1);
             b.push();
             vertex_list(b, {8, 48, 104});
             b.pop().pop();
         }},
        {"color_palette_short", [](builder &b) { db(b).record_of_length(32, 140); }},
        {"old_revision_colours", [](builder &b) { geometry(vertex_palette(color_palette(b.header(1400))), 0); }},
        {"instances", [](builder &b) {
             vertex_palette(db(b)).push();
             b.begin(62).i16(0).u16(7).end();
             b.push();
             face(b);
             b.push();
             vertex_list(b, {8, 48, 104});
             b.pop().pop();
             b.begin(61).i16(0).u16(7).end();
             // Definition 7 exists, so the reference above resolves; nothing defines 8.
             b.begin(61).i16(0).u16(8).end();
             b.pop();
         }},
        {"instance_doubling", [](builder &b) {
             // Definition k references definition k + 1 twice: 2^19 faces from one reference.
             const int n = 20;
             db(b).push().begin(62).i16(0).u16(n).end().push();
             face(b);
             b.pop();
             // Definitions are written from the innermost outwards, so each precedes the
             // references to it. Definition 20 holds 1 face, 19 expands to 2, 18 to 4, and
             // definition k to 2^(20 - k).
             for (int k = n - 1; k >= 1; k--) {
                 b.begin(62).i16(0).u16((uint16_t)k).end().push();
                 b.begin(61).i16(0).u16((uint16_t)(k + 1)).end().begin(61).i16(0).u16((uint16_t)(k + 1)).end();
                 b.pop();
             }
             b.begin(61).i16(0).u16(1).end().pop();
         }},
        {"nan_vertices", [](builder &b) {
             const double nan = __builtin_nan("");
             db(b).begin(67).i32(8 + 40).end_as(8);
             b.begin(68).u16(0).u16(0x2000).f64(nan).f64(nan).f64(nan).u32(0).u32(0).end();
             b.push();
             face(b);
             b.push();
             // All 200 corners name the same vertex. A NaN is unequal even to itself, so comparing
             // coordinates cannot find these corners to be the same point.
             vertex_list(b, std::vector<uint32_t>(200, 8));
             b.pop().pop();
         }},
        {"instance_short", [](builder &b) { db(b).push().begin(62).u16(1).end().begin(61).end().pop(); }},
        {"lod_external_reference", [](builder &b) {
             db(b).push();
             b.begin(73).text("lod", 8).i32(0).f64(100).f64(0).i16(0).i16(0).i32(0).f64(0).f64(0).f64(0).f64(0)
                 .zeros(8).end();
             b.push();
             // No seed is written under this name, so following the reference from the model
             // directory finds no such seed.
             b.begin(63).text("other.flt", 200).i32(0).i32(0).i32(0).end();
             b.pop().pop();
         }},
        {"ancillary_records", [](builder &b) {
             // The eight letters fill the second record with no terminating zero, so a reader has
             // to stop at the record's length.
             db(b).record(31, {'h', 'i', 0, 0}).record(33, {'l', 'o', 'n', 'g', 'n', 'a', 'm', 'e'}).push();
             group(b);
             b.record(33, {'g', 0, 0, 0}).record(74, std::vector<uint8_t>(44)).pop();
         }},
        {"unknown_opcodes", [](builder &b) {
             // The first record is 7 bytes long with its header, not a multiple of four, and two
             // of the others have no payload at all.
             db(b).push().record(150, {1, 2, 3}).record(15).record(0xFFFF, {9}).record(99, {}).pop();
         }},
        {"continuation", [](builder &b) { db(b).push().record(23, {0, 0, 0, 0}).pop(); }},
        {"all_push_kinds", [](builder &b) {
             // Three different kinds of level, closed innermost first: 19 with 20, 122 with 123,
             // 21 with 22.
             db(b).push().record(21).record(122).record(19).record(20).record(123).record(22).pop();
         }},
        {"swapped_pop", [](builder &b) { db(b).push().raw({0x0B, 0x00, 0x04, 0x00}); }},
        {"trailing_zeros", [](builder &b) { db(b).push().pop().zeros(16); }},
        {"trailing_garbage", [](builder &b) { db(b).push().pop().raw({0xA0, 0x00, 1, 2, 0x32, 0x30}); }},
        {"suspect_inside", [](builder &b) { db(b).push().raw({0, 0, 0, 4}).raw({0xA0, 0x00, 0, 4}).pop(); }},
        {"unclosed_levels", [](builder &b) {
             // Three levels are opened and none is closed before the data ends.
             db(b).push();
             group(b);
             b.push();
             group(b);
             b.push().record(33, {'x', 0, 0, 0});
         }},
        {"ancillary_first", [](builder &b) { b.record(33, {'x', 0, 0, 0}); }},
        {"push_first", [](builder &b) { b.push(); }},
        {"zero_length_record", [](builder &b) { db(b).push().raw({0, 150, 0, 0}).raw({0, 2, 0, 1}).pop(); }},
        {"record_past_end", [](builder &b) { db(b).push().begin(150).zeros(8).end_as(200); }},
        {"two_headers", [](builder &b) { db(b); db(b); }},
        {"deep_nesting", [](builder &b) {
             db(b);
             for (int i = 0; i < 150; i++) {
                 // Pushing before each group makes it a child of the previous one, 150 levels
                 // down; the loop below closes them all.
                 b.push();
                 group(b);
             }
             for (int i = 0; i < 150; i++) b.pop();
         }},
        {"extra_pops", [](builder &b) { db(b).push().pop().pop().pop(); }},
    };
    // clang-format on
    return seeds;
}

void write(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    // The order matters: the file is closed only after a complete write, and the result of closing
    // counts too, because buffered bytes may fail to reach the disk only then. An empty vector
    // passes, as 0 bytes written equals its size.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// Taking int lets the tables below mix decimal and hex without casts; each value keeps only its
// low 8 bits.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> v;
    for (int x : values) v.push_back((uint8_t)x);
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <directory>\n", argv[0]);
        return 1;
    }
    std::string dir = argv[1];
    // The empty suffix comes first because the subdirectories need their parent. Results are
    // ignored so that existing directories are fine; a directory that could not be made shows up
    // when write() fails to open a file in it.
    for (const char *sub : {"", "/model", "/bfile", "/pointset"}) mkdir((dir + sub).c_str(), 0755);

    for (auto &[name, make] : model_seeds()) {
        // A new builder for each seed, so no bytes or open levels carry over from the one before.
        builder b;
        make(b);
        write(dir + "/model/" + name + ".flt", b.bytes);
    }

    // bfile: the first byte picks reading (even) or writing (odd); then the size class, the
    // size, the content seed and the operations (see fuzz_bfile_check.h).
    // clang-format off
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> bfile_seeds = {
        {"read_small", bytes_of({0, 0, 20, 0, 0, 0, 1, 0, 1, 3, 8, 9, 0, 4, 10, 1, 2, 3, 4, 3, 11, 30, 12})},
        {"read_block_edge", bytes_of({0, 1, 1, 8, 0, 0, 0, 7, 7, 0x0F, 0xFF, 8, 1, 9, 0, 2, 8, 1, 11, 20,
                                      7, 0x10, 0x00, 9, 0, 8, 1})},
        {"read_unread_straddle", bytes_of({0, 1, 1, 8, 0, 0, 0, 9, 7, 0x10, 0x02, 10, 0xDE, 0xAD, 0xBE, 0xEF,
                                           3, 9, 0, 0x10, 7, 0x10, 0x00, 3, 11, 12})},
        {"read_past_end", bytes_of({0, 0, 3, 0, 0, 0, 5, 1, 1, 8, 6, 11, 5, 9, 255, 255, 255, 255, 9, 0, 1})},
        {"write_mixed", bytes_of({1, 0, 0, 0, 1, 0, 1, 2, 3, 4, 3, 5, 6, 7, 8, 7, 0, 0, 0x20, 0x00, 8, 0, 0, 0, 0,
                                  6, 1, 2, 3, 4, 7, 0, 0, 0x0F, 0xFF})},
    };
    // clang-format on
    for (auto &[name, bytes] : bfile_seeds) write(dir + "/bfile/" + name, bytes);

    // Point set: dimensions, generator seed, then points (see fuzz_pointset_check.h).
    // clang-format off
    const std::vector<std::pair<const char *, std::vector<uint8_t>>> pointset_seeds = {
        {"zeros_and_nans", bytes_of({0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 9, 9, 9, 0, 9, 9, 9, 0, 11, 12, 13})},
        {"flat_run", bytes_of({0, 0, 0, 0, 1, 0xE0, 120, 0, 4, 2})},
        {"cloud", bytes_of({1, 0, 0, 0, 7, 0xE1, 200, 0, 0, 0, 0xE1, 200, 1, 0, 0})},
        {"repeats", bytes_of({0, 0, 0, 0, 1, 0, 0x60, 0x61, 0x62, 0, 0xA0, 0, 0, 0xA0, 0, 0, 0xA0, 0, 0})},
    };
    // clang-format on
    for (auto &[name, bytes] : pointset_seeds) write(dir + "/pointset/" + name, bytes);
    // Reached only when every seed was written, since write() ends the program at the first
    // failure.
    return 0;
}
