// recstrip as a user runs it: exact stdout, stderr, exit status and output bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "vertex_records.h"

using fixture::run;
using namespace vtest;

namespace {

const char *USAGE = "Usage: recstrip <inputfile> <outputfile> <opcode> [<opcode> ...]\n";

// One record of the sample file; vertex records sit inside the vertex palette.
struct rec {
    uint16_t opcode;
    bytes data;
    bool in_palette = false;
};

bytes record(uint16_t opcode, const bytes &body = {}) { return fixture::record_bytes(opcode, body); }
bytes of_length(uint16_t opcode, uint16_t length) { return fixture::record_bytes_of_length(opcode, length); }

// Header{Long ID, Vertex Palette{68, 69}, Push, Group{Long ID, Push, Face{Push, Vertex
// List, Pop}, Pop}, Pop}
std::vector<rec> sample() {
    fixture::builder h;
    h.header();
    fixture::builder pal;
    pal.u16(67).u16(8).i32(8 + 40 + 52);
    return {
        {1, h.bytes},
        {33, record(33, {'h', 'd', 'r', 0})},
        {67, pal.bytes},
        {68, vertex_record(68, 40), true},
        {69, vertex_record(69, 52), true},
        {10, record(10)},
        {2, of_length(2, 44)},
        {33, record(33, {'g', 'r', 'p', 0})},
        {10, record(10)},
        {5, of_length(5, 80)},
        {10, record(10)},
        {72, record(72, {0, 0, 0, 8, 0, 0, 0, 48})},
        {11, record(11)},
        {11, record(11)},
        {11, record(11)},
    };
}

std::string file_of(const std::vector<rec> &records) {
    fixture::builder b;
    for (auto &r : records) b.raw(r.data);
    return b.file("in.flt");
}

// What the writer leaves of the sample: every record but those of the named types, and
// the palette's vertices go with the palette.
std::string without(const std::vector<rec> &records, const std::set<uint16_t> &stripped) {
    std::string s;
    for (auto &r : records) {
        if (stripped.count(r.opcode) || (r.in_palette && stripped.count(67))) continue;
        s += str(r.data);
    }
    return s;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Recstrip, LeavesOutTheRecordsOfTheNamedOpcodes) {
    struct row {
        std::vector<std::string> opcodes;
        std::set<uint16_t> stripped;
        std::string err;
    };
    const row rows[] = {
        {{"33"}, {33}, ""},
        {{"5"}, {5}, ""},      // the face's push, vertex list and pop stay
        {{"10"}, {10}, ""},    // the pops stay: the levels no longer balance
        {{"67"}, {67}, ""},    // the palette and its vertices
        {{"68"}, {68}, ""},    // out of the palette, whose size still counts it
        {{"65537"}, {1}, ""},  // the low 16 bits: the header
        {{"abc"}, {}, "Warning: couldn't find nodeinfo for 'abc'\n"},
        {{"33", "33"}, {33}, ""},
        {{"33", "5", "200", "69", "0"},
         {33, 5, 69},
         "Warning: couldn't find nodeinfo for '200'\nWarning: couldn't find nodeinfo for '0'\n"},
        {{" 72", "-65461"}, {72, 75}, "Warning: couldn't find nodeinfo for '-65461'\n"},  // 75 is unassigned
        {{"-65464", "11x"}, {72, 11}, ""},                                                // -65464 is 0xFFFF0048
    };
    std::vector<rec> records = sample();
    std::string in = file_of(records);
    for (const row &r : rows) {
        std::string label;
        for (auto &o : r.opcodes) label += "'" + o + "' ";
        SCOPED_TRACE(label);
        std::string out = fixture::temp_path("stripped.flt");
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), r.opcodes.begin(), r.opcodes.end());
        fixture::result res = run("recstrip", args);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(fixture::read_file(out), without(records, r.stripped));
    }
}

TEST(Recstrip, UsageErrors) {
    std::string in = file_of(sample());
    std::string out = fixture::temp_path("never.flt");
    for (auto args : std::vector<std::vector<std::string>>{{}, {in}, {in, out}}) {
        fixture::result r = run("recstrip", args);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
    }
    EXPECT_FALSE(exists(out));
}

TEST(Recstrip, InputThatCannotBeOpenedOrParsed) {
    std::string out = fixture::temp_path("never.flt");
    std::string missing = fixture::temp_path("missing.flt");
    fixture::result r = run("recstrip", {missing, out, "33"});
    EXPECT_EQ(r.out, "Error: Could not open '" + missing + "' for loading.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);

    fixture::builder two_roots;
    two_roots.header().header();
    r = run("recstrip", {two_roots.file(), out, "33"});
    EXPECT_EQ(r.out, "Error: Couldn't parse model.\n");
    EXPECT_EQ(r.err, "ERROR (8): model got multiple 2 root nodes\n");
    EXPECT_EQ(r.status, 255);

    // A vertex too short for its kind fails the palette and with it the load; the loader
    // dumps the palette record, where the stream was left.
    fixture::builder bad;
    bad.header().raw(palette({vertex_record(68, 28)}));
    std::string path = bad.file();
    r = run("recstrip", {path, out, "33"});
    EXPECT_EQ(r.out, "Error: Couldn't parse model.\n");
    EXPECT_EQ(r.err,
              "ERROR (6): vertex (68) so short (28 bytes) it is not supported.\n"
              "ERROR (6): vertex palette: vertex record at palette offset 8 failed to load.\n"
              "ERROR (9): could not load model database.\n"
              "ERROR (6):   failed while loading node \"Vertex Palette\" (67), length: 8\n"
              "ERROR (6):   file: \"" +
                  path + "\", position: 324 (of " + std::to_string(bad.size()) +
                  ")\n"
                  "0x000144:  004300 080000 0024 " +
                  std::string(16, ' ') + " \".C.....$\"\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(exists(out));
}

TEST(Recstrip, OutputThatCannotBeCreatedOrWritten) {
    std::string in = file_of(sample());
    std::string nowhere = fixture::temp_path("no/such/dir.flt");
    fixture::result r = run("recstrip", {in, nowhere, "abc"});
    EXPECT_EQ(r.out, "Error: Could not open '" + nowhere + "' for writing: No such file or directory.\n");
    EXPECT_EQ(r.err, "Warning: couldn't find nodeinfo for 'abc'\n");
    EXPECT_EQ(r.status, 255);

    // The device takes the file but not its bytes: the copy must not pass for written.
    r = run("recstrip", {in, "/dev/full", "33"});
    EXPECT_EQ(r.out, "Error: Could not write '/dev/full' completely.\n");
    EXPECT_EQ(r.err, "Error: fwrite() failed on \"/dev/full\": No space left on device.\n");
    EXPECT_EQ(r.status, 255);
}
