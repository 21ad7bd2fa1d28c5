// --help and --version, alone on the command line, for every program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "fixture.h"
#include "modeldb.h"

using fixture::run;

namespace {

struct program_text {
    const char *name;
    const char *usage;
};

const program_text PROGRAMS[] = {
    {"scenepress", "Usage: scenepress <flt-file> [<filename.wrl>]\n"},
    {"recstrip", "Usage: recstrip <inputfile> <outputfile> <opcode> [<opcode> ...]\n"},
    {"recdump", "Usage: recdump <inputfile>\n"},
    {"recfind", "Usage: recfind <pos> <inputfile>\n"},
    {"recmend", "Usage: recmend [--first-damage] <inputfile> <outputfile>\n"},
};

}  // namespace

TEST(Usage, HelpAndVersionAloneAnswerOnStandardOutput) {
    std::string version = modeldb::modeldb_version();
    EXPECT_EQ(version, MODELDB_VERSION);
    for (const auto &p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        for (const char *flag : {"--help", "-h"}) {
            fixture::result r = run(p.name, {flag});
            // The usage line, then one line that says what the program does.
            EXPECT_EQ(r.out.substr(0, std::string(p.usage).size()), p.usage);
            size_t rest = std::string(p.usage).size();
            ASSERT_LT(rest, r.out.size());
            EXPECT_EQ(r.out.find('\n', rest), r.out.size() - 1);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
        for (const char *flag : {"--version", "-V"}) {
            fixture::result r = run(p.name, {flag});
            EXPECT_EQ(r.out, std::string(p.name) + " (modeldb) " + version + "\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0);
        }
    }
}

TEST(Usage, FlagsAmongOtherArgumentsAreFileNamesAsBefore) {
    // Only the lone flag is an option: with other arguments "--help" is a file name again.
    fixture::result r = run("scenepress", {"--help", fixture::temp_path("out.wrl")});
    EXPECT_EQ(r.err, "Error: Couldn't open file named \"--help\".\n");
    EXPECT_EQ(r.status, 255);
    r = run("recfind", {"--version", "-V"});
    EXPECT_EQ(r.out, "Error: Could not open '-V' for loading.\n");
    EXPECT_EQ(r.status, 255);
    r = run("recdump", {"--help", "-h"});
    EXPECT_EQ(r.out, "Usage: recdump <inputfile>\n");
    EXPECT_EQ(r.status, 255);
    // Near misses are no flags either.
    r = run("recdump", {"-help"});
    EXPECT_EQ(r.out, "Error: Could not open '-help' for loading.\n");
    EXPECT_EQ(r.status, 255);
}

TEST(Usage, TextThatStandardOutputRefusesIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string command = fixture::tool_path("recdump") + " --version >/dev/full 2>/dev/null";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}
