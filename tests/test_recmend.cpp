// Salvage of damaged files: the library's salvage and writer on every cut of a small
// database, on damage inside its hierarchy and its vertex palette, the real files cut and
// damaged at many offsets, and recmend as a user runs it (exact standard output, standard
// error, exit status and output bytes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "../fuzz/fuzz_mend_check.h"
#include "vertex_records.h"

using fixture::run;
using namespace vtest;

namespace {

// Builds small databases, cuts or damages them at known places and checks what salvage makes of
// them, first through the library and then through the recmend program. One record list, sample(),
// serves both halves: concat turns it into input bytes, and expected_salvage walks the same list
// to work out the right output without asking the library. The kinds steer that walk: a push opens
// a level that must be closed, a pop closes one, and a palette followed by its vertices can be
// kept in part. Damage that a plain cut cannot produce comes from hand-built tables. For the real
// files, which have no such list, an ordinary load notes where each record ends.
enum kind { PLAIN, PUSH, POP, PALETTE, VERTEX };

// One record of a sample with the role it plays in the expected result. The kind defaults to
// PLAIN, so an entry written as just {bytes} is a record that opens and closes nothing.
struct rec {
    bytes data;
    kind k = PLAIN;
};

// The body excludes the four bytes of opcode and length: record(10) is a bare 4-byte push, and
// record(33, ...) with four characters takes 8 bytes.
bytes record(uint16_t opcode, const bytes &body = {}) { return fixture::record_bytes(opcode, body); }
// The length covers the whole record with its 4-byte header, so of_length(2, 44) adds exactly 44
// bytes to a file.
bytes of_length(uint16_t opcode, uint16_t length) { return fixture::record_bytes_of_length(opcode, length); }

// Takes its argument by value, so the caller's bytes stay whole. n must not exceed the size: the
// subtraction is unsigned and would wrap to a huge length.
bytes minus(bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

// Opcodes are stored high byte first: a record starting with 0, 19 gives 19. The record needs at
// least two bytes.
uint16_t opcode_of(const bytes &r) { return (uint16_t)(r[0] << 8 | r[1]); }

// Header{Long ID, Vertex Palette{68, 69, 70}, Push, Group{Push, Face{Push, Vertex List,
// Pop, Push Subface, Face{Push, Vertex List, Pop}, Pop Subface}, Pop, Push Extension,
// Extension, Pop Extension, Push Attribute, Long ID, Pop Attribute}, Pop}: every kind of
// push record, nested, with the palette's vertex records in between.
std::vector<rec> sample() {
    fixture::builder h;
    h.header();
    std::vector<bytes> vertices = {vertex_record(68, 40), vertex_record(69, 52, 2), vertex_record(70, 64, 3)};
    // The full palette is built first so that its size field covers the vertices: 8 + 40 + 52 + 64
    // = 164. Cutting it back to 8 bytes keeps that size while the vertices become list entries of
    // their own, which lets expected_salvage keep some and drop others.
    bytes pal = palette(vertices);
    pal.resize(8);
    // The three numbers are the vertices' offsets from the start of the palette record: 8 for the
    // first, 8 + 40 = 48 for the second, 48 + 52 = 100 for the third.
    bytes list = record(72, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 100});
    std::vector<rec> r = {
        {h.bytes},
        {record(33, {'h', 'd', 'r', 0})},
        {pal, PALETTE},
    };
    // The vertices must directly follow the palette entry, since expected_salvage takes the VERTEX
    // entries behind a cut palette as its contents.
    for (auto &v : vertices) r.push_back({v, VERTEX});
    // These 21 records follow the first 496 bytes and bring the sample to 27 records and 820
    // bytes, numbers that the report test expects literally. A change here also moves the offsets
    // written out in the tests below.
    std::vector<rec> rest = {
        {record(10), PUSH},
        {of_length(2, 44)},
        {record(10), PUSH},
        {of_length(5, 80)},
        {record(10), PUSH},
        {list},
        {record(11), POP},
        {record(19), PUSH},
        {of_length(5, 80)},
        {record(10), PUSH},
        {list},
        {record(11), POP},
        {record(20), POP},
        {record(11), POP},
        {record(21), PUSH},
        {of_length(100, 24)},
        {record(22), POP},
        {record(122), PUSH},
        {record(33, {'a', 0, 0, 0})},
        {record(123), POP},
        {record(11), POP},
    };
    r.insert(r.end(), rest.begin(), rest.end());
    return r;
}

bytes concat(const std::vector<rec> &records) {
    bytes all;
    for (auto &r : records) all.insert(all.end(), r.data.begin(), r.data.end());
    return all;
}

// Keyed by push opcode. Each PUSH entry of the sample needs its pair here, because the lookup uses
// at(), which throws for an opcode that is not listed.
const std::map<uint16_t, uint16_t> POP_FOR = {{10, 11}, {19, 20}, {21, 22}, {122, 123}};

// What salvaging the sample cut after `cut` bytes must give: every record that lies wholly
// before the cut (a palette cut inside keeps its whole vertex records and states their
// size), then the matching pop records innermost first. Empty when the header is cut.
bytes expected_salvage(const std::vector<rec> &records, size_t cut) {
    bytes input = concat(records);
    // `at` is the end of what is kept so far. It moves only over whole records, apart from the
    // 8-byte start of a cut palette, whose vertices are then added one at a time.
    size_t at = 0, palette_at = 0;
    std::vector<uint16_t> open;
    bool in_cut_palette = false;
    for (auto &r : records) {
        // Inside a cut palette each vertex is judged alone. With the cut at 442, the vertices
        // ending at 380 and 432 stay and the one ending at 496 ends the walk.
        if (r.k == VERTEX && in_cut_palette) {
            if (at + r.data.size() > cut) break;
            at += r.data.size();
            continue;
        }
        if (in_cut_palette) break;
        if (r.k == PALETTE) {
            palette_at = at;
            // The stated size, high byte first, spans the palette record and its vertices, unlike
            // the record's own length of 8. It is what decides whether the cut falls inside the
            // palette.
            int32_t size = (int32_t)(r.data[4] << 24 | r.data[5] << 16 | r.data[6] << 8 | r.data[7]);
            // Both ends matter. If the 8-byte palette record is itself incomplete, the general
            // test below drops it like any other record; if the stated size fits before the cut,
            // the palette and its vertices pass as ordinary whole records.
            if (at + 8 <= cut && at + (size_t)size > cut) {
                in_cut_palette = true;
                at += 8;
                continue;
            }
        }
        if (at + r.data.size() > cut) break;
        at += r.data.size();
        // Only kept records reach this point, so `open` holds exactly the levels that the output
        // still has to close. The pop_back below relies on the sample being balanced.
        if (r.k == PUSH) open.push_back(opcode_of(r.data));
        if (r.k == POP) open.pop_back();
    }
    // Nothing was kept, which happens for cuts below 324, inside the header. Callers read the
    // empty result as a salvage that must give 0.
    if (at == 0) return {};
    bytes out(input.begin(), input.begin() + (long)at);
    if (in_cut_palette) {
        // The stated size is rewritten to what was kept, or the palette would still claim bytes
        // that are gone. For the cut at 442 that is 432 - 332 = 100 in place of 164.
        uint32_t size = (uint32_t)(at - palette_at);
        for (int i = 0; i < 4; i++) out[palette_at + 4 + i] = (uint8_t)(size >> (24 - 8 * i));
    }
    // Counts down so that the innermost level closes first; testing before the decrement keeps the
    // unsigned index from running below 0. A cut at 736 leaves 10, 10, 19 open and appends the
    // pops 20, 11, 11.
    for (size_t i = open.size(); i-- > 0;) {
        uint16_t pop = POP_FOR.at(open[i]);
        out.insert(out.end(), {(uint8_t)(pop >> 8), (uint8_t)pop, 0, 4});
    }
    return out;
}

class Salvage : public library_test {};

// The salvage of `input` in memory (as recmend makes it), its output in *out.
int salvage_of(const bytes &input, int first_damage, modeldb::model_salvage *s, bytes *out) {
    fuzzcheck::memory_file in("salvage-in"), o("salvage-out");
    in.write(input);
    return fuzzcheck::salvage_file(in.path(), o, s, out, first_damage);
}

TEST_F(Salvage, EveryCutOfTheSampleKeepsItsWholeRecordsAndClosesItsLevels) {
    fuzzcheck::quiet_stderr quiet;
    std::vector<rec> records = sample();
    bytes input = concat(records);
    fuzzcheck::memory_file in("cut"), out("salvaged");
    for (size_t cut = 0; cut <= input.size(); cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        bytes part(input.begin(), input.begin() + (long)cut);
        in.write(part);
        bytes want = expected_salvage(records, cut);
        // Nothing sound lies behind a cut: salvaging past the damage keeps what stopping at
        // it keeps.
        for (int first_damage : {0, 1}) {
            modeldb::model_salvage s;
            bytes got;
            int kept = fuzzcheck::salvage_file(in.path(), out, &s, &got, first_damage);
            modeldb::model_salvage_free(&s);
            ASSERT_EQ(kept, want.empty() ? 0 : 1);
            ASSERT_EQ(got, want);
        }
        ASSERT_EQ(fuzzcheck::check_mend(part.data(), part.size()), "");
    }
}

// The result names where and why the loss starts, for each way a record cannot be kept
// (stopping there, as earlier releases did).
TEST_F(Salvage, TheResultSaysWhereAndWhyTheLossStarts) {
    fixture::builder h;
    h.header();
    bytes header = h.bytes;
    uint64_t H = header.size();
    struct loss_case {
        const char *name;
        bytes input;
        int stop;
        uint64_t kept;
        uint16_t opcode, length;
        size_t open;
    } cases[] = {
        {"sound", cat({header, record(10), of_length(2, 44), record(11)}), modeldb::SALVAGE_END, H + 52, 0, 0, 0},
        {"ends inside a level", cat({header, record(10), of_length(2, 44)}), modeldb::SALVAGE_END, H + 48, 0, 0, 1},
        {"header cut", cat({header, record(10), {0, 2}}), modeldb::SALVAGE_SHORT_HEADER, H + 4, 0, 0, 1},
        {"length below 4", cat({header, record(10), {0, 2, 0, 3}, record(11)}), modeldb::SALVAGE_SHORT_LENGTH, H + 4, 2,
         3, 1},
        {"cut record", minus(cat({header, record(19), of_length(2, 44)}), 1), modeldb::SALVAGE_CUT, H + 4, 2, 44, 1},
        {"refused", cat({header, record(10), of_length(5, 8), record(11)}), modeldb::SALVAGE_REFUSED, H + 4, 5, 8, 1},
        {"second root", cat({header, record(10), record(11), of_length(2, 44)}), modeldb::SALVAGE_SECOND_ROOT, H + 8, 2,
         44, 0},
        {"trailing zeros", cat({header, record(10), record(11), bytes(12, 0)}), modeldb::SALVAGE_TRAILING, H + 8, 0, 0,
         0},
        // Records that load, but with a notice or a walk's refusal.
        {"zeros inside a level", cat({header, record(10), of_length(0, 8), record(11)}), modeldb::SALVAGE_BOGUS, H + 4,
         0, 8, 1},
        {"continuation", cat({header, record(10), of_length(23, 8), record(11)}), modeldb::SALVAGE_BOGUS, H + 4, 23, 8,
         1},
        {"second header in a level", cat({header, record(10), header, record(11)}), modeldb::SALVAGE_REGISTERED, H + 4,
         1, 324, 1},
        {"second colour palette", cat({header, of_length(32, 132), of_length(32, 132)}), modeldb::SALVAGE_REGISTERED,
         H + 132, 32, 132, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        modeldb::model_salvage s;
        bytes out;
        EXPECT_EQ(salvage_of(c.input, 1, &s, &out), 1);
        EXPECT_EQ(s.stop, c.stop);
        EXPECT_EQ(s.kept, c.kept);
        EXPECT_EQ(s.opcode, c.opcode);
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.closed, c.open);
        EXPECT_EQ(s.size, c.input.size());
        ASSERT_EQ(s.stretch_count, c.stop == modeldb::SALVAGE_END ? 0u : 1u);
        if (s.stretch_count) {
            EXPECT_EQ(s.stretches[0].end, c.input.size());
        }
        // The kept bytes, then one pop record per open level.
        ASSERT_EQ(out.size(), c.kept + 4 * c.open);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + (long)c.kept, c.input.begin()));
        modeldb::model_salvage_free(&s);
        EXPECT_EQ(fuzzcheck::check_mend(c.input.data(), c.input.size()), "");
    }
    // No failure report of the ordinary load, which would call the salvage a failure.
    for (auto &msg : messages) EXPECT_EQ(msg.text.find("could not load model database"), std::string::npos);
}

// A file that shrinks while it is read is no cut file: what it held is unknown, and the
// salvage fails as the ordinary load does, whatever record the shrinking meets.
TEST_F(Salvage, AnInputThatShrinksWhileReadSalvagesNothing) {
    fuzzcheck::quiet_stderr quiet;
    fixture::builder b;
    b.header().push();
    for (int i = 0; i < 300; i++) b.record_of_length(2, 44);
    b.pop();
    for (size_t cut : {(size_t)200, (size_t)4096, (size_t)9000, b.size() - 4}) {
        SCOPED_TRACE(cut);
        std::string file = b.file("shrinking.flt");
        modeldb::bfile *in = modeldb::bfile_open(file.c_str());
        ASSERT_EQ(truncate(file.c_str(), (off_t)cut), 0);
        modeldb::model_salvage s;
        EXPECT_EQ(modeldb::model_salvage_read(in, 0, &s), 0);
        EXPECT_EQ(s.stop, modeldb::SALVAGE_READ_ERROR);
        EXPECT_LE(s.kept, cut);
        EXPECT_EQ(s.output_size, 0u);
        modeldb::bfile_close(in);
        modeldb::model_salvage_free(&s);
    }
}

TEST_F(Salvage, CountsTheRecordsItKeepsWithThePalettesVertices) {
    fuzzcheck::quiet_stderr quiet;
    std::vector<rec> records = sample();
    bytes input = concat(records);
    fuzzcheck::memory_file in("count"), out("count-out");
    struct count_case {
        size_t cut;
        // The sample lists each vertex as an entry of its own, so records.size(), 27, already
        // counts the vertices along with the palette record.
        uint64_t records;
    } cases[] = {
        {input.size(), records.size()},
        // Inside the third vertex record: header, Long ID, the palette and two vertices.
        {324 + 8 + 8 + 40 + 52 + 10, 5},
        // Inside the palette record itself: header and Long ID.
        {324 + 8 + 5, 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cut);
        in.write(bytes(input.begin(), input.begin() + (long)c.cut));
        modeldb::model_salvage s;
        bytes got;
        ASSERT_EQ(fuzzcheck::salvage_file(in.path(), out, &s, &got), 1);
        EXPECT_EQ(s.kept_records, c.records);
        modeldb::model_salvage_free(&s);
    }
}

// A palette cut inside (its size runs past the end of the file) whose records are not all
// sound keeps only the whole vertex records before the first one that is not, with the size
// written to match; stopping at the first damage, nothing behind it is looked at.
TEST_F(Salvage, APaletteCutInsideStopsAtItsFirstDamagedRecord) {
    fuzzcheck::quiet_stderr quiet;
    fixture::builder h;
    h.header();
    bytes v1 = vertex_record(68, 40), v2 = vertex_record(69, 52, 2);
    struct palette_case {
        const char *name;
        bytes records;  // what follows the palette record, whose size claims 400
        int stop;
        uint32_t kept_records;
    } cases[] = {
        {"cut by the end of the file", cat({v1, v2, bytes(v2.begin(), v2.begin() + 20)}), modeldb::SALVAGE_PALETTE_END,
         2},
        {"length below 4", cat({v1, {0, 68, 0, 2}, v2, v2}), modeldb::SALVAGE_PALETTE_LENGTH, 1},
        {"too short for its kind", cat({v1, vertex_record(68, 28), v2}), modeldb::SALVAGE_PALETTE_SHORT, 1},
        {"no vertex record", cat({v1, record(10), v2}), modeldb::SALVAGE_PALETTE_NOT_VERTEX, 1},
        {"runs past the palette size", cat({v1, of_length(68, 500)}), modeldb::SALVAGE_PALETTE_PAST_SIZE, 1},
        {"header cut", cat({v1, {0, 68}}), modeldb::SALVAGE_PALETTE_END, 1},
    };
    fuzzcheck::memory_file in("palette"), out("palette-out");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes input = cat({h.bytes, record(10), of_length(2, 44), {0, 67, 0, 8, 0, 0, 1, 0x90}, c.records});
        in.write(input);
        modeldb::model_salvage s;
        bytes got;
        ASSERT_EQ(fuzzcheck::salvage_file(in.path(), out, &s, &got, 1), 1);
        EXPECT_EQ(s.stop, modeldb::SALVAGE_REFUSED);
        EXPECT_EQ(s.palette_stop, c.stop);
        EXPECT_EQ(s.palette_stated, 400);
        EXPECT_EQ(s.palette_records, c.kept_records);
        uint32_t size = 8 + (c.kept_records >= 1 ? 40 : 0) + (c.kept_records >= 2 ? 52 : 0);
        EXPECT_EQ((uint32_t)s.palette_size, size);
        bytes want(input.begin(), input.begin() + (long)(324 + 48 + size));
        want[324 + 48 + 6] = (uint8_t)(size >> 8);
        want[324 + 48 + 7] = (uint8_t)size;
        want.insert(want.end(), {0, 11, 0, 4});
        EXPECT_EQ(got, want);
        modeldb::model_salvage_free(&s);
        EXPECT_EQ(fuzzcheck::check_mend(input.data(), input.size()), "");
    }
}

// Offsets of the sample's records behind the palette (header 324, Long ID 8, palette 164).
enum : size_t {
    AT_GROUP_PUSH = 544,      // the Push Level below the Group
    AT_FACE = 548,            // the first Face
    AT_VERTEX_LIST = 632,     // its Vertex List (16 bytes)
    AT_SUBFACE_CLOSE = 760,   // Pop Subface, then the Pop Level of the first Face's level
    AT_PUSH_EXTENSION = 768,  // behind them
};

bytes with_zeros(bytes b, size_t at, size_t count) {
    std::fill(b.begin() + (long)at, b.begin() + (long)(at + count), 0);
    return b;
}
bytes without(bytes b, size_t at, size_t count) {
    b.erase(b.begin() + (long)at, b.begin() + (long)(at + count));
    return b;
}

// Behind damage inside the hierarchy the records are picked up again where a run of sound
// records begins, and placed by what their pushes and pops say: the levels stay open when
// the same hierarchy goes on, levels that the damage closed are closed before them, and a
// level that the damage opened is opened again. Each mended file is then the undamaged one
// (with the damaged record left out where it held nothing of the hierarchy).
TEST_F(Salvage, PicksTheRecordsUpAgainBehindDamageAndPlacesThemInTheirLevels) {
    fuzzcheck::quiet_stderr quiet;
    bytes input = concat(sample());
    fixture::builder h;
    h.header();
    struct resync_case {
        const char *name;
        bytes damaged;
        bytes mended;
        int stop;
        uint64_t start, end;
        int closed, opened;
    } cases[] = {
        {"a vertex list zeroed: the same levels go on", with_zeros(input, AT_VERTEX_LIST, 16),
         without(input, AT_VERTEX_LIST, 16), modeldb::SALVAGE_BOGUS, AT_VERTEX_LIST, AT_VERTEX_LIST + 16, 0, 0},
        {"two pop records zeroed: closed before the records behind", with_zeros(input, AT_SUBFACE_CLOSE, 8), input,
         modeldb::SALVAGE_BOGUS, AT_SUBFACE_CLOSE, AT_PUSH_EXTENSION, 2, 0},
        {"a push record zeroed: opened again", with_zeros(input, AT_GROUP_PUSH, 4), input, modeldb::SALVAGE_BOGUS,
         AT_GROUP_PUSH, AT_FACE, 0, 1},
        {"a record header in the damage that would swallow sound records",
         [&] {
             // A Bounding Volume Center header whose length reaches over the next three records.
             bytes b = with_zeros(input, AT_VERTEX_LIST, 16);
             b[AT_VERTEX_LIST + 9] = 108, b[AT_VERTEX_LIST + 11] = 96;
             return b;
         }(),
         without(input, AT_VERTEX_LIST, 16), modeldb::SALVAGE_BOGUS, AT_VERTEX_LIST, AT_VERTEX_LIST + 16, 0, 0},
        {"random bytes over a face", with_zeros(input, AT_FACE + 2, 60), without(input, AT_FACE, 80),
         modeldb::SALVAGE_SHORT_LENGTH, AT_FACE, AT_FACE + 80, 0, 0},
        {"a zero opcode with a length inside a level",
         cat({h.bytes, record(10), of_length(0, 8), of_length(2, 44), record(11)}),
         cat({h.bytes, record(10), of_length(2, 44), record(11)}), modeldb::SALVAGE_BOGUS, 328, 336, 0, 0},
        {"a second header inside a level", cat({h.bytes, record(10), h.bytes, of_length(2, 44), record(11)}),
         cat({h.bytes, record(10), of_length(2, 44), record(11)}), modeldb::SALVAGE_REGISTERED, 328, 652, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        modeldb::model_salvage s;
        bytes got;
        ASSERT_EQ(salvage_of(c.damaged, 0, &s, &got), 1);
        EXPECT_EQ(got, c.mended);
        ASSERT_EQ(s.stretch_count, 1u);
        EXPECT_EQ(s.stretches[0].stop, c.stop);
        EXPECT_EQ(s.stretches[0].start, c.start);
        EXPECT_EQ(s.stretches[0].end, c.end);
        EXPECT_EQ(s.stretches[0].closed, c.closed);
        EXPECT_EQ(s.stretches[0].opened, c.opened);
        modeldb::model_salvage_free(&s);
        EXPECT_EQ(fuzzcheck::check_mend(c.damaged.data(), c.damaged.size()), "");
    }
}

// Bytes that only look like the header of a record of an unknown type, whose length runs
// over the records behind it: the records read out of step behind it soon meet bytes that
// are no record, while a run of sound records starts inside it and goes on past them. That
// record is the damage, and the records it ran over are kept.
TEST_F(Salvage, ARecordWhoseLengthRunsOverSoundRecordsIsTheDamage) {
    fuzzcheck::quiet_stderr quiet;
    fixture::builder h;
    h.header();
    bytes list = record(72, {0, 0, 0, 8, 0, 0, 0, 48, 0, 0, 0, 100});
    std::vector<bytes> parts = {h.bytes, record(10)};
    for (int i = 0; i < 30; i++) parts.insert(parts.end(), {of_length(5, 80), record(10), list, record(11)});
    parts.push_back(record(11));
    bytes input = cat(parts);
    // The third face's vertex list becomes a header of opcode 0x1234 whose length ends 2
    // bytes into the next face, where opcode 80 with length 0 stands.
    size_t at = 324 + 4 + 2 * 104 + 84;
    bytes damaged = with_zeros(input, at, 16);
    damaged[at] = 0x12, damaged[at + 1] = 0x34, damaged[at + 3] = 16 + 4 + 2;
    modeldb::model_salvage s;
    bytes got;
    ASSERT_EQ(salvage_of(damaged, 0, &s, &got), 1);
    EXPECT_EQ(got, without(input, at, 16));
    ASSERT_EQ(s.stretch_count, 1u);
    EXPECT_EQ(s.stretches[0].stop, modeldb::SALVAGE_SWALLOWS);
    EXPECT_EQ(s.stretches[0].start, at);
    EXPECT_EQ(s.stretches[0].end, at + 16);
    EXPECT_EQ(s.kept_counts.faces, 30u);
    modeldb::model_salvage_free(&s);
    EXPECT_EQ(fuzzcheck::check_mend(damaged.data(), damaged.size()), "");
}

// A palette of six vertex records and a face that uses all of them.
bytes palette_file(const std::vector<bytes> &vertices) {
    fixture::builder h;
    h.header();
    fixture::builder list;
    uint32_t off = 8;
    for (auto &v : vertices) {
        list.u32(off);
        off += (uint32_t)v.size();
    }
    return cat({h.bytes, palette(vertices), record(10), of_length(5, 80), record(10), record(72, list.bytes),
                record(11), record(11)});
}

bytes neutral_vertex(uint16_t opcode, uint16_t length) {
    bytes r(length, 0);
    r[0] = (uint8_t)(opcode >> 8), r[1] = (uint8_t)opcode;
    r[2] = (uint8_t)(length >> 8), r[3] = (uint8_t)length;
    if (opcode != 8 && opcode != 9) r[6] = 0x20;  // no colour of its own
    return r;
}

// Damage inside a vertex palette whose size fits the file keeps the size and the palette
// offsets of every vertex behind the damage: the damaged records become neutral ones of
// their neighbours' kind and length, and the face behind the palette finds every other
// vertex where it was.
TEST_F(Salvage, ADamagedPaletteKeepsItsSizeAndTheOffsetsOfItsVertices) {
    fuzzcheck::quiet_stderr quiet;
    std::vector<bytes> vertices;
    for (int i = 0; i < 6; i++) vertices.push_back(vertex_record(70, 64, i + 1));
    bytes input = palette_file(vertices);
    const size_t P = 324;  // the palette's offset
    auto replaced = [&](std::vector<int> which) {
        std::vector<bytes> v = vertices;
        for (int i : which) v[(size_t)i] = neutral_vertex(70, 64);
        return palette_file(v);
    };
    struct palette_case {
        const char *name;
        bytes damaged, mended;
        uint32_t neutral;
        int palette_stop;
    } cases[] = {
        {"a vertex zeroed", with_zeros(input, P + 8 + 2 * 64, 64), replaced({2}), 1, modeldb::SALVAGE_PALETTE_LENGTH},
        {"zeros across two vertices", with_zeros(input, P + 8 + 64 + 32, 64),
         [&] {
             // The first keeps its header: a sound record whose last 32 bytes are zeros.
             std::vector<bytes> v = vertices;
             std::fill(v[1].begin() + 32, v[1].end(), 0);
             v[2] = neutral_vertex(70, 64);
             return palette_file(v);
         }(),
         1, modeldb::SALVAGE_PALETTE_LENGTH},
        {"a length that runs past the palette",
         [&] {
             bytes b = input;
             b[P + 8 + 64 + 2] = 0x40;  // 64 -> 16448
             return b;
         }(),
         replaced({1}), 1, modeldb::SALVAGE_PALETTE_PAST_SIZE},
        {"the last two vertices zeroed", with_zeros(input, P + 8 + 4 * 64, 128), replaced({4, 5}), 2,
         modeldb::SALVAGE_PALETTE_LENGTH},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        modeldb::model_salvage s;
        bytes got;
        ASSERT_EQ(salvage_of(c.damaged, 0, &s, &got), 1);
        EXPECT_EQ(got, c.mended);
        ASSERT_EQ(s.stretch_count, 1u);
        EXPECT_EQ(s.stretches[0].palette_stop, c.palette_stop);
        EXPECT_EQ(s.stretches[0].palette_at, P);
        EXPECT_EQ(s.stretches[0].neutral, c.neutral);
        EXPECT_EQ(s.neutral, c.neutral);
        EXPECT_EQ(s.kept_counts.faces, 1u);
        EXPECT_EQ(s.kept_counts.vertices, 6u - c.neutral);
        modeldb::model_salvage_free(&s);
        EXPECT_EQ(fuzzcheck::check_mend(c.damaged.data(), c.damaged.size()), "");
    }
}

// Each real file is its own salvage; cut at many offsets, each keeps at least every record
// that lay wholly before the cut and passes the salvage checks.
TEST_F(Salvage, RealFilesAreCopiedUnchangedAndTheirCutsMended) {
    fuzzcheck::quiet_stderr quiet;
    std::vector<std::string> files = fixture::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus";
    fuzzcheck::memory_file in("real"), out("real-out");
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        std::string text = fixture::read_file(path);
        bytes input(text.begin(), text.end());
        // Where the records of the whole file end, as the ordinary load sees them.
        std::vector<uint64_t> ends;
        {
            modeldb::model *m = modeldb::model_new();
            modeldb::bfile *f = modeldb::bfile_open(path.c_str());
            struct watch {
                modeldb::bfile *f;
                std::vector<uint64_t> *ends;
            } w{f, &ends};
            auto hook = [](modeldb::node *, uint64_t user) {
                watch *w = (watch *)user;
                w->ends->push_back(modeldb::bfile_get_position(w->f));
                return 1;
            };
            ASSERT_EQ(modeldb::model_load_with_hook(m, f, modeldb::model_load_hook{hook, (uint64_t)&w}), 1);
            modeldb::bfile_close(f);
            modeldb::model_free(m);
        }
        modeldb::model_salvage s;
        bytes got;
        in.write(input);
        ASSERT_EQ(fuzzcheck::salvage_file(in.path(), out, &s, &got), 1);
        EXPECT_EQ(s.stop, modeldb::SALVAGE_END);
        EXPECT_EQ(s.stretch_count, 0u);
        EXPECT_TRUE(got == input);
        modeldb::model_salvage_free(&s);

        for (int i = 1; i < 48; i++) {
            size_t cut = (size_t)((uint64_t)input.size() * (uint64_t)(i * i) / (48 * 48));
            SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
            bytes part(input.begin(), input.begin() + (long)cut);
            in.write(part);
            int kept = fuzzcheck::salvage_file(in.path(), out, &s, &got);
            uint64_t whole = 0;
            for (uint64_t e : ends)
                if (e <= cut) whole = std::max(whole, e);
            if (whole == 0) {
                EXPECT_EQ(kept, 0);
            } else {
                ASSERT_EQ(kept, 1);
                EXPECT_GE(s.kept_bytes, whole);
            }
            modeldb::model_salvage_free(&s);
            ASSERT_EQ(fuzzcheck::check_mend(part.data(), part.size()), "");
        }
    }
}

// ---- the program ----------------------------------------------------------------------

const char *USAGE = "Usage: recmend [--first-damage] <inputfile> <outputfile>\n";

// False whenever stat fails, whatever the reason, not only for a missing file.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Lets expected bytes be compared with what read_file returns. Building from a range keeps the
// zero bytes, which a C string would end at.
std::string str_of(const bytes &b) { return std::string(b.begin(), b.end()); }

// Writes the first `cut` bytes under the given name and returns the path. `cut` must not go beyond
// the input.
std::string cut_file(const bytes &input, size_t cut, const std::string &name) {
    fixture::builder b;
    b.bytes.assign(input.begin(), input.begin() + (long)cut);
    return b.file(name);
}

// With --first-damage, as earlier releases did: the records up to the first damage.
TEST(Recmend, ReportsWhatItKeptAndWhereTheLossStarts) {
    std::vector<rec> records = sample();
    bytes input = concat(records);
    size_t palette_end = 324 + 8 + 8 + 40 + 52 + 64;
    struct report_case {
        const char *name;
        size_t cut;
        std::string err;
        int status = 0;
    } cases[] = {
        {"sound", input.size(), "sound: 27 records, 820 bytes, copied unchanged\n"},
        {"inside a face", palette_end + 4 + 44 + 4 + 30,
         "ERROR (6): Face node reaches beyond the end of the file (80 bytes)\n"
         "kept 9 records, 548 bytes\n"
         "loss starts at offset 548: \"Face\" (opcode 5, length 80), cut by the end of the file (30 bytes left)\n"
         "dropped 30 bytes\n"
         "closed 2 levels\n"
         "no face kept: the faces that used the input's 3 vertices were lost with the damage\n",
         2},
        {"on a boundary inside a subface", palette_end + 4 + 44 + 4 + 80 + 4 + 16 + 4 + 4 + 80,
         "kept 15 records, 736 bytes\n"
         "nothing lost: the file ends at offset 736 on a record boundary\n"
         "dropped 0 bytes\n"
         "closed 3 levels\n"},
        {"inside the palette", 324 + 8 + 8 + 40 + 52 + 10,
         "ERROR (8): vertex palette size 164 runs past the end of the file.\n"
         "kept 5 records, 432 bytes\n"
         "loss starts at offset 432: \"Vertex with Color, Normal, and UV\" (opcode 70, length 64) in the vertex "
         "palette at offset 332, cut by the end of the file (10 bytes left)\n"
         "vertex palette at offset 332 kept with its first 2 vertex records: size 100 written for 164\n"
         "dropped 10 bytes\n"
         "closed 0 levels\n"
         "no face kept: the faces that used the input's 2 vertices were lost with the damage\n",
         2},
        {"one byte into a header", palette_end + 1,
         "kept 6 records, 496 bytes\n"
         "loss starts at offset 496: 1 byte, too few for a record header\n"
         "dropped 1 byte\n"
         "closed 0 levels\n"
         "no face kept: the faces that used the input's 3 vertices were lost with the damage\n",
         2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = cut_file(input, c.cut, "in.flt");
        std::string out = fixture::temp_path(std::string("mended-") + std::to_string(c.cut) + ".flt");
        fixture::result r = run("recmend", {"--first-damage", in, out});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(fixture::read_file(out), str_of(expected_salvage(records, c.cut)));
    }
}

TEST(Recmend, ReportsDamageOtherThanACutAtTheFirstDamage) {
    fixture::builder h;
    h.header();
    bytes header = h.bytes;
    struct damage_case {
        const char *name;
        bytes input;
        std::string err;
        bytes output;
    } cases[] = {
        {"trailing zeros", cat({header, record(10), record(11), bytes(6, 0)}),
         "ERROR (1): bogus node opcode 0x0000 at level 0, location 332/338\n"
         "kept 3 records, 332 bytes\n"
         "loss starts at offset 332: bogus opcode 0x0000 at the outermost level, trailing data left out\n"
         "dropped 6 bytes\n"
         "closed 0 levels\n",
         cat({header, record(10), record(11)})},
        {"a length below 4", cat({header, record(19), {0, 2, 0, 0}, record(20)}),
         "kept 2 records, 328 bytes\n"
         "loss starts at offset 328: \"Group\" (opcode 2, length 0), a length below 4\n"
         "dropped 8 bytes\n"
         "closed 1 level\n",
         cat({header, record(19), record(20)})},
        {"a second root", cat({header, record(21), record(22), of_length(999, 8)}),
         "kept 3 records, 332 bytes\n"
         "loss starts at offset 332: opcode 999 (length 8), a second record at the outermost level\n"
         "dropped 8 bytes\n"
         "closed 0 levels\n",
         cat({header, record(21), record(22)})},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture::builder b;
        b.bytes = c.input;
        std::string in = b.file("damaged.flt");
        std::string out = in + ".mended";
        fixture::result r = run("recmend", {"--first-damage", in, out});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fixture::read_file(out), str_of(c.output));
    }
}

// Past the damage: one line per damaged stretch, where it starts and ends, why, and what
// follows it; then what survived of the records, faces, vertices and levels seen.
TEST(Recmend, ReportsEveryDamagedStretchAndWhatSurvived) {
    bytes input = concat(sample());
    std::vector<bytes> vertices;
    for (int i = 0; i < 6; i++) vertices.push_back(vertex_record(70, 64, i + 1));
    bytes with_palette = palette_file(vertices);
    struct report_case {
        const char *name;
        bytes input;
        std::string err;
        bytes output;
        int status = 0;
    } cases[] = {
        {"sound", input, "sound: 27 records, 820 bytes, copied unchanged\n", input},
        {"two stretches", with_zeros(with_zeros(input, AT_VERTEX_LIST, 16), AT_PUSH_EXTENSION + 4, 24),
         "ERROR (1): bogus node opcode 0x0000 at level 3, location 632/820\n"
         "ERROR (1): since level != 0, can't assume trailing garbage\n"
         "ERROR (1): bogus node opcode 0x0000 at level 2, location 772/820\n"
         "ERROR (1): since level != 0, can't assume trailing garbage\n"
         "kept 25 of 25 records, 780 of 820 bytes\n"
         "damage at offsets 632 to 648 (16 bytes): opcode 0 (length 0), a bogus opcode inside a level; sound again "
         "from offset 648\n"
         "damage at offsets 772 to 796 (24 bytes): opcode 0 (length 0), a bogus opcode inside a level; sound again "
         "from offset 796\n"
         "kept 2 of 2 faces, 3 of 3 vertices, 7 of 7 levels\n"
         "dropped 40 bytes\n"
         "closed 0 levels\n",
         without(without(input, AT_PUSH_EXTENSION + 4, 24), AT_VERTEX_LIST, 16)},
        {"a push record zeroed", with_zeros(input, AT_GROUP_PUSH, 4),
         "ERROR (1): bogus node opcode 0x0000 at level 1, location 544/820\n"
         "ERROR (1): since level != 0, can't assume trailing garbage\n"
         "kept 26 of 26 records, 816 of 820 bytes\n"
         "damage at offsets 544 to 548 (4 bytes): opcode 0 (length 0), a bogus opcode inside a level; sound again "
         "from offset 548, 1 push record put before it\n"
         "kept 2 of 2 faces, 3 of 3 vertices, 6 of 6 levels\n"
         "dropped 4 bytes\n"
         "added 1 push record\n"
         "closed 0 levels\n",
         input},
        {"a vertex zeroed", with_zeros(with_palette, 324 + 8 + 64, 64),
         "ERROR (8): vertex palette: record at palette offset 72 has length 0.\n"
         "kept 13 of 14 records, 776 of 840 bytes\n"
         "damage at offsets 396 to 460 (64 bytes) in the vertex palette at offset 324: opcode 0 (length 0), a length "
         "below 4; 1 neutral vertex record in its place\n"
         "kept 1 of 1 face, 5 of 6 vertices, 2 of 2 levels\n"
         "wrote 1 neutral vertex record\n"
         "dropped 64 bytes\n"
         "closed 0 levels\n",
         bytes{}},
        {"every face refused",
         [] {
             fixture::builder h;
             h.header();
             return cat({h.bytes, record(10), of_length(5, 8), of_length(2, 44), record(11)});
         }(),
         "ERROR (3): face node too short (only 8 bytes)\n"
         "kept 4 of 5 records, 376 of 384 bytes\n"
         "damage at offsets 328 to 336 (8 bytes): \"Face\" (opcode 5, length 8), refused by its type's load; sound "
         "again from offset 336\n"
         "kept 0 of 1 face, 0 of 0 vertices, 1 of 1 level\n"
         "dropped 8 bytes\n"
         "closed 0 levels\n"
         "no face kept: the input had 1 face\n",
         bytes{}, 2},
        {"ends on a boundary inside a level", bytes(input.begin(), input.begin() + AT_PUSH_EXTENSION),
         "kept 20 of 20 records, 768 of 768 bytes\n"
         "nothing lost: the file ends at offset 768 on a record boundary\n"
         "kept 2 of 2 faces, 3 of 3 vertices, 5 of 5 levels\n"
         "dropped 0 bytes\n"
         "closed 1 level\n",
         expected_salvage(sample(), AT_PUSH_EXTENSION)},
        {"cut inside a face", bytes(input.begin(), input.begin() + AT_FACE + 30),
         "ERROR (6): Face node reaches beyond the end of the file (80 bytes)\n"
         "kept 9 of 9 records, 548 of 578 bytes\n"
         "damage at offset 548 to the end of the file (30 bytes): \"Face\" (opcode 5, length 80), cut by the end of "
         "the file (30 bytes left)\n"
         "kept 0 of 0 faces, 3 of 3 vertices, 2 of 2 levels\n"
         "dropped 30 bytes\n"
         "closed 2 levels\n"
         "no face kept: the faces that used the input's 3 vertices were lost with the damage\n",
         expected_salvage(sample(), AT_FACE + 30), 2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fixture::builder b;
        b.bytes = c.input;
        std::string in = b.file("damaged.flt");
        std::string out = in + ".mended";
        fixture::result r = run("recmend", {in, out});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (!c.output.empty()) {
            EXPECT_EQ(fixture::read_file(out), str_of(c.output));
        }
    }
}

TEST(Recmend, FailsWithoutWritingWhenNothingCanBeSalvaged) {
    fixture::builder h;
    h.header();
    struct nothing_case {
        bytes input;
        std::string err;
    } cases[] = {
        {{}, "nothing to salvage: the file is empty\n"},
        {{0, 1}, "nothing to salvage: loss starts at offset 0: 2 bytes, too few for a record header\n"},
        {bytes(h.bytes.begin(), h.bytes.begin() + 100),
         "ERROR (6): Header node reaches beyond the end of the file (324 bytes)\n"
         "nothing to salvage: loss starts at offset 0: \"Header\" (opcode 1, length 324), cut by the end of the file "
         "(100 bytes left)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.err);
        fixture::builder b;
        b.bytes = c.input;
        std::string in = b.file("nothing.flt");
        std::string out = in + ".mended";
        fixture::result r = run("recmend", {in, out});
        EXPECT_EQ(r.out, "");
        // Without the header's opcode in its first two bytes the file is named as no OpenFlight file.
        std::string named = c.input.size() >= 2 ? ""
                                                : "Error: \"" + in +
                                                      "\" does not begin with an OpenFlight header record: it is not "
                                                      "an OpenFlight file, or its beginning is damaged.\n";
        EXPECT_EQ(r.err, c.err + named);
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(exists(out));
    }
}

// In place, as with recstrip: the salvaged file replaces the input only once complete.
TEST(Recmend, MendsAFileInPlace) {
    std::vector<rec> records = sample();
    bytes input = concat(records);
    // The second cut, at 810, falls inside the last Long ID. The records up to 804 stay and two
    // pops close the attribute level and the outer one, so the file replacing the 810-byte input
    // has 812 bytes.
    for (size_t cut : {input.size(), input.size() - 10}) {
        SCOPED_TRACE(cut);
        std::string path = cut_file(input, cut, "in-place.flt");
        fixture::result r = run("recmend", {path, path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(fixture::read_file(path), str_of(expected_salvage(records, cut)));
    }
}

TEST(Recmend, UsageAndOpenFailures) {
    std::string in = fixture::builder().header().file("good.flt");
    struct usage_case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, USAGE},
        {{in}, USAGE},
        {{in, in + ".out", "extra"}, USAGE},
        {{"--first-damage", in}, USAGE},
        {{"--first-damage", in, in + ".out", "extra"}, USAGE},
        {{in + ".missing", in + ".out"}, "Error: Could not open '" + in + ".missing' for loading.\n"},
        {{in, "/nonexistent/dir/out.flt"},
         "Error: Could not open '/nonexistent/dir/out.flt' for writing: No such file or directory.\n"},
    };
    for (auto &c : cases) {
        fixture::result r = run("recmend", c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 255);
    }
}

}  // namespace
