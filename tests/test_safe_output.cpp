// Replacing output files only by complete ones: commit, abort, links, permissions,
// non-regular outputs, write failures and the cleanup on signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>

#include "fixture.h"
#include "modeldb.h"

using namespace modeldb;

namespace {

// A fresh folder per test, so that a stray temporary shows in its listing.
std::string fresh_folder(const std::string &name) { return fixture::fresh_folder("so-" + name); }
using fixture::listing;

void put(const std::string &path, const std::string &text) {
    fixture::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// stat follows symbolic links, so this gives the mode of the file a link leads to. The mask leaves
// only the nine permission bits.
mode_t mode_of(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(SafeOutput, ReplacesOnlyOnCommitAndKeepsTheOldFileOtherwise) {
    std::string dir = fresh_folder("commit");
    std::string path = dir + "/out.txt";
    put(path, "old");
    // With the common umask of 022 a new file would get 0640 only by being given it, so finding
    // this mode after the commit shows it was carried over from the old file.
    chmod(path.c_str(), 0640);

    safe_output *out = safe_output_open(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("new contents", safe_output_stream(out));
    // The flush moves the text out of the stdio buffer, so the check that follows sees the old
    // file while the new bytes are already on their way to disk.
    std::fflush(safe_output_stream(out));
    EXPECT_EQ(fixture::read_file(path), "old");  // the new text waits beside it
    // The two entries are the untouched output and the temporary in the same folder.
    EXPECT_EQ(listing(dir).size(), 2u);
    ASSERT_EQ(safe_output_commit(out), 1);
    EXPECT_EQ(fixture::read_file(path), "new contents");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.txt"});

    // The same path can be opened again once the first output is finished. Abort must drop the
    // temporary and leave the committed text in place.
    out = safe_output_open(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("abandoned", safe_output_stream(out));
    safe_output_abort(out);
    EXPECT_EQ(fixture::read_file(path), "new contents");
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.txt"});
}

TEST(SafeOutput, NewFileGetsTheUsualPermissions) {
    std::string dir = fresh_folder("new");
    // The usual creation mode 0666 without the bits of 027 is 0640. The old mask returns before
    // the commit, so the expected mode depends on the mask in force at the open.
    mode_t old_mask = umask(027);
    safe_output *out = safe_output_open((dir + "/fresh").c_str(), "wb");
    umask(old_mask);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(safe_output_commit(out), 1);
    EXPECT_EQ(mode_of(dir + "/fresh"), 0640u);
}

TEST(SafeOutput, SymbolicLinksAreFollowed) {
    std::string dir = fresh_folder("links");
    std::filesystem::create_directory(dir + "/real");
    put(dir + "/real/target", "old");
    // The link texts are relative to the folder holding the link. link2 reaches real/target
    // through link, and dangling names a file that does not exist until the commit creates it.
    ASSERT_EQ(symlink("real/target", (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("link", (dir + "/link2").c_str()), 0);
    ASSERT_EQ(symlink("real/missing", (dir + "/dangling").c_str()), 0);

    for (const char *name : {"/link2", "/dangling"}) {
        safe_output *out = safe_output_open((dir + name).c_str(), "w");
        ASSERT_NE(out, nullptr) << name;
        std::fputs(name, safe_output_stream(out));
        ASSERT_EQ(safe_output_commit(out), 1) << name;
    }
    EXPECT_EQ(fixture::read_file(dir + "/real/target"), "/link2");
    EXPECT_EQ(fixture::read_file(dir + "/real/missing"), "/dangling");
    // Renaming a temporary over the link itself would turn it into a regular file, so the links
    // must still be links and the text must be at their far end.
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/dangling"));
    EXPECT_EQ(listing(dir + "/real"), (std::set<std::string>{"missing", "target"}));
}

TEST(SafeOutput, NonRegularOutputsAreWrittenDirectly) {
    std::string dir = fresh_folder("fifo");
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until some process opens it for reading, so the reader has
    // to exist before the output is opened.
    pid_t reader = fork();
    if (reader == 0) {
        FILE *in = std::fopen(fifo.c_str(), "r");
        char text[16] = {};
        // fread asks for 15 bytes and so keeps reading until end of file, which comes when the
        // writer closes its end. The parent must therefore commit before it waits for the child.
        size_t n = in ? std::fread(text, 1, sizeof text - 1, in) : 0;
        // _exit ends the child without running the test program's exit handlers or flushing stdio
        // buffers copied by the fork.
        _exit(n == 5 && std::string(text) == "piped" ? 0 : 1);
    }
    safe_output *out = safe_output_open(fifo.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("piped", safe_output_stream(out));
    EXPECT_EQ(safe_output_commit(out), 1);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(listing(dir), std::set<std::string>{"pipe"});

    out = safe_output_open("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    // A null temp marks an output written in place, with nothing to rename at the commit.
    EXPECT_EQ(out->temp, nullptr);
    EXPECT_EQ(safe_output_commit(out), 1);

    // A full device fails at the commit with the system's reason.
    out = safe_output_open("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    // The single byte stays in the stdio buffer, so the device's refusal shows only when the
    // commit flushes it.
    std::fputs("x", safe_output_stream(out));
    EXPECT_EQ(safe_output_commit(out), 0);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(SafeOutput, OpenFailuresCreateNothingAndSayWhy) {
    std::string dir = fresh_folder("fail");
    EXPECT_EQ(safe_output_open((dir + "/no/such/folder").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(safe_output_open(dir.c_str(), "w"), nullptr);  // a directory, opened directly
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(listing(dir).empty());
}

// A write beyond the file size limit fails like a full disk, on a regular file.
TEST(SafeOutput, FailedWriteKeepsTheOldOutput) {
    std::string dir = fresh_folder("limit");
    std::string path = dir + "/out.bin";
    put(path, "old");
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    // The limit is 65536 bytes, while the loop below offers 100000 values of 4 bytes, 400000 in
    // all, so the writing has to fail partway.
    small.rlim_cur = 1 << 16;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    safe_output *out = safe_output_open(path.c_str(), "wb");
    bool opened = out != nullptr;
    bfile *f = opened ? bfile_create_stream(safe_output_stream(out), path.c_str()) : nullptr;
    testing::internal::CaptureStderr();
    for (int i = 0; f && i < 100000; i++) bfile_write_uint32(f, (uint32_t)i);
    int closed = bfile_close(f);
    // errno is saved at once, because the calls that follow may overwrite it.
    int reason = errno;
    std::string err = testing::internal::GetCapturedStderr();
    // A commit here would replace the old file with a truncated one, so the result of the close
    // decides which of the two calls ends the output.
    if (closed)
        safe_output_commit(out);
    else
        safe_output_abort(out);

    // Limit and handler are restored before the first assertion that can leave the test, or they
    // would stay in force for later tests in this process.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(opened);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(reason, EFBIG);
    // Said once, not once per buffer.
    EXPECT_EQ(err, "Error: fwrite() failed on \"" + path + "\": File too large.\n");
    EXPECT_EQ(fixture::read_file(path), "old");
    EXPECT_EQ(listing(dir), std::set<std::string>{"out.bin"});
}

// Every signal that ends the process removes the temporaries, and the process still ends by
// that signal: the requests, a closed pipe, the file size and CPU limits, the faults.
TEST(SafeOutput, SignalsRemoveTheTemporary) {
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,     SIGXFSZ,
                                SIGXCPU, SIGALRM, SIGUSR1, SIGABRT, SIGRTMIN + 1};
#ifndef __SANITIZE_ADDRESS__
    signals.push_back(SIGSEGV);  // AddressSanitizer keeps that one for its own report
#endif
    for (int signal_number : signals) {
        std::string dir = fresh_folder("signal" + std::to_string(signal_number));
        std::string path = dir + "/out.txt";
        put(path, "old");
        pid_t child = fork();
        if (child == 0) {
            // The signals that dump core would leave a core file in the test's folder.
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            safe_output *first = safe_output_open(path.c_str(), "w");
            safe_output *second = safe_output_open((dir + "/other.txt").c_str(), "w");
            if (!first || !second) _exit(2);
            std::fputs("half of it", safe_output_stream(first));
            std::fflush(safe_output_stream(first));
            raise(signal_number);
            _exit(3);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number;
        EXPECT_EQ(fixture::read_file(path), "old");
        EXPECT_EQ(listing(dir), std::set<std::string>{"out.txt"}) << signal_number;
    }
}

// A signal that the process ignores before its first output stays ignored: a closed pipe is
// then a failed write, which the program reports.
TEST(SafeOutput, AnIgnoredSignalStaysIgnored) {
    std::string dir = fresh_folder("ignored");
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_IGN);
        safe_output *out = safe_output_open((dir + "/out.txt").c_str(), "w");
        if (!out) _exit(2);
        raise(SIGPIPE);
        safe_output_abort(out);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(listing(dir).empty());
}

// Output paths as long as the system takes (PATH_MAX - 1 bytes) and last parts of NAME_MAX
// bytes: the temporary's name, a few bytes longer, must fit as well.
TEST(SafeOutput, PathsAsLongAsTheSystemTakes) {
    std::string dir = fresh_folder("long");
    std::string longest = fixture::longest_path(dir);
    std::string folder = longest.substr(0, longest.rfind('/'));
    ASSERT_EQ(longest.size(), (size_t)PATH_MAX - 1);
    std::string widest = dir + "/" + std::string(NAME_MAX, 'n');
    for (const std::string &path : {longest, widest}) {
        SCOPED_TRACE(path.size());
        for (const char *text : {"new", "newer"}) {
            safe_output *out = safe_output_open(path.c_str(), "w");
            ASSERT_NE(out, nullptr) << std::strerror(errno);
            std::fputs(text, safe_output_stream(out));
            ASSERT_EQ(safe_output_commit(out), 1) << std::strerror(errno);
            EXPECT_EQ(fixture::read_file(path), text);
        }
        std::string parent = path.substr(0, path.rfind('/'));
        EXPECT_EQ(listing(parent).size(), parent == dir ? 2u : 1u);  // the file, and the first folder
    }
    // One byte more is refused as the system refuses it, and nothing is made.
    EXPECT_EQ(safe_output_open((longest + "g").c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(safe_output_open((dir + "/" + std::string(NAME_MAX + 1, 'n')).c_str(), "w"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(listing(folder).size(), 1u);
}

TEST(SafeOutput, SameFileFollowsLinks) {
    std::string dir = fresh_folder("same");
    // Both files have the same contents, so a comparison by content would wrongly match a and b. A
    // missing file matches nothing.
    put(dir + "/a", "x");
    put(dir + "/b", "x");
    ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/hard").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir + "/soft").c_str()), 0);
    EXPECT_TRUE(safe_output_same_file((dir + "/a").c_str(), (dir + "/hard").c_str()));
    EXPECT_TRUE(safe_output_same_file((dir + "/a").c_str(), (dir + "/soft").c_str()));
    EXPECT_TRUE(safe_output_same_file((dir + "/a").c_str(), (dir + "/./a").c_str()));
    EXPECT_FALSE(safe_output_same_file((dir + "/a").c_str(), (dir + "/b").c_str()));
    EXPECT_FALSE(safe_output_same_file((dir + "/a").c_str(), (dir + "/missing").c_str()));
}

}  // namespace

// With standard error closed, a temporary that took descriptor 2 would receive the
// program's messages.
TEST(SafeOutput, TemporaryNeverTakesAStandardDescriptor) {
    std::string dir = fresh_folder("fd");
    pid_t child = fork();
    if (child == 0) {
        // The system hands out the lowest free descriptor, so after this a plain open would get 2
        // and the message written to stderr would land in the document.
        close(2);
        safe_output *out = safe_output_open((dir + "/out.txt").c_str(), "w");
        if (!out) _exit(2);
        int fd = fileno(safe_output_stream(out));
        std::fputs("message\n", stderr);
        std::fflush(stderr);
        std::fputs("document\n", safe_output_stream(out));
        // The commit runs only if the descriptor is above 2, so a wrong one also leaves out.txt
        // missing for the parent's last check.
        _exit(fd > 2 && safe_output_commit(out) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fixture::read_file(dir + "/out.txt"), "document\n");
}
