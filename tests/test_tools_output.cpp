// The programs' outputs as an operator sees them after a failure: an existing output is
// replaced only by a complete file, whether the run is killed, the disk fills or the
// output is the input; output on full or closed standard output is a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>

#include "fixture.h"
#include "scene.h"

extern char **environ;

using fixture::run;

namespace {

// A fresh folder per test, so that a stray temporary shows in its listing.
std::string fresh_folder(const std::string &name) { return fixture::fresh_folder("out-" + name); }
using fixture::listing;

// A database of `count` distinct vertices in faces of 16,000: large enough that copying
// or converting it takes a while, small enough to build in a moment.
std::vector<uint8_t> big_database(int count) {
    std::vector<scene::vtx> vertices;
    for (int i = 0; i < count; i++) vertices.push_back({(double)i, (double)(i % 7), (double)(i % 13)});
    fixture::builder b;
    b.header();
    std::vector<int32_t> at = scene::palette(b, vertices);
    b.push();
    for (int first = 0; first < count; first += 16000) {
        std::vector<int32_t> list(at.begin() + first, at.begin() + std::min(count, first + 16000));
        scene::polygon(b, {.color_index = 2 * 128 + 127}, list);
    }
    b.pop();
    return b.bytes;
}

const std::vector<uint8_t> &big() {
    static const std::vector<uint8_t> bytes = big_database(200000);
    return bytes;
}

// Starts a program and kills it with `signal_number` after `delay_us` microseconds.
int run_killed(const std::string &program, const std::vector<std::string> &args, int signal_number, int delay_us) {
    std::vector<std::string> copies = args;
    std::string name = program;
    std::vector<char *> argv{name.data()};
    for (auto &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    std::string exe = fixture::tool_path(program);
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    usleep((useconds_t)delay_us);
    kill(pid, signal_number);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(SafeOutputs, InPlaceRecstripKilledAtAnyMomentLeavesAWholeFile) {
    std::string dir = fresh_folder("killed-strip");
    std::string path = dir + "/same.flt";
    fixture::write_file(path, big());
    // What a finished in-place copy leaves (opcode 31, comments, is not in the file).
    std::string reference = dir + "/reference.flt";
    ASSERT_EQ(run("recstrip", {path, reference, "31"}).status, 0);
    std::string whole = fixture::read_file(path);
    ASSERT_TRUE(fixture::read_file(reference) == whole);
    std::filesystem::remove(reference);
    int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int delay_us : {0, 2000, 10000, 30000, 60000, 120000}) {
        int signal_number = signals[delay_us % 3];
        run_killed("recstrip", {path, path, "31"}, signal_number, delay_us);
        EXPECT_TRUE(fixture::read_file(path) == whole) << delay_us;
        EXPECT_EQ(listing(dir), std::set<std::string>{"same.flt"}) << delay_us;
    }
}

TEST(SafeOutputs, KilledConversionKeepsTheOldDocument) {
    std::string dir = fresh_folder("killed-convert");
    std::string input = dir + "/in.flt";
    fixture::write_file(input, big());
    std::string reference = dir + "/reference.wrl";
    ASSERT_EQ(run("scenepress", {input, reference}).status, 0);
    std::string whole = fixture::read_file(reference);
    std::filesystem::remove(reference);
    std::string output = dir + "/out.wrl";
    for (int delay_us : {0, 5000, 20000, 50000, 100000}) {
        fixture::write_file(output, {'o', 'l', 'd'});
        run_killed("scenepress", {input, output}, SIGTERM, delay_us);
        // Killed before the rename, or after it (then the document is whole).
        std::string now = fixture::read_file(output);
        EXPECT_TRUE(now == "old" || now == whole) << delay_us << ": " << now.size() << " bytes";
        EXPECT_EQ(listing(dir), (std::set<std::string>{"in.flt", "out.wrl"})) << delay_us;
    }
}

TEST(SafeOutputs, OutputThatIsTheInputIsRefused) {
    std::string dir = fresh_folder("same");
    std::string input = dir + "/db.flt";
    fixture::builder b;
    b.header().push().pop();
    fixture::write_file(input, b.bytes);
    ASSERT_EQ(link(input.c_str(), (dir + "/hard.flt").c_str()), 0);
    ASSERT_EQ(symlink("db.flt", (dir + "/soft.flt").c_str()), 0);
    for (const char *name : {"/db.flt", "/hard.flt", "/soft.flt", "/./db.flt"}) {
        std::string output = dir + name;
        fixture::result r = run("scenepress", {input, output});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err,
                  "Error: The output \"" + output + "\" is the input file \"" + input + "\"; it is not overwritten.\n");
        EXPECT_EQ(fixture::read_file(input), std::string(b.bytes.begin(), b.bytes.end())) << name;
    }
    EXPECT_EQ(listing(dir), (std::set<std::string>{"db.flt", "hard.flt", "soft.flt"}));

    // recstrip in place is a copy through a temporary: the file is replaced, the symbolic
    // link stays a link.
    EXPECT_EQ(run("recstrip", {input, dir + "/soft.flt", "11"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/soft.flt"));
    EXPECT_EQ(fixture::read_file(input).size(), b.bytes.size() - 4);
}

// A small file system of its own; the test is skipped where mounting is not allowed.
struct small_disk {
    std::string dir;
    bool mounted = false;
    explicit small_disk(const std::string &name) : dir(fresh_folder(name)) {
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m") == 0;
    }
    ~small_disk() {
        if (mounted) umount(dir.c_str());
    }
};

TEST(SafeOutputs, FullDiskLeavesTheOldOutputAndNothingElse) {
    small_disk disk("tmpfs");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string input = fixture::temp_path("full-disk-input.flt");
    fixture::write_file(input, big_database(30000));  // 1.2 MB, its document 0.8 MB
    const std::string old(1500000, 'x');              // leaves 0.5 MB of room
    for (auto [program, name] : {std::pair{"recstrip", "out.flt"}, {"scenepress", "out.wrl"}}) {
        std::string output = disk.dir + "/" + name;
        fixture::write_file(output, std::vector<uint8_t>(old.begin(), old.end()));
        std::vector<std::string> args{input, output};
        if (std::string(program) == "recstrip") args.push_back("31");
        fixture::result r = run(program, args);
        EXPECT_EQ(r.status, 255) << program;
        EXPECT_NE(r.out + r.err, "") << program;
        EXPECT_TRUE(fixture::read_file(output) == old) << program;
        EXPECT_EQ(listing(disk.dir), std::set<std::string>{name}) << program;
        std::filesystem::remove(output);
    }
}

TEST(SafeOutputs, FullOrClosedStandardOutputIsAFailure) {
    fixture::builder b;
    b.header().push().record(2, std::vector<uint8_t>(28)).pop();
    std::string input = b.file("stdout.flt");
    struct use {
        const char *program;
        std::vector<std::string> args;
    };
    for (const use &u : {use{"recdump", {input}}, use{"recfind", {"0", input}}, use{"scenepress", {input}}}) {
        fixture::result full = fixture::run_redirected(u.program, u.args, "/dev/full");
        EXPECT_EQ(full.status, 255) << u.program;
        EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << u.program << full.err;
        fixture::result closed = fixture::run_redirected(u.program, u.args, nullptr);
        EXPECT_EQ(closed.status, 255) << u.program;
        EXPECT_NE(closed.err.find("Bad file descriptor"), std::string::npos) << u.program << closed.err;
        fixture::result fine = fixture::run_redirected(u.program, u.args, "/dev/null");
        EXPECT_EQ(fine.status, 0) << u.program;
        EXPECT_EQ(fine.err, "") << u.program;
    }
}

// Many in-place copies of one file at once: each reads the file it opened, each replaces it
// whole, so the file ends as one complete copy.
TEST(SafeOutputs, ConcurrentInPlaceCopiesLeaveOneWholeFile) {
    std::string dir = fresh_folder("concurrent");
    std::string path = dir + "/same.flt";
    fixture::write_file(path, big_database(60000));
    std::string whole = fixture::read_file(path);
    std::vector<pid_t> runs;
    for (int i = 0; i < 12; i++) {
        std::string exe = fixture::tool_path("recstrip");
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(exe.c_str(), "recstrip", path.c_str(), path.c_str(), "0", (char *)nullptr);
            _exit(127);
        }
        runs.push_back(pid);
    }
    for (pid_t pid : runs) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(fixture::read_file(path) == whole);
    EXPECT_EQ(listing(dir), std::set<std::string>{"same.flt"});
}

// What is no regular file has no size to read up to: refused at open, before any wait for
// a FIFO's writer.
TEST(SafeOutputs, InputThatIsNoRegularFileIsRefused) {
    std::string dir = fresh_folder("irregular");
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &input : {dir, fifo, std::string("/dev/zero")}) {
        std::string refused = "Error: \"" + input + "\" is not a regular file (a directory, a device or a pipe).\n";
        fixture::result dump = run("recdump", {input});
        EXPECT_EQ(dump.status, 255);
        EXPECT_EQ(dump.out, "Error: Could not open '" + input + "' for loading.\n");
        EXPECT_EQ(dump.err, refused);
        fixture::result convert = run("scenepress", {input, dir + "/out.wrl"});
        EXPECT_EQ(convert.status, 255);
        EXPECT_EQ(convert.err, refused + "Error: Couldn't open file named \"" + input + "\".\n");
    }
    EXPECT_EQ(listing(dir), std::set<std::string>{"pipe"});
}

}  // namespace

// scenepress releases the model before it writes the document, but what the release posts
// still follows the document: on one stream holding both, the message that the conversion's
// walk posts comes first and the release's comes last, as when the model was released after.
TEST(SafeOutputs, MessagesOfTheReleaseFollowTheDocument) {
    fixture::builder b;
    b.header().record_of_length(32, 4228).record_of_length(32, 4228).begin(67).i32(8 + 3 * 40).end();
    for (int i = 0; i < 3; i++) b.begin(68).u16(0).u16(0x2000).f64(i).f64(i * i).f64(0).u32(0).u32(0).end();
    b.push().record_of_length(5, 80).push().begin(72).u32(8).u32(48).u32(88).end().pop().pop();
    std::string file = b.file("two-palettes.flt");
    std::string command = fixture::tool_path("scenepress");
    command.insert(0, 1, '\'').append("' '").append(file).append("' 2>&1");
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string both;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) both.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0);
    const std::string message = "ERROR (9): color palette entry: a color palette is already registered\n";
    ASSERT_GT(both.size(), 2 * message.size());
    EXPECT_EQ(both.substr(0, message.size()), message);
    EXPECT_EQ(both.substr(both.size() - message.size()), message);
    EXPECT_NE(both.find("#VRML V1.0 ascii\n"), std::string::npos);
}

namespace {

// How a program is started by run_child: its standard output and error (descriptors of the
// test's, or /dev/null when -1), its file size limit, and whether it inherits SIGPIPE ignored.
struct child_setup {
    int out = -1;
    int err = -1;
    rlim_t file_limit = RLIM_INFINITY;
    bool ignore_sigpipe = false;
};

// Runs a program with the signals it may meet at their default action (or SIGPIPE ignored),
// no core file, and returns its wait status.
int run_child(const std::string &program, const std::vector<std::string> &args, const child_setup &setup) {
    std::string exe = fixture::tool_path(program);
    std::vector<std::string> copies = args;
    std::string name = program;
    std::vector<char *> argv{name.data()};
    for (auto &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(setup.out >= 0 ? setup.out : null, 1);
        dup2(setup.err >= 0 ? setup.err : null, 2);
        struct rlimit no_core = {0, 0}, size = {setup.file_limit, setup.file_limit};
        setrlimit(RLIMIT_CORE, &no_core);
        if (setup.file_limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &size);
        signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool ended_by(int status, int signal_number) { return WIFSIGNALED(status) && WTERMSIG(status) == signal_number; }

}  // namespace

// A message written into a closed pipe (scenepress f out.wrl 2>&1 | head -1) and a document
// beyond the file size limit (ulimit -f) end the program by their signals, as any program;
// neither leaves the temporary, and the old document stays.
TEST(SafeOutputs, ClosedPipeAndFileSizeLimitLeaveNoTemporary) {
    std::string dir = fresh_folder("pipe-limit");
    // Two colour palettes: the conversion says so on standard error, once the output is open.
    fixture::builder b;
    b.header().record_of_length(32, 4228).record_of_length(32, 4228).push().pop();
    std::string messages = dir + "/messages.flt";
    fixture::write_file(messages, b.bytes);
    std::string large = dir + "/large.flt";
    fixture::write_file(large, big());
    std::string output = dir + "/out.wrl";
    const std::set<std::string> files = {"large.flt", "messages.flt", "out.wrl"};

    int closed[2];
    ASSERT_EQ(pipe(closed), 0);
    close(closed[0]);
    fixture::write_file(output, {'o', 'l', 'd'});
    int status = run_child("scenepress", {messages, output}, {.err = closed[1]});
    close(closed[1]);
    EXPECT_TRUE(ended_by(status, SIGPIPE)) << status;
    EXPECT_EQ(fixture::read_file(output), "old");
    EXPECT_EQ(listing(dir), files);

    for (const std::vector<std::string> &args : {std::vector<std::string>{"scenepress", large, output},
                                                 {"recstrip", large, output, "31"},
                                                 {"recmend", large, output}}) {
        SCOPED_TRACE(args[0]);
        status = run_child(args[0], {args.begin() + 1, args.end()}, {.file_limit = 64 << 10});
        EXPECT_TRUE(ended_by(status, SIGXFSZ)) << status;
        EXPECT_EQ(fixture::read_file(output), "old");
        EXPECT_EQ(listing(dir), files);
    }
}

// A listing whose reader goes away (recdump f | head -1) ends by SIGPIPE, silently, as a
// filter does; a program started with SIGPIPE ignored sees the failed write and says so.
TEST(SafeOutputs, ClosedPipeOnStandardOutputEndsTheListing) {
    fixture::builder b;
    b.header();
    for (int i = 0; i < 20000; i++) b.record(31, {'t', 'e', 'x', 't'});
    std::string input = b.file("long-listing.flt");
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        int listing_pipe[2];
        ASSERT_EQ(pipe(listing_pipe), 0);
        std::string err_path = fixture::temp_path(ignore ? "pipe-ignored.err" : "pipe.err");
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(err, 0);
        // The reader takes the first line and goes.
        pid_t reader = fork();
        if (reader == 0) {
            close(listing_pipe[1]);
            char c;
            while (read(listing_pipe[0], &c, 1) == 1 && c != '\n') {
            }
            _exit(0);
        }
        close(listing_pipe[0]);
        int status = run_child("recdump", {input}, {.out = listing_pipe[1], .err = err, .ignore_sigpipe = ignore});
        close(listing_pipe[1]);
        close(err);
        waitpid(reader, nullptr, 0);
        if (ignore) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
            EXPECT_EQ(fixture::read_file(err_path), "Error: Couldn't write to standard output: Broken pipe.\n");
        } else {
            EXPECT_TRUE(ended_by(status, SIGPIPE)) << status;
            EXPECT_EQ(fixture::read_file(err_path), "");
        }
    }
}

// An output path as long as the system takes: the temporary beside it fits too.
TEST(SafeOutputs, OutputPathsAsLongAsTheSystemTakes) {
    std::string dir = fresh_folder("long-path");
    std::string output = fixture::longest_path(dir);
    ASSERT_EQ(output.size(), (size_t)PATH_MAX - 1);
    fixture::builder b;
    b.header().push().pop();
    std::string input = b.file("long-path.flt");
    const std::string flt(b.bytes.begin(), b.bytes.end());
    struct use {
        std::vector<std::string> args;
        std::string contents;
        std::string err;
    } uses[] = {
        {{"scenepress", input, output}, run("scenepress", {input}).out, ""},
        {{"recstrip", input, output, "31"}, flt, ""},
        {{"recmend", input, output}, flt, "sound: 3 records, 332 bytes, copied unchanged\n"},
    };
    for (const use &u : uses) {
        SCOPED_TRACE(u.args[0]);
        fixture::result r = run(u.args[0], {u.args.begin() + 1, u.args.end()});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, u.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(fixture::read_file(output) == u.contents);
        EXPECT_EQ(listing(output.substr(0, output.rfind('/'))).size(), 1u);
    }
}
