// The bfile stream against a plain in-memory model of the same operations.
//
// Reading: a file of a chosen size (around the 4096-byte block boundaries too) is read with a
// random series of reads of every width, block reads, peeks, rewinds, put-back values, hex
// dumps and views into the loaded block; after each step the values, the counts, the position and the dump text must be the
// model's. Writing: a random series of writes must leave exactly the model's bytes in the
// file.
//
// Put-back values (bfile_unread_uint32): the four bytes before the position read as the value
// until the next one is put back, however often their block is loaded again. The bytes of an
// earlier value may read as that value or as the file's while its block stays loaded, so the
// model accepts both there.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "fuzz_input.h"

namespace fuzzcheck {

struct bfile_model {
    std::vector<uint8_t> file;
    uint64_t position = 0;
    bool has_patch = false;
    uint64_t patch_at = 0;
    uint8_t patch[4] = {};
    std::map<uint64_t, std::set<uint8_t>> stale;  // bytes of earlier put-back values

    uint64_t size() const { return file.size(); }
    uint8_t byte_at(uint64_t p) const {
        if (has_patch && p >= patch_at && p < patch_at + 4) return patch[p - patch_at];
        return file[p];
    }
    bool acceptable(uint64_t p, uint8_t b) const {
        if (b == byte_at(p)) return true;
        if (has_patch && p >= patch_at && p < patch_at + 4) return false;
        auto it = stale.find(p);
        return it != stale.end() && it->second.count(b);
    }
    // The next n bytes as a read of n bytes takes them (0 past the end), advancing.
    std::vector<uint64_t> take(unsigned n) {
        std::vector<uint64_t> where;
        for (unsigned i = 0; i < n; i++) {
            if (position < size())
                where.push_back(position++);
            else
                where.push_back(UINT64_MAX);
        }
        return where;
    }
    void unread(uint32_t value) {
        if (position < 4) return;
        if (has_patch)
            for (int k = 0; k < 4; k++) stale[patch_at + k].insert(patch[k]);
        has_patch = true;
        patch_at = position - 4;
        for (int k = 0; k < 4; k++) patch[k] = (uint8_t)(value >> (24 - 8 * k));
        position -= 4;
    }
};

// A value read through the stream against the model's bytes for it, most significant first.
inline bool value_matches(const bfile_model &m, const std::vector<uint64_t> &where, uint64_t value) {
    unsigned n = (unsigned)where.size();
    for (unsigned i = 0; i < n; i++) {
        uint8_t b = (uint8_t)(value >> (8 * (n - 1 - i)));
        if (where[i] == UINT64_MAX) {
            if (b != 0) return false;
        } else if (!m.acceptable(where[i], b)) {
            return false;
        }
    }
    return true;
}

// The hex dump of the model's bytes as the stream prints it: lines of up to 15 bytes with
// their offset, the bytes in groups of three, the fill, and the text column.
inline std::string model_dump_line(uint64_t at, const uint8_t *bytes, unsigned k) {
    std::string line = format("0x%06llx:  ", (unsigned long long)at);
    for (unsigned g = 0; g < k; g += 3) {
        unsigned n = k - g < 3 ? k - g : 3;
        for (unsigned i = 0; i < n; i++) line += format("%02x", bytes[g + i]);
        line += ' ';
    }
    if (k < 15) line.append(2 * (15 - k) - 1 + (18 - k) / 3, ' ');
    line += " \"";
    for (unsigned i = 0; i < k; i++) line += (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? (char)bytes[i] : '.';
    line += "\"\n";
    return line;
}

inline std::string captured_dump(bfile *f, uint32_t count, uint32_t *result) {
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    if (!out) std::abort();
    *result = bfile_dump(f, out, count);
    std::fclose(out);
    std::string s(text, length);
    std::free(text);
    return s;
}

// Checks a dump's text line by line against the model's bytes, which may hold bytes of an
// earlier put-back value (see above): each line is rebuilt from the bytes the stream showed
// once they are found acceptable.
inline bool dump_matches(const bfile_model &m, uint64_t start, uint32_t count, bool reached_end,
                         const std::string &text) {
    std::string expected;
    uint64_t at = start;
    size_t cursor = 0;
    uint32_t done = 0;
    while (done < count) {
        unsigned k = count - done < 15 ? count - done : 15;
        uint8_t bytes[15];
        for (unsigned i = 0; i < k; i++) bytes[i] = m.byte_at(at + i);
        // Where stale bytes are possible, take the stream's hex digits for them when acceptable.
        size_t hex = cursor + format("0x%06llx:  ", (unsigned long long)at).size();
        for (unsigned i = 0; i < k; i++) {
            size_t digit = hex + 2 * i + i / 3;
            if (digit + 2 <= text.size()) {
                unsigned shown;
                if (std::sscanf(text.substr(digit, 2).c_str(), "%2x", &shown) == 1 &&
                    m.acceptable(at + i, (uint8_t)shown))
                    bytes[i] = (uint8_t)shown;
            }
        }
        std::string line = model_dump_line(at, bytes, k);
        expected += line;
        cursor += line.size();
        at += k;
        done += k;
    }
    if (reached_end) expected += format("0x%06llx:  [reached end of file]\n", (unsigned long long)at);
    return expected == text;
}

inline std::string check_bfile_read(input_reader &r) {
    bfile_model m;
    size_t size;
    switch (r.u8() % 4) {
        case 0: size = r.u8() % 40; break;
        case 1: size = 4096 * (1 + r.u8() % 3) + (int)(r.u8() % 17) - 8; break;
        default: size = r.u16() % (3 * 4096 + 100); break;
    }
    xorshift gen(r.u32());
    m.file.resize(size);
    for (auto &b : m.file) b = (uint8_t)gen.next();
    memory_file file("bfile_read");
    file.write(m.file);
    bfile *f = bfile_open(file.path());
    if (!f) std::abort();
    std::string problem;
    if (bfile_get_size(f) != size) problem = "size taken at open is not the file's";
    for (int step = 0; problem.empty() && !r.empty() && step < 2000; step++) {
        uint8_t op = r.u8() % 14;
        uint64_t before = m.position;
        switch (op) {
            case 0: {
                auto where = m.take(1);
                if (!value_matches(m, where, bfile_read_uint8(f))) problem = "read_uint8";
                break;
            }
            case 1: {
                auto where = m.take(2);
                if (!value_matches(m, where, bfile_read_uint16(f))) problem = "read_uint16";
                break;
            }
            case 2: {
                auto where = m.take(2);
                if (!value_matches(m, where, (uint16_t)bfile_read_int16(f))) problem = "read_int16";
                break;
            }
            case 3: {
                auto where = m.take(4);
                if (!value_matches(m, where, bfile_read_uint32(f))) problem = "read_uint32";
                break;
            }
            case 4: {
                auto where = m.take(4);
                if (!value_matches(m, where, (uint32_t)bfile_read_int32(f))) problem = "read_int32";
                break;
            }
            case 5: {
                auto where = m.take(4);
                float v = bfile_read_float32(f);
                uint32_t bits;
                std::memcpy(&bits, &v, 4);
                if (!value_matches(m, where, bits)) problem = "read_float32";
                break;
            }
            case 6: {
                auto where = m.take(8);
                double v = bfile_read_float64(f);
                uint64_t bits;
                std::memcpy(&bits, &v, 8);
                if (!value_matches(m, where, bits)) problem = "read_float64";
                break;
            }
            case 7: {
                uint32_t count = r.u8() < 16 ? r.u32() : r.u16() % 9000;
                uint64_t remaining = m.size() - m.position;
                uint32_t expect = count > remaining ? (uint32_t)remaining : count;
                std::vector<uint8_t> got(expect + 1);
                uint32_t n = bfile_read_bytes(f, got.data(), count);
                if (n != expect) {
                    problem = format("read_bytes(%u) returned %u, not %u", count, n, expect);
                    break;
                }
                for (uint32_t i = 0; i < n; i++)
                    if (!m.acceptable(m.position + i, got[i])) {
                        problem = format("read_bytes(%u): byte %u", count, i);
                        break;
                    }
                m.position += n;
                break;
            }
            case 8: {
                uint16_t v = bfile_peek_uint16(f);
                if (m.size() - m.position < 2) {
                    if (v != 0) problem = "peek with fewer than 2 bytes left is not 0";
                } else if (!value_matches(m, {m.position, m.position + 1}, v)) {
                    problem = "peek_uint16";
                }
                break;
            }
            case 9: {
                uint32_t count = r.u8() < 16 ? r.u32() : r.u16() % 9000;
                uint32_t expect = count > m.position ? (uint32_t)m.position : count;
                uint32_t n = bfile_rewind(f, count);
                if (n != expect) problem = format("rewind(%u) returned %u, not %u", count, n, expect);
                m.position -= expect;
                break;
            }
            case 10: {
                uint32_t v = r.u32();
                bfile_unread_uint32(f, v);
                m.unread(v);
                break;
            }
            case 11: {
                uint32_t count = r.u8() % 100;
                uint64_t remaining = m.size() - m.position;
                bool reached_end = count > remaining;
                uint32_t expect = reached_end ? (uint32_t)remaining : count;
                uint32_t n;
                std::string text = captured_dump(f, count, &n);
                if (n != expect)
                    problem = format("dump(%u) returned %u, not %u", count, n, expect);
                else if (!dump_matches(m, m.position, expect, reached_end, text))
                    problem =
                        format("dump(%u) at %llu printed: %s", count, (unsigned long long)m.position, text.c_str());
                m.position += expect;
                break;
            }
            case 12: {
                // A view of the next bytes: there whenever they lie in one block of the file,
                // holding what reads would give; consumed only by a skip.
                uint32_t count = r.u8() < 32 ? r.u16() % 4200 : r.u8() % 64;
                const uint8_t *view = bfile_view(f, count);
                bool one_block = m.position + count <= m.size() &&
                                 (count == 0 || m.position / 4096 == (m.position + count - 1) / 4096);
                if (!view) {
                    if (one_block) problem = format("no view of %u bytes within one block", count);
                    break;
                }
                if (m.position + count > m.size()) {
                    problem = format("a view of %u bytes reaches past the end", count);
                    break;
                }
                for (uint32_t i = 0; i < count && problem.empty(); i++)
                    if (!m.acceptable(m.position + i, view[i])) problem = format("view(%u): byte %u", count, i);
                if (problem.empty() && (r.u8() & 1)) {
                    bfile_skip(f, count);
                    m.position += count;
                }
                break;
            }
            default: {
                if (bfile_get_size(f) != m.size()) problem = "size";
                if (bfile_get_remaining(f) != m.size() - m.position) problem = "remaining";
                if ((bfile_at_end(f) != 0) != (m.position == m.size())) problem = "at_end";
                break;
            }
        }
        if (problem.empty() && bfile_get_position(f) != m.position)
            problem = format("position %llu after operation %d, not %llu (was %llu)",
                             (unsigned long long)bfile_get_position(f), op, (unsigned long long)m.position,
                             (unsigned long long)before);
        if (!problem.empty()) problem = format("file of %zu bytes, step %d: ", size, step) + problem;
    }
    bfile_close(f);
    return problem;
}

inline std::string check_bfile_write(input_reader &r) {
    memory_file file("bfile_write");
    bfile *f = bfile_create(file.path());
    if (!f) std::abort();
    std::vector<uint8_t> expected;
    xorshift gen(r.u32());
    auto put = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) expected.push_back((uint8_t)(v >> (8 * i)));
    };
    std::string problem;
    for (int step = 0; !r.empty() && step < 2000 && expected.size() < (1u << 20); step++) {
        uint8_t op = r.u8() % 9;
        uint32_t v = r.u32();
        switch (op) {
            case 0: bfile_write_uint8(f, (uint8_t)v), put(v & 0xFF, 1); break;
            case 1: bfile_write_uint16(f, (uint16_t)v), put(v & 0xFFFF, 2); break;
            case 2: bfile_write_int16(f, (int16_t)v), put(v & 0xFFFF, 2); break;
            case 3: bfile_write_uint32(f, v), put(v, 4); break;
            case 4: bfile_write_int32(f, (int32_t)v), put(v, 4); break;
            case 5: {
                float x;
                std::memcpy(&x, &v, 4);
                bfile_write_float32(f, x);
                put(v, 4);
                break;
            }
            case 6: {
                uint64_t bits = (uint64_t)v << 32 | gen.next();
                double x;
                std::memcpy(&x, &bits, 8);
                bfile_write_float64(f, x);
                put(bits, 8);
                break;
            }
            case 7: {
                std::vector<uint8_t> block(v % 9000);
                for (auto &b : block) b = (uint8_t)gen.next();
                if (bfile_write_bytes(f, block.data(), (uint32_t)block.size()) != block.size())
                    problem = "write_bytes did not return its count";
                expected.insert(expected.end(), block.begin(), block.end());
                break;
            }
            default: bfile_flush(f); break;
        }
        if (problem.empty() && bfile_get_position(f) != expected.size())
            problem = format("position %llu after %zu bytes written", (unsigned long long)bfile_get_position(f),
                             expected.size());
        if (!problem.empty()) break;
    }
    if (!bfile_close(f) && problem.empty()) problem = "close reported a failed write";
    if (problem.empty() && file.read() != expected)
        problem = "the file does not hold the bytes written: " + first_difference(expected, file.read());
    return problem;
}

inline std::string check_bfile(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    input_reader r(data, size);
    if (r.u8() & 1) return check_bfile_write(r);
    return check_bfile_read(r);
}

}  // namespace fuzzcheck
