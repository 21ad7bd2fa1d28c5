// A file that does not begin with a header record, as every program reports it: its usual
// failure, then one line that names the file; and the files for which nothing changes.
#include <gtest/gtest.h>

#include "fixture.h"

using fixture::run;

namespace {

std::string not_openflight(const std::string &name) {
    return "Error: \"" + name +
           "\" does not begin with an OpenFlight header record: it is not an OpenFlight file, or its beginning is "
           "damaged.\n";
}

std::string file_of(const std::vector<uint8_t> &bytes, const std::string &name) {
    fixture::builder b;
    b.bytes = bytes;
    return b.file(name);
}

}  // namespace

TEST(ForeignInput, EveryProgramNamesAFileWithoutHeaderLastOnItsMessageStream) {
    struct foreign_case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string recmend_err;  // the salvage report before the line
    } cases[] = {
        {"empty.flt", {}, "nothing to salvage: the file is empty\n"},
        {"one-byte.flt", {0x00}, "nothing to salvage: loss starts at offset 0: 1 byte, too few for a record header\n"},
        // The beginning of a PNG image: a "record" of opcode 0x8950 that runs past the end.
        {"picture.png",
         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'},
         "nothing to salvage: loss starts at offset 0: opcode 35152 (length 20039), cut by the end of the file (8 "
         "bytes left)\n"},
        // Zeros where the header should be, as in a file of another format or an overwritten one.
        {"zeros.flt",
         {0, 0, 0, 8, 0, 1, 0, 4},
         "ERROR (1): bogus node opcode 0x0000 at level 0, location 0/8\n"
         "nothing to salvage: loss starts at offset 0: bogus opcode 0x0000 at the outermost level, trailing data left "
         "out\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = file_of(c.bytes, c.name);
        std::string line = not_openflight(input);
        // The library's diagnostics, the same for every program that loads the file.
        fixture::result dump = run("recdump", {input});
        EXPECT_EQ(dump.out, "Error: Couldn't parse model.\n" + line);
        EXPECT_NE(dump.err, "");
        EXPECT_EQ(dump.status, 255);

        fixture::result r = run("recfind", {"0", input});
        EXPECT_EQ(r.out, "Error: Couldn't parse model.\n" + line);
        EXPECT_EQ(r.err, dump.err);
        EXPECT_EQ(r.status, 255);

        std::string copy = fixture::temp_path(std::string(c.name) + ".copy");
        r = run("recstrip", {input, copy, "31"});
        EXPECT_EQ(r.out, "Error: Couldn't parse model.\n" + line);
        EXPECT_EQ(r.err, dump.err);
        EXPECT_EQ(r.status, 255);

        r = run("scenepress", {input, fixture::temp_path(std::string(c.name) + ".wrl")});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, dump.err + "Error: Couldn't load Open Flight file \"" + input + "\".\n" + line);
        EXPECT_EQ(r.status, 255);

        r = run("recmend", {input, fixture::temp_path(std::string(c.name) + ".mended")});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.recmend_err + line);
        EXPECT_EQ(r.status, 255);
    }
}

TEST(ForeignInput, NothingChangesForAHeaderThatIsDamagedOrAFileThatLoads) {
    // Begins with the header's opcode but is cut inside it: damaged, yet an OpenFlight file.
    fixture::builder h;
    h.header();
    h.truncate(100);
    std::string cut = h.file("cut-header.flt");
    fixture::result r = run("recdump", {cut});
    EXPECT_EQ(r.out, "Error: Couldn't parse model.\n");
    EXPECT_EQ(r.status, 255);
    r = run("scenepress", {cut, fixture::temp_path("cut-header.wrl")});
    EXPECT_EQ(r.err.substr(r.err.rfind("Error: ")), "Error: Couldn't load Open Flight file \"" + cut + "\".\n");
    EXPECT_EQ(r.status, 255);

    // A lone comment record loads: no header, and nothing is said about it.
    fixture::builder c;
    c.record(31, {'a', 'b', 'c', 'd'});
    std::string comment = c.file("comment-only.flt");
    r = run("recdump", {comment});
    EXPECT_EQ(r.out, "opcode 31, name \"Text Comment\", size 8\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run("scenepress", {comment});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}
