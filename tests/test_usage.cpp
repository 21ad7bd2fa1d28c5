// --help and --version, alone on the command line, and the arguments that begin with "--",
// for every program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixture.h"
#include "modeldb.h"

using fixture::run;
using fixture::run_redirected;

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
    {"reccheck", "Usage: reccheck [--deps] [--json] <file>...\n"},
};

}  // namespace

TEST(Usage, HelpAndVersionAloneAnswerOnStandardOutput) {
    std::string version = modeldb::modeldb_version();
    // The call answers from the built library and the macro from the header this test was compiled
    // with, so a mismatch between the two shows here before the programs' output is compared with
    // either.
    EXPECT_EQ(version, MODELDB_VERSION);
    for (const auto &p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        for (const char *flag : {"--help", "-h"}) {
            fixture::result r = run(p.name, {flag});
            // The usage line, then one line that says what the program does.
            EXPECT_EQ(r.out.substr(0, std::string(p.usage).size()), p.usage);
            // The search for a newline starts just past the usage line. The first one found must
            // be the last character of the output, so exactly one more line follows and it is
            // terminated. The assertion stops the test if the usage line is all there is.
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

// An argument that begins with "--" is an option or a usage error, never a file name: the
// usage line on the program's own stream (standard error for scenepress), exit status 255.
TEST(Usage, DoubleDashArgumentsThatAreNoOptionAreUsageErrors) {
    std::string input = fixture::temp_path("in.flt");
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--foo"},
        {"--foo", "x", "y"},
        {input, "--output=x"},
        {"x", "y", "z", "--"},  // "--" ends the options; the arguments after it are operands
        // --help and --version are answered alone only.
        {"--help", "x"},
        {"x", "--version"},
    };
    for (const auto &p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        bool on_stderr = std::string(p.name) == "scenepress";
        for (const auto &args : argument_lists) {
            if (args.back() == "--" && std::string(p.name) != "recdump") continue;
            SCOPED_TRACE(args[0]);
            fixture::result r = run(p.name, args);
            EXPECT_EQ(on_stderr ? r.err : r.out, p.usage);
            EXPECT_EQ(on_stderr ? r.out : r.err, "");
            EXPECT_EQ(r.status, 255);
        }
    }
    // Near misses with one dash stay what they were: file names.
    fixture::result r = run("recdump", {"-help"});
    EXPECT_EQ(r.out, "Error: Could not open '-help' for loading.\n");
    EXPECT_EQ(r.status, 255);
}

TEST(Usage, DoubleDashAloneEndsTheOptions) {
    fixture::builder b;
    b.header();
    std::string input = b.file("options-end.flt");
    fixture::result plain = run("recdump", {input});
    ASSERT_EQ(plain.status, 0);
    fixture::result r = run("recdump", {"--", input});
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.status, 0);
    // After it, "--foo" and a second "--" are operands.
    r = run("recdump", {"--", "--foo"});
    EXPECT_EQ(r.out, "Error: Could not open '--foo' for loading.\n");
    EXPECT_EQ(r.status, 255);
    r = run("recfind", {"0", "--", "--"});
    EXPECT_EQ(r.out, "Error: Could not open '--' for loading.\n");
    EXPECT_EQ(r.status, 255);
    r = run("recfind", {"--", "0", input});
    EXPECT_EQ(r.out, "enclosing node: \"Header\" (opcode=1)\n    position: 0 (+0) [node size 324]\n");
    EXPECT_EQ(r.status, 0);
    // Counted without it: one operand too many is still a usage error.
    r = run("recdump", {input, "--", input});
    EXPECT_EQ(r.out, "Usage: recdump <inputfile>\n");
    EXPECT_EQ(r.status, 255);
    std::string output = fixture::temp_path("options-end.wrl");
    r = run("scenepress", {"--", input, output});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fixture::read_file(output), run("scenepress", {input}).out);
}

// "-" as the document's name is standard output; no file of that name is made.
TEST(Usage, DashAsTheDocumentIsStandardOutput) {
    std::filesystem::remove("-");
    fixture::builder b;
    b.header().push().pop();
    std::string input = b.file("dash.flt");
    fixture::result to_stdout = run("scenepress", {input});
    ASSERT_EQ(to_stdout.status, 0);
    fixture::result r = run("scenepress", {input, "-"});
    EXPECT_EQ(r.out, to_stdout.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(std::filesystem::exists("-"));
    // Standard output that is the input itself is refused as ever.
    r = run_redirected("scenepress", {input, "-"}, input.c_str());
    EXPECT_EQ(r.err,
              "Error: The output \"<standard output>\" is the input file \"" + input + "\"; it is not overwritten.\n");
    EXPECT_EQ(r.status, 255);
}

TEST(Usage, TextThatStandardOutputRefusesIsAFailure) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string command = fixture::tool_path("recdump") + " --version >/dev/full 2>/dev/null";
    int status = std::system(command.c_str());
    // The exit code means something only if the shell ended normally, so that is asserted before
    // the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
}
