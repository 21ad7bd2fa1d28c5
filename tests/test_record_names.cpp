// recdump on a file holding every header, hierarchy, face, matrix and palette record type:
// each line carries the name the type registered.
#include <gtest/gtest.h>

#include "fixture.h"

// Each length given to the builder counts the record's own 4-byte head, so it reappears unchanged
// as the size column. The Push Level line is already indented to the level it opens, and the
// matching Pop Level line still has that indentation.
TEST(RecordNames, RecdumpPrintsTheRegisteredNames) {
    fixture::builder b;
    b.header().record_of_length(32, 4228).record_of_length(113, 84).record_of_length(64, 216);
    b.record_of_length(66, 188).push().record_of_length(2, 32).record_of_length(49, 68);
    b.push().record_of_length(4, 28).push().record_of_length(5, 80).pop();
    // The pop just before closed only the face's level, so these four records are siblings of the
    // object and print with four spaces. The two pops that follow close the group's level and then
    // the header's.
    b.record_of_length(73, 80).record_of_length(63, 216).record_of_length(62, 8).record_of_length(61, 8);
    b.pop().pop();
    fixture::result r = fixture::run("recdump", {b.file()});
    EXPECT_EQ(r.out,
              "opcode 1, name \"Header\", size 324\n"
              "opcode 32, name \"Color Palette\", size 4228\n"
              "opcode 113, name \"Material Record\", size 84\n"
              "opcode 64, name \"Texture Record\", size 216\n"
              "opcode 66, name \"Material Palette\", size 188\n"
              "  opcode 10, name \"Push Level\", size 4\n"
              "  opcode 2, name \"Group\", size 32\n"
              "  opcode 49, name \"Matrix\", size 68\n"
              "    opcode 10, name \"Push Level\", size 4\n"
              "    opcode 4, name \"Object\", size 28\n"
              "      opcode 10, name \"Push Level\", size 4\n"
              "      opcode 5, name \"Face\", size 80\n"
              "      opcode 11, name \"Pop Level\", size 4\n"
              "    opcode 73, name \"Level-Of-Detail\", size 80\n"
              "    opcode 63, name \"External Reference\", size 216\n"
              "    opcode 62, name \"Instance Definition\", size 8\n"
              "    opcode 61, name \"Instance Reference\", size 8\n"
              "    opcode 11, name \"Pop Level\", size 4\n"
              "  opcode 11, name \"Pop Level\", size 4\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(RecordNames, RecdumpReportsARecordTooShortForItsType) {
    fixture::builder b;
    // The 324-byte header and the 4-byte push put the group at 328, which is 0x148 in the dump.
    // Its 24 bytes and the 4-byte pop bring the file to 356.
    b.header().push().record_of_length(2, 24).pop();
    std::string path = b.file();
    fixture::result r = fixture::run("recdump", {path});
    // The header and push were well formed, yet no record line appears: the dump starts only after
    // the whole model has loaded.
    EXPECT_EQ(r.out, "Error: Couldn't parse model.\n");
    // The dump covers just the failing record, 15 bytes in the first row and the remaining 9 from
    // 0x157.
    std::string expected =
        "ERROR (3): no support for so short (24 bytes) group nodes.\n"
        "ERROR (9): could not load model database.\n"
        "ERROR (6):   failed while loading node \"Group\" (2), length: 24\n"
        "ERROR (6):   file: \"" +
        path +
        "\", position: 328 (of 356)\n"
        "0x000148:  000200 180000 000000 000000 000000  \"...............\"\n"
        "0x000157:  000000 000000 000000                \".........\"\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 255);
}
