// recfind: names the record of an OpenFlight file that holds a given byte offset.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

int64_t wanted;
bool reported;

// The position as atoi reads it (leading white space, an optional sign, decimal digits;
// text that is no number is 0), but into 64 bits, saturating at their limits: the second
// half of a file of 2 GiB and more can be asked about, and no position wraps.
int64_t parse_position(const char *text) {
    while (std::isspace((unsigned char)*text)) text++;
    bool negative = *text == '-';
    if (*text == '+' || *text == '-') text++;
    const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    for (; std::isdigit((unsigned char)*text); text++) {
        unsigned digit = (unsigned)(*text - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return (int64_t)magnitude;
    return magnitude == limit ? INT64_MIN : -(int64_t)magnitude;
}

// Called by the loader once each record is placed; the stream stands just behind it. The
// first record that reaches beyond the position is reported, and the load stops there.
int report_enclosing(node *n, uint64_t user) {
    bfile *input = (bfile *)user;
    int64_t end = (int64_t)bfile_get_position(input);
    if (end <= wanted) return 1;
    progress_end();
    const nodeinfo *d = nodeinfo_find(n->opcode);
    // A record without descriptor is named by its opcode alone.
    char unnamed[32];
    if (!d) std::snprintf(unnamed, sizeof unnamed, "opcode %d", n->opcode);
    std::printf("enclosing node: \"%s\" (opcode=%d)\n", d ? d->name : unnamed, n->opcode);
    int64_t start = end - n->length;
    int64_t offset;
    if (__builtin_sub_overflow(wanted, start, &offset)) offset = INT64_MIN;  // only a position near -2^63
    std::printf("    position: %lld (+%lld) [node size %d]\n", (long long)start, (long long)offset, n->length);
    reported = true;
    return 0;
}

int recfind(int argc, char **argv, program_run &run) {
    static const program_info info = {"recfind", "<pos> <inputfile>",
                                      "Names the record of an OpenFlight file that holds a byte offset."};
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc != 3) {
        std::printf("Usage: %s <pos> <inputfile>\n", argv[0]);
        return -1;
    }
    wanted = parse_position(argv[1]);
    modeldb_init();
    run.library = true;
    memory_heap_reserve();
    model *m = run.m = model_new();
    if (!m) return -1;
    model_use_pool(m);
    bfile *input = run.input = bfile_open(argv[2]);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", argv[2]);
        return -1;
    }
    // The one-thread load stops at the record it finds; the threads' load decodes the whole
    // file before the first record is looked at, and pays off only for a position in the
    // later part of it (about 2 / threads of the way in, where the two take as long).
    const int64_t size = (int64_t)bfile_get_size(input);
    if (threads_count() > 1 && wanted < 2 * (size / threads_count())) threads_set_count(1);
    progress_start("recfind", bfile_get_size(input));
    progress_phase("loading", bfile_get_size(input));
    // The report comes from the hook, which stops the load: the model stays empty then.
    int loaded = model_load_with_hook(m, input, model_load_hook{report_enclosing, (uint64_t)input});
    progress_end();
    if (!loaded && !reported) {
        std::printf("Error: Couldn't parse model.\n");
        if (!model_begins_with_header(input)) model_print_not_openflight(stdout, argv[2]);
        return -1;
    }
    run.release();
    // The answer counts only if it got out.
    if (!safe_output_commit(safe_output_attach(stdout, "standard output", 1))) {
        std::fprintf(stderr, "Error: Couldn't write to standard output: %s.\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return recfind(argc, argv, run);
}
