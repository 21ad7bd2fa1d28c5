// The progress line of the programs on a terminal (run under script(1)), and its absence
// everywhere else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "fixture.h"

namespace {

// A database of about `records` x 64 KiB: the header, then Text Comment records.
std::string large_file(int records, const std::string &name) {
    fixture::builder b;
    b.header();
    for (int i = 0; i < records; i++) b.record_of_length(31, 65535);
    return b.file(name);
}

// 64 MiB is where the line starts.
constexpr int ABOVE = 1030, BELOW = 1020;

bool have_script() { return std::system("command -v script >/dev/null 2>&1") == 0; }

// What a terminal receives while `command` runs with its standard streams on it; the
// command is to end with exit code `status`.
std::string on_terminal(const std::string &command, int status_expected = 0) {
    std::string session = fixture::temp_path("session.txt");
    std::string line = "script -qec '" + command + "' /dev/null >" + session + " 2>&1 </dev/null";
    int status = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == status_expected) << line;
    return fixture::read_file(session);
}

// Checks that the session is nothing but the progress line of `program`: texts that start
// with a carriage return, each phase counting up, and the line blanked at the end.
void expect_progress_only(const std::string &session, const std::string &program,
                          const std::vector<std::string> &phases) {
    ASSERT_FALSE(session.empty());
    EXPECT_EQ(session.find('\n'), std::string::npos) << "a line other than the progress line";
    std::vector<std::string> seen;
    int last = -1;
    size_t at = 0;
    std::string segment;
    while (at < session.size()) {
        ASSERT_EQ(session[at], '\r') << session.substr(at, 40);
        size_t next = session.find('\r', at + 1);
        if (next == std::string::npos) next = session.size();
        segment = session.substr(at + 1, next - at - 1);
        at = next;
        if (segment.find_first_not_of(' ') == std::string::npos) continue;  // erased
        // "<program>: <phase> <n>%", then blanks over a longer text before it.
        std::string prefix = program + ": ";
        ASSERT_EQ(segment.substr(0, prefix.size()), prefix) << segment;
        size_t space = segment.find(' ', prefix.size());
        size_t sign = segment.find('%', prefix.size());
        ASSERT_TRUE(space != std::string::npos && sign != std::string::npos && space < sign) << segment;
        std::string phase = segment.substr(prefix.size(), space - prefix.size());
        std::string digits = segment.substr(space + 1, sign - space - 1);
        ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << segment;
        ASSERT_EQ(segment.find_first_not_of(' ', sign + 1), std::string::npos) << segment;
        int percent = std::stoi(digits);
        EXPECT_LE(percent, 100);
        if (seen.empty() || seen.back() != phase) {
            seen.push_back(phase);
            last = -1;
        }
        EXPECT_GE(percent, last) << segment;
        last = percent;
    }
    EXPECT_EQ(seen, phases);
    // The last text is blanks: nothing is left on the terminal.
    EXPECT_EQ(segment.find_first_not_of(' '), std::string::npos) << segment;
    EXPECT_EQ(session.back(), '\r');
}

}  // namespace

TEST(Progress, EachProgramShowsItsPhasesOnATerminalAndWritesWhatItWritesElsewhere) {
    if (!have_script()) GTEST_SKIP() << "no script(1)";
    std::string input = large_file(ABOVE, "large.flt");
    std::string wrl_tty = fixture::temp_path("tty.wrl"), wrl = fixture::temp_path("plain.wrl");
    std::string flt_tty = fixture::temp_path("tty.flt"), flt = fixture::temp_path("plain.flt");
    std::string dump_tty = fixture::temp_path("tty.txt");
    struct program_case {
        std::string program;
        std::string arguments;
        std::vector<std::string> phases;
    };
    const program_case cases[] = {
        {"scenepress", input + " " + wrl_tty, {"loading", "converting", "writing"}},
        {"recstrip", input + " " + flt_tty + " 31", {"loading", "writing"}},
        {"recdump", input + " >" + dump_tty, {"loading", "printing"}},
        // A position past the end: the whole file is loaded and nothing is reported.
        {"recfind", "999999999 " + input, {"loading"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        expect_progress_only(on_terminal(fixture::tool_path(c.program) + " " + c.arguments), c.program, c.phases);
    }
    // Without a terminal: the same files and not a byte on standard error.
    fixture::result r = fixture::run("scenepress", {input, wrl});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fixture::read_file(wrl_tty), fixture::read_file(wrl));
    r = fixture::run("recstrip", {input, flt, "31"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fixture::read_file(flt_tty), fixture::read_file(flt));
    EXPECT_EQ(fixture::read_file(flt).size(), 324u);
    r = fixture::run("recdump", {input});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fixture::read_file(dump_tty), r.out);
}

TEST(Progress, NoLineForASmallInputOrWhenTheResultGoesToTheTerminal) {
    if (!have_script()) GTEST_SKIP() << "no script(1)";
    std::string small = large_file(BELOW, "below.flt");
    std::string session =
        on_terminal(fixture::tool_path("recstrip") + " " + small + " " + fixture::temp_path("below-copy.flt") + " 31");
    EXPECT_EQ(session, "");
    // A listing or a document on the terminal is its own progress: the line would cut into it.
    std::string large = large_file(ABOVE, "large2.flt");
    session = on_terminal(fixture::tool_path("recdump") + " " + large);
    EXPECT_EQ(session.find("recdump:"), std::string::npos);
    EXPECT_EQ(session.substr(0, 34), "opcode 1, name \"Header\", size 324\r");
    session = on_terminal(fixture::tool_path("scenepress") + " " + large);
    EXPECT_EQ(session.find("scenepress:"), std::string::npos);
    EXPECT_EQ(session.substr(0, 17), "#VRML V1.0 ascii\r");
}

TEST(Progress, DiagnosticsEraseTheLineBeforeTheyArePrinted) {
    if (!have_script()) GTEST_SKIP() << "no script(1)";
    // The comments, then a record cut short by the end of the file: the load fails.
    fixture::builder b;
    b.header();
    for (int i = 0; i < ABOVE; i++) b.record_of_length(31, 65535);
    b.u16(31).u16(100).zeros(10);
    std::string input = b.file("cut.flt");
    std::string session = on_terminal(fixture::tool_path("recdump") + " " + input + " >/dev/null", 255);
    size_t error = session.find("ERROR (");
    ASSERT_NE(error, std::string::npos) << session;
    // Right before the message: a carriage return after the blanked line, never the line's text.
    ASSERT_GE(error, 2u);
    EXPECT_EQ(session.substr(error - 2, 2), " \r");
    fixture::result r = fixture::run("recdump", {input});
    // The diagnostics themselves are those of a run without a terminal.
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(session.substr(error, first.size()), first);
}
