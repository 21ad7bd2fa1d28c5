// recdump and recfind as a user runs them: exact stdout, stderr and exit status.
#include <gtest/gtest.h>

#include "fixture.h"

using fixture::run;

namespace {

// Field order matters: every call fills this by position as stdout, stderr, exit status, so a
// reordered member would silently swap the two streams.
struct expected_run {
    std::string out;
    std::string err;
    int status;
};

// Uses EXPECT rather than ASSERT, so one bad run reports its wrong stdout, stderr and status
// together, and a loop over cases carries on after a mismatch.
void expect_run(const fixture::result &r, const expected_run &e) {
    EXPECT_EQ(r.out, e.out);
    EXPECT_EQ(r.err, e.err);
    EXPECT_EQ(r.status, e.status);
}

// Header, Text Comment, Push Level, Group, Pop Level
fixture::builder small_tree() {
    // Byte layout the position tests rely on: Header 0-323, Text Comment 324-331, Push Level
    // 332-335, Group 336-379, Pop Level 380-383, 384 bytes in all. Changing a record here shifts
    // the expected positions in the recfind cases.
    fixture::builder b;
    b.header().record(31, {'h', 'i', 0, 0}).push().record_of_length(2, 44).pop();
    return b;
}

}  // namespace

TEST(Recdump, UsageAndOpenErrors) {
    expect_run(run("recdump", {}), {"Usage: recdump <inputfile>\n", "", 255});
    expect_run(run("recdump", {"a", "b"}), {"Usage: recdump <inputfile>\n", "", 255});
    std::string missing = fixture::temp_path("missing.flt");
    expect_run(run("recdump", {missing}), {"Error: Could not open '" + missing + "' for loading.\n", "", 255});
}

// Push Level and its matching Pop Level are both printed at the inner depth: the indentation grows
// before the push line and shrinks only after the pop line.
TEST(Recdump, PrintsOneLinePerRecordIndentedByOpenLevels) {
    expect_run(run("recdump", {small_tree().file()}), {"opcode 1, name \"Header\", size 324\n"
                                                       "opcode 31, name \"Text Comment\", size 8\n"
                                                       "  opcode 10, name \"Push Level\", size 4\n"
                                                       "  opcode 2, name \"Group\", size 44\n"
                                                       "  opcode 11, name \"Pop Level\", size 4\n",
                                                       "", 0});
}

TEST(Recdump, TrailingZerosGiveANoticeAndTheSameDump) {
    fixture::builder b = small_tree();
    // Taken before the padding is added, so it is the offset of the first zero byte: the notice
    // must read 384/392.
    size_t end = b.size();
    b.zeros(8);
    fixture::result r = run("recdump", {b.file()});
    // Compared with a live run on the unpadded tree, so the padding may change stderr only.
    EXPECT_EQ(r.out, run("recdump", {small_tree().file()}).out);
    EXPECT_EQ(r.err, "ERROR (1): bogus node opcode 0x0000 at level 0, location " + std::to_string(end) + "/" +
                         std::to_string(end + 8) + "\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Recdump, UnparsableFileReportsOnBothStreams) {
    fixture::builder b;
    // Only the opcode of a last record, without its length: 324 + 4 + 4 + 2 gives the 334 bytes in
    // the message, and the length is reported as 0.
    b.header().push().pop().u16(5);
    std::string path = b.file();
    expect_run(run("recdump", {path}), {"Error: Couldn't parse model.\n",
                                        "ERROR (6): would reach EOF before reading node header.\n"
                                        "ERROR (9): could not load model database.\n"
                                        "ERROR (6):   failed while loading node \"Face\" (5), length: 0\n"
                                        "ERROR (6):   file: \"" +
                                            path + "\", position: 330 (of 334)\n",
                                        255});
}

TEST(Recdump, EmptyFileHasNoRoot) {
    // A builder with nothing appended writes a file of zero bytes.
    std::string empty = fixture::builder().file();
    // An empty file has no header record either, and is named so.
    std::string named = "Error: \"" + empty +
                        "\" does not begin with an OpenFlight header record: it is not an OpenFlight file, or its "
                        "beginning is damaged.\n";
    expect_run(run("recdump", {empty}),
               {"Error: Couldn't parse model.\n" + named, "ERROR (8): model got multiple 0 root nodes\n", 255});
    // Position 0 would hit the header of any loadable file; here the load fails first, so the
    // output matches recdump's.
    expect_run(run("recfind", {"0", empty}),
               {"Error: Couldn't parse model.\n" + named, "ERROR (8): model got multiple 0 root nodes\n", 255});
}

TEST(Recdump, RecordsWithoutDescriptorAndDeepNesting) {
    fixture::builder b;
    // Two payload bytes plus the four of opcode and length make the size 6 expected below.
    b.header().push().record(200, {1, 2}).pop();
    expect_run(run("recdump", {b.file()}), {"opcode 1, name \"Header\", size 324\n"
                                            "  opcode 10, name \"Push Level\", size 4\n"
                                            "  opcode 200, name \"\", size 6\n"
                                            "  opcode 11, name \"Pop Level\", size 4\n",
                                            "", 0});
    // Beyond 96 open levels the indentation stays at 192 spaces.
    fixture::builder deep;
    // Two spaces per level reach 192 at level 96, so levels 97 to 100 are the ones that test the
    // cap.
    deep.header();
    for (int i = 0; i < 100; i++) deep.push().record_of_length(2, 44);
    for (int i = 0; i < 100; i++) deep.pop();
    fixture::result r = run("recdump", {deep.file()});
    EXPECT_EQ(r.status, 0);
    std::string cap(192, ' ');
    EXPECT_NE(r.out.find("\n" + cap + "opcode 2, name \"Group\", size 44\n"), std::string::npos);
    // The check above would pass at level 96 even without a cap; this one fails as soon as any
    // line is indented by 193 spaces or more.
    EXPECT_EQ(r.out.find("\n" + cap + " "), std::string::npos);
}

TEST(Recfind, UsageAndErrors) {
    expect_run(run("recfind", {"1"}), {"Usage: recfind <pos> <inputfile>\n", "", 255});
    std::string missing = fixture::temp_path("missing.flt");
    expect_run(run("recfind", {"0", missing}), {"Error: Could not open '" + missing + "' for loading.\n", "", 255});
}

// The number in brackets is the position asked for minus the start of the record: 333 falls in the
// Push Level at 332, hence +1.
TEST(Recfind, ReportsTheRecordHoldingThePosition) {
    std::string path = small_tree().file();
    // Positions are kept as text because the parsing is under test too. 383 is the last byte and
    // 384 already matches nothing. Cut to 32 bits, 4294967296 would become 0 and wrongly name the
    // Header. Negative positions are reported against the Header with a negative offset, and huge
    // ones stop at the 64-bit limits.
    struct {
        std::string pos;
        std::string out;
    } cases[] = {
        {"0", "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+0) [node size 324]\n"},
        {"abc", "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+0) [node size 324]\n"},
        {"-5", "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+-5) [node size 324]\n"},
        {"323", "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+323) [node size 324]\n"},
        {"324", "enclosing node: \"Text Comment\" (opcode=31)\n    position: 324 (+0) [node size 8]\n"},
        {"333", "enclosing node: \"Push Level\" (opcode=10)\n    position: 332 (+1) [node size 4]\n"},
        {"383", "enclosing node: \"Pop Level\" (opcode=11)\n    position: 380 (+3) [node size 4]\n"},
        {"384", ""},
        {"100000", ""},
        // Read as atoi reads text, into 64 bits: no position wraps back into the file.
        {"  +333", "enclosing node: \"Push Level\" (opcode=10)\n    position: 332 (+1) [node size 4]\n"},
        {"333abc", "enclosing node: \"Push Level\" (opcode=10)\n    position: 332 (+1) [node size 4]\n"},
        {"2147483647", ""},
        {"2147483648", ""},
        {"4294967296", ""},
        {"4294967696", ""},
        {"99999999999999999999999", ""},
        {"-2147483649", "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+-2147483649) [node size 324]\n"},
        {"-99999999999999999999999",
         "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+-9223372036854775808) [node size 324]\n"},
    };
    // A position beyond the last record is no error: nothing is printed and the status is still 0.
    for (auto &c : cases) expect_run(run("recfind", {c.pos, path}), {c.out, "", 0});
}

TEST(Recfind, UnknownRecordsAndFailedLoads) {
    fixture::builder b;
    b.header().push().record(200, {1, 2}).pop();
    // Record 200 starts at 324 + 4 = 328, so 330 is +2. Where recdump prints an empty name,
    // recfind falls back to "opcode 200".
    expect_run(run("recfind", {"330", b.file()}),
               {"enclosing node: \"opcode 200\" (opcode=200)\n    position: 328 (+2) [node size 6]\n", "", 0});
    fixture::builder bad;
    // The record declares 40 bytes but only 8 are there, so the file ends inside it.
    bad.header().push().begin(200).u32(1).end_as(40);
    fixture::result r = run("recfind", {"330", bad.file()});
    // The file does begin with a header record, so the extra line seen for an empty file must not
    // appear.
    EXPECT_EQ(r.out, "Error: Couldn't parse model.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ERROR (6):   failed while loading node with opcode 200, length: 40\n"), std::string::npos);
}
