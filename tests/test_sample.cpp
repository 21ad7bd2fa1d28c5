// The shipped sample database is what its generator writes, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"

TEST(Sample, GeneratorReproducesTheShippedFile) {
    std::string out = fixture::temp_path("sample.flt");
    std::string command = std::string(MODELDB_MAKE_SAMPLE) + " " + out;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::string shipped = fixture::read_file(std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt");
    ASSERT_FALSE(shipped.empty());
    EXPECT_TRUE(fixture::read_file(out) == shipped);
}

TEST(Sample, LoadsCompletely) {
    std::string sample = std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt";
    fixture::result r = fixture::run("recdump", {sample});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Every record of the file is kept: the last line is the Pop Level of the header's level.
    EXPECT_EQ(r.out.substr(r.out.rfind("opcode")), "opcode 11, name \"Pop Level\", size 4\n");
}
