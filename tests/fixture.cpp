/*
 * Builds binary records in memory, puts them in files, and runs programs while collecting what
 * they print. The builder appends to one byte vector and keeps a stack of open record offsets,
 * through which each length is patched in when its record closes. Finished bytes go to a temporary
 * folder that is made on first use and shared by the whole process. The runner sends a program's
 * output to files in that same folder, waits for it to end, then reads them back. The counters
 * that keep file names apart are plain statics, so calls that use them belong on one thread.
 */
#include "fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

// Programs that only build files (the sample generator) link this file without the test
// build's locations.
#ifndef MODELDB_BIN_DIR
#define MODELDB_BIN_DIR "."
#endif
#ifndef MODELDB_CORPUS_DIR
#define MODELDB_CORPUS_DIR ""
#endif

namespace fixture {

builder &builder::u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
}
// Shifting makes the byte order independent of the host: 0x1234 is stored as 0x12, 0x34. The wider
// writers all come down to this one.
builder &builder::u16(uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
builder &builder::u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
builder &builder::f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return u32(b);
}
builder &builder::f64(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return u32(b >> 32).u32(b & 0xFFFFFFFF);
}
builder &builder::raw(const std::vector<uint8_t> &v) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
}
builder &builder::zeros(size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
}
// A string that fills the width gets no terminating zero.
builder &builder::text(const std::string &s, size_t width) {
    for (size_t i = 0; i < width; i++) u8(i < s.size() ? (uint8_t)s[i] : 0);
    return *this;
}

// Remembers where the record starts and writes 0 as its length until end() or end_as() patches it.
// Each begin() needs one of them, and the innermost open record closes first.
builder &builder::begin(uint16_t opcode) {
    open_.push_back(bytes.size());
    return u16(opcode).u16(0);
}
// The length counts the four bytes of opcode and length too, so a 20-byte body gives 24. It has to
// fit 16 bits, which limits a body to 65531 bytes.
builder &builder::end() {
    size_t start = open_.back();
    return end_as((uint16_t)(bytes.size() - start));
}
builder &builder::end_as(uint16_t length) {
    size_t start = open_.back();
    open_.pop_back();
    bytes[start + 2] = length >> 8;
    bytes[start + 3] = length & 0xFF;
    return *this;
}
builder &builder::record(uint16_t opcode, const std::vector<uint8_t> &body) { return begin(opcode).raw(body).end(); }
// The opcode and length are written even when `length` is below 4: a length of 2 gives four bytes
// that claim to be two.
builder &builder::record_of_length(uint16_t opcode, uint16_t length) {
    return begin(opcode).zeros(length > 4 ? length - 4 : 0).end_as(length);
}
builder &builder::header(int32_t format_revision, uint16_t length) {
    begin(1).text("db", 8).i32(format_revision);
    // Opcode, length, text and revision take 4 + 8 + 4 = 16 bytes, the smallest length accepted.
    // Below that the unsigned subtraction in the next statement would wrap to a huge count. The
    // default 324 adds 308 zeros.
    if (bytes.size() - open_.back() > length) throw std::logic_error("header shorter than its fields");
    return zeros(length - (bytes.size() - open_.back())).end();
}
builder &builder::truncate(size_t n) {
    // Without the minimum, resize would pad a shorter buffer with zeros.
    bytes.resize(std::min(n, bytes.size()));
    return *this;
}

// One folder per test process, removed when the process ends; a forked child that exits
// leaves it to the process that made it.
struct temp_folder {
    std::string path;
    pid_t owner;
    temp_folder() : owner(getpid()) {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/modeldb-test-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~temp_folder() {
        // The overload with an error code keeps a failed removal from throwing out of a
        // destructor, which would end the process.
        std::error_code ignored;
        if (getpid() == owner) std::filesystem::remove_all(path, ignored);
    }
};

static std::string temp_dir() {
    static temp_folder folder;
    return folder.path;
}

std::string temp_path(const std::string &name) { return temp_dir() + "/" + name; }

std::string fresh_folder(const std::string &name) {
    std::string dir = temp_path(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    return dir;
}

std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    for (auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

std::string longest_path(const std::string &dir) {
    std::string folder = dir;
    auto add_folder = [&](size_t size) {
        folder.append(1, '/').append(size, 'd');
        // mkdir also fails on a folder that exists, so a second call with the same `dir` throws.
        if (mkdir(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder);
    };
    // Folders of up to 250 bytes, then one that leaves 101 bytes: a slash and the name.
    while (PATH_MAX - 1 - folder.size() > 101 + 251) add_folder(250);
    // With PATH_MAX 4096 and a `dir` of 30 bytes, the loop adds 15 folders of 251 bytes and leaves
    // 300. This one takes a slash and 198 letters, leaving exactly 101.
    add_folder(PATH_MAX - 1 - folder.size() - 101 - 1);
    return folder + "/" + std::string(100, 'f');
}

std::vector<uint8_t> record_bytes(uint16_t opcode, const std::vector<uint8_t> &body) {
    builder b;
    b.record(opcode, body);
    return b.bytes;
}

std::vector<uint8_t> record_bytes_of_length(uint16_t opcode, uint16_t length) {
    builder b;
    b.record_of_length(opcode, length);
    return b.bytes;
}

std::string builder::file(const std::string &name) const {
    // The number keeps files of the same name apart within the process.
    static int serial = 0;
    std::string path = temp_path(std::to_string(++serial) + "-" + name);
    write_file(path, bytes);
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

std::string tool_path(const std::string &program) {
    std::string dir = MODELDB_BIN_DIR;
    return dir + "/" + program;
}

namespace {

result spawn(const std::string &program, const std::vector<std::string> &args, bool capture_out,
             const char *stdout_path) {
    static int serial = 0;
    std::string base = temp_path("run" + std::to_string(++serial));
    std::string out_path = base + ".out", err_path = base + ".err";
    std::string exe = tool_path(program);
    std::vector<char *> argv;
    std::string name = program;
    argv.push_back(name.data());
    // argv needs writable strings, so it points into these copies, which must stay unchanged until
    // the program has started.
    std::vector<std::string> copies = args;
    for (auto &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files rather than pipes, so a program that prints a lot cannot block while
    // waitpid waits for it. A given `stdout_path` is opened without O_CREAT and must already
    // exist.
    if (capture_out)
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else if (stdout_path)
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
    else
        posix_spawn_file_actions_addclose(&actions, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + exe);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    result r;
    if (capture_out) r.out = read_file(out_path);
    r.err = read_file(err_path);
    // An exit code of -1 arrives as 255, and a program killed by signal 11 gives 139.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace

result run(const std::string &program, const std::vector<std::string> &args) {
    return spawn(program, args, true, nullptr);
}

result run_redirected(const std::string &program, const std::vector<std::string> &args, const char *stdout_path) {
    return spawn(program, args, false, stdout_path);
}

std::string corpus_dir() {
    const char *env = std::getenv("MODELDB_CORPUS");
    // A variable that is set but empty counts as unset.
    std::string dir = env && *env ? env : MODELDB_CORPUS_DIR;
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : "";
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> files;
    std::string dir = corpus_dir();
    if (dir.empty()) return files;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".flt") files.push_back(e.path().string());
    // Directory iteration has no specified order; sorting makes it repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace fixture
