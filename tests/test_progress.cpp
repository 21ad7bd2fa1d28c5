// The progress line of the programs on a terminal (run under script(1)), and its absence
// everywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Why the terminal tests cannot run here, or "" when they can: script(1) must be there and
// able to make a pseudo-terminal, which a container without /dev/pts cannot.
const std::string &no_terminal() {
    static const std::string reason = [] {
        if (std::system("command -v script >/dev/null 2>&1") != 0) return "no script(1)";
        if (std::system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
            return "script(1) cannot make a pseudo-terminal here";
        return "";
    }();
    return reason;
}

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
    if (!no_terminal().empty()) GTEST_SKIP() << no_terminal();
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
    if (!no_terminal().empty()) GTEST_SKIP() << no_terminal();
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
    if (!no_terminal().empty()) GTEST_SKIP() << no_terminal();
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

namespace {

// A program started with standard error on a pseudo-terminal of its own, which the test
// reads as the terminal would show it.
struct terminal_run {
    int master = -1;
    pid_t pid = -1;
    std::string session;

    // "" when started, else why not.
    std::string start(const std::string &program, const std::vector<std::string> &args, int out) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no pseudo-terminal here";
        std::string slave = ptsname(master);
        std::string exe = fixture::tool_path(program);
        std::vector<std::string> copies = args;
        std::string name = program;
        std::vector<char *> argv{name.data()};
        for (auto &a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int tty = open(slave.c_str(), O_RDWR | O_NOCTTY);
            int null = open("/dev/null", O_RDWR);
            if (tty < 0) _exit(126);
            dup2(null, 0);
            dup2(out >= 0 ? out : null, 1);
            dup2(tty, 2);
            // Whatever the test runner ignores, the program meets the signals as a shell
            // would start it.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        return "";
    }

    // Reads what arrives until `text` has been seen and then nothing more for a moment
    // (the program waits), or until the program's end closes the terminal.
    void read_until_quiet(const std::string &text) {
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            bool seen = session.find(text) != std::string::npos;
            if (poll(&p, 1, seen ? 300 : 10000) <= 0) return;
            char chunk[4096];
            ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) return;
            session.append(chunk, (size_t)n);
        }
    }

    int finish() {
        int status = 0;
        waitpid(pid, &status, 0);
        read_until_quiet("");
        close(master);
        return status;
    }
};

}  // namespace

// Interrupted while its line is shown, a program erases the line before the signal ends it,
// with two columns more for the "^C" that the terminal echoes behind it.
TEST(Progress, ASignalThatEndsTheRunErasesTheLineFirst) {
    std::string input = large_file(ABOVE, "interrupted.flt");
    // A listing longer than recdump's buffer and a pipe's together, so that it waits.
    fixture::builder b;
    b.header();
    for (int i = 0; i < ABOVE; i++) b.record_of_length(31, 65535);
    for (int i = 0; i < 60000; i++) b.record_of_length(31, 8);
    std::string long_listing = b.file("interrupted-listing.flt");
    // Where each program waits with its line shown: scenepress opening a FIFO that nobody
    // reads, recdump writing into a pipe that nobody empties.
    std::string fifo = fixture::temp_path("interrupted.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int unread[2];
    ASSERT_EQ(pipe(unread), 0);
    struct interrupt_case {
        std::string program;
        std::vector<std::string> args;
        int out;
        std::string shown;
        int signal_number;
    } cases[] = {
        {"scenepress", {input, fifo}, -1, "scenepress: loading ", SIGINT},
        {"recdump", {long_listing}, unread[1], "recdump: printing ", SIGTERM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        terminal_run t;
        if (std::string why = t.start(c.program, c.args, c.out); !why.empty()) GTEST_SKIP() << why;
        t.read_until_quiet(c.shown);
        ASSERT_NE(t.session.find(c.shown), std::string::npos) << t.session;
        kill(t.pid, c.signal_number);
        int status = t.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
        // The last text on the line, then blanks over it and the echo, then the return.
        const std::string &s = t.session;
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s.back(), '\r');
        size_t blanks = s.rfind('\r', s.size() - 2);
        size_t text = s.rfind('\r', blanks - 1);
        ASSERT_TRUE(blanks != std::string::npos && text != std::string::npos) << s;
        std::string last = s.substr(text + 1, blanks - text - 1);
        EXPECT_EQ(last.substr(0, c.shown.size()), c.shown) << last;
        EXPECT_EQ(s.substr(blanks + 1, s.size() - blanks - 2), std::string(last.size() + 2, ' '));
    }
    close(unread[0]);
    close(unread[1]);
    std::remove(fifo.c_str());
}
