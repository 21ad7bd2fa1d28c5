// Writes mutated copies of OpenFlight files for fuzz/mutate-check.sh: truncations, bit
// flips, changed record lengths and size fields, records removed, repeated or spliced in from
// another file. Deterministic: file i of a run depends only on i and the bases.
//
//   fuzz_mutate OUTDIR FIRST COUNT BASE...   writes OUTDIR/m<i>.flt for i in [FIRST, FIRST+COUNT)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes read_all(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Record starts found by following the framing from offset 0 while it stays sane.
std::vector<size_t> record_starts(const bytes &b) {
    std::vector<size_t> starts;
    size_t at = 0;
    while (at + 4 <= b.size() && starts.size() < 200000) {
        size_t length = (size_t)b[at + 2] << 8 | b[at + 3];
        starts.push_back(at);
        if (length < 4) break;
        at += length;
    }
    return starts;
}

struct mutator {
    fuzzcheck::xorshift rng;
    const std::vector<bytes> &bases;

    uint32_t below(uint32_t n) { return n ? rng.next() % n : 0; }

    size_t pick_record(const bytes &b, const std::vector<size_t> &starts) {
        if (starts.empty()) return b.empty() ? 0 : below((uint32_t)b.size());
        return starts[below((uint32_t)starts.size())];
    }

    void mutate(bytes &b) {
        std::vector<size_t> starts = record_starts(b);
        switch (below(9)) {
            case 0: {  // truncate anywhere, or just inside or after a record
                if (b.empty()) break;
                size_t at = below(2) ? below((uint32_t)b.size()) : pick_record(b, starts) + below(8);
                if (at < b.size()) b.resize(at);
                break;
            }
            case 1: {  // flip a few bits
                if (b.empty()) break;
                for (uint32_t k = 1 + below(8); k > 0; k--) b[below((uint32_t)b.size())] ^= (uint8_t)(1u << below(8));
                break;
            }
            case 2:
            case 3: {  // change a record's length field
                if (starts.empty()) break;
                size_t at = pick_record(b, starts);
                if (at + 4 > b.size()) break;
                uint32_t length = (uint32_t)b[at + 2] << 8 | b[at + 3];
                static const int32_t deltas[] = {-1, 1, -4, 4, -8, 8};
                uint32_t choices[] = {
                    0, 1, 3, 4, 5, 8, length / 2, length * 2, 0xFFFF, below(0x10000), length + deltas[below(6)]};
                uint32_t v = choices[below(sizeof choices / sizeof choices[0])] & 0xFFFF;
                b[at + 2] = (uint8_t)(v >> 8);
                b[at + 3] = (uint8_t)v;
                break;
            }
            case 4: {  // change the first 32-bit field of a record (sizes, counts, indices)
                if (starts.empty()) break;
                size_t at = pick_record(b, starts) + 4 + 4 * below(4);
                if (at + 4 > b.size()) break;
                static const uint32_t values[] = {0, 4, 7, 8, 9, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000, 1024};
                uint32_t v = below(4) ? values[below(10)] : rng.next();
                for (int k = 0; k < 4; k++) b[at + k] = (uint8_t)(v >> (24 - 8 * k));
                break;
            }
            case 5: {  // remove a record
                if (starts.size() < 2) break;
                size_t i = below((uint32_t)starts.size() - 1);
                b.erase(b.begin() + (long)starts[i], b.begin() + (long)starts[i + 1]);
                break;
            }
            case 6: {  // repeat a run of records (deeper nesting, more of everything)
                if (starts.size() < 2) break;
                size_t i = below((uint32_t)starts.size() - 1);
                size_t j = i + 1 + below((uint32_t)std::min<size_t>(starts.size() - i - 1, 8));
                size_t end = j < starts.size() ? starts[j] : b.size();
                bytes run(b.begin() + (long)starts[i], b.begin() + (long)end);
                for (uint32_t k = 1 + below(20); k > 0; k--)
                    b.insert(b.begin() + (long)starts[i], run.begin(), run.end());
                break;
            }
            case 7: {  // splice in records of another file at a record boundary
                const bytes &other = bases[below((uint32_t)bases.size())];
                std::vector<size_t> theirs = record_starts(other);
                if (theirs.empty()) break;
                size_t i = below((uint32_t)theirs.size());
                size_t j = std::min(theirs.size(), i + 1 + below(6));
                size_t end = j < theirs.size() ? theirs[j] : other.size();
                size_t at = starts.empty() ? 0 : pick_record(b, starts);
                if (at > b.size()) at = b.size();
                b.insert(b.begin() + (long)at, other.begin() + (long)theirs[i], other.begin() + (long)end);
                break;
            }
            default: {  // an opcode changed into a push, a pop, a swapped pop or garbage
                if (starts.empty()) break;
                size_t at = pick_record(b, starts);
                if (at + 4 > b.size()) break;
                static const uint16_t opcodes[] = {10, 11, 19, 20, 0x0B00, 0, 0xA000, 67, 72, 5, 61, 62, 2, 150};
                uint16_t op = opcodes[below(sizeof opcodes / sizeof opcodes[0])];
                b[at] = (uint8_t)(op >> 8);
                b[at + 1] = (uint8_t)op;
                break;
            }
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "Usage: %s <outdir> <first> <count> <base> [<base> ...]\n", argv[0]);
        return 1;
    }
    std::string dir = argv[1];
    long first = std::atol(argv[2]), count = std::atol(argv[3]);
    std::vector<bytes> bases;
    for (int i = 4; i < argc; i++) bases.push_back(read_all(argv[i]));
    for (long i = first; i < first + count; i++) {
        mutator m{fuzzcheck::xorshift((uint32_t)(i * 2654435761u + 1)), bases};
        bytes b = bases[m.below((uint32_t)bases.size())];
        // Mostly one mutation, so that many files still load and reach the walks.
        for (uint32_t k = m.below(4) ? 1 : 2 + m.below(2); k > 0; k--) m.mutate(b);
        std::string path = dir + "/m" + std::to_string(i) + ".flt";
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
