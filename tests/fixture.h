// Test fixtures: a builder that writes OpenFlight records into bytes, temporary files,
// and a runner that captures a program's output.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace fixture {

// Writes big-endian records. begin()/end() frame a record and fill in its length;
// end_as() stores a chosen length instead (to build malformed files).
class builder {
   public:
    std::vector<uint8_t> bytes;

    builder &u8(uint8_t v);
    builder &u16(uint16_t v);
    builder &i16(int16_t v) { return u16((uint16_t)v); }
    builder &u32(uint32_t v);
    builder &i32(int32_t v) { return u32((uint32_t)v); }
    builder &f32(float v);
    builder &f64(double v);
    builder &raw(const std::vector<uint8_t> &v);
    builder &zeros(size_t n);
    // Text in a field of `width` bytes, zero-filled (and cut to the width).
    builder &text(const std::string &s, size_t width);

    builder &begin(uint16_t opcode);
    builder &end();
    builder &end_as(uint16_t length);
    // A record of the given opcode holding `body` (length 4 + body size).
    builder &record(uint16_t opcode, const std::vector<uint8_t> &body = {});
    // A record padded with zeros to `length` bytes.
    builder &record_of_length(uint16_t opcode, uint16_t length);

    builder &push() { return record(10); }
    builder &pop() { return record(11); }
    builder &push_subface() { return record(19); }
    builder &pop_subface() { return record(20); }
    // A header record of `length` bytes with the format revision set.
    builder &header(int32_t format_revision = 1570, uint16_t length = 324);

    size_t size() const { return bytes.size(); }
    builder &truncate(size_t n);
    // Writes the bytes to a fresh temporary file and returns its path.
    std::string file(const std::string &name = "fixture.flt") const;

   private:
    std::vector<size_t> open_;
};

// A fresh temporary directory per test process; paths inside it.
std::string temp_path(const std::string &name);
// An empty folder of that name in the temporary folder (emptied when it exists), and the
// names it holds: a stray temporary file shows in the listing.
std::string fresh_folder(const std::string &name);
std::set<std::string> listing(const std::string &dir);
// A path of PATH_MAX - 1 bytes, the longest the system takes, in `dir`: its folders are made,
// its last part (a name of 100 bytes) is not.
std::string longest_path(const std::string &dir);
// The bytes of one record: opcode, length and body, or a record padded with zeros.
std::vector<uint8_t> record_bytes(uint16_t opcode, const std::vector<uint8_t> &body = {});
std::vector<uint8_t> record_bytes_of_length(uint16_t opcode, uint16_t length);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

struct result {
    std::string out;
    std::string err;
    int status;  // exit code as a shell sees it (255 for -1), or 128 + signal
};

// Runs a built program of the project (recdump, recfind, recstrip, scenepress).
result run(const std::string &program, const std::vector<std::string> &args);
// The same with standard output sent to `stdout_path` (such as /dev/full), or closed when it
// is null; `out` then stays empty.
result run_redirected(const std::string &program, const std::vector<std::string> &args, const char *stdout_path);
std::string tool_path(const std::string &program);

// The folder of real-world files, or "" when it is absent.
std::string corpus_dir();
std::vector<std::string> corpus_files();

}  // namespace fixture
