// recmend: salvages a damaged OpenFlight file, such as one cut short by an interrupted
// copy: writes the longest sound part of the input as a complete file, every level still
// open closed by the pop record that matches its push record, and reports on standard
// error what was kept and where and why the loss starts. A sound file is copied unchanged.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "modeldb.h"

using namespace modeldb;

namespace {

const char *plural(uint64_t n, const char *one, const char *many) { return n == 1 ? one : many; }

// A record as the report names it: "Face" (opcode 5, length 80).
void print_record(uint16_t opcode, uint16_t length) {
    if (const nodeinfo *d = nodeinfo_find(opcode))
        std::fprintf(stderr, "\"%s\" (opcode %d, length %d)", d->name, opcode, length);
    else
        std::fprintf(stderr, "opcode %d (length %d)", opcode, length);
}

const char *palette_reason(int stop) {
    switch (stop) {
        case SALVAGE_PALETTE_LENGTH: return "a length below 4";
        case SALVAGE_PALETTE_PAST_SIZE: return "runs past the palette size";
        case SALVAGE_PALETTE_SHORT: return "too short for its kind";
        case SALVAGE_PALETTE_NOT_VERTEX: return "no vertex record";
        default: return "cut by the end of the file";
    }
}

// The record where the kept records end, and why it was not kept.
void print_reason(const model_salvage &s) {
    uint64_t left = s.size - s.kept;
    switch (s.stop) {
        case SALVAGE_TRAILING:
            std::fprintf(stderr, "bogus opcode 0x%04x at the outermost level, trailing data left out", s.opcode);
            break;
        case SALVAGE_SHORT_HEADER:
            std::fprintf(stderr, "%" PRIu64 " %s, too few for a record header", left, plural(left, "byte", "bytes"));
            break;
        default:
            print_record(s.opcode, s.length);
            if (s.stop == SALVAGE_SHORT_LENGTH) std::fprintf(stderr, ", a length below 4");
            if (s.stop == SALVAGE_CUT)
                std::fprintf(stderr, ", cut by the end of the file (%" PRIu64 " bytes left)", left);
            if (s.stop == SALVAGE_REFUSED) std::fprintf(stderr, ", refused by its type's load");
            if (s.stop == SALVAGE_SECOND_ROOT) std::fprintf(stderr, ", a second record at the outermost level");
            if (s.stop == SALVAGE_NO_MEMORY) std::fprintf(stderr, ", no memory to read it");
            break;
    }
}

// Where the loss starts, the record there and why it was not kept.
void print_loss(const model_salvage &s) {
    if (s.palette_size > 0) {
        uint64_t at = s.kept + (uint64_t)s.palette_size;
        std::fprintf(stderr, "loss starts at offset %" PRIu64 ": ", at);
        if (s.palette_stop == SALVAGE_PALETTE_WHOLE) {
            // The palette itself was whole; its own record stopped the load.
            std::fprintf(stderr, "behind the vertex palette, ");
            print_reason(s);
        } else if (s.size - at < 4) {
            std::fprintf(stderr, "%" PRIu64 " %s, too few for a record header", s.size - at,
                         plural(s.size - at, "byte", "bytes"));
        } else {
            print_record(s.palette_opcode, s.palette_length);
            std::fprintf(stderr, " in the vertex palette at offset %" PRIu64 ", %s", s.kept,
                         palette_reason(s.palette_stop));
            if (s.palette_stop == SALVAGE_PALETTE_END) std::fprintf(stderr, " (%" PRIu64 " bytes left)", s.size - at);
            if (s.palette_stop == SALVAGE_PALETTE_PAST_SIZE) std::fprintf(stderr, " %d", s.palette_stated);
        }
        std::fprintf(stderr,
                     "\nvertex palette at offset %" PRIu64
                     " kept with its first %u vertex %s: size %d written for %d\n",
                     s.kept, s.palette_records, plural(s.palette_records, "record", "records"), s.palette_size,
                     s.palette_stated);
        return;
    }
    if (s.stop == SALVAGE_END) {
        std::fprintf(stderr, "nothing lost: the file ends at offset %" PRIu64 " on a record boundary\n", s.kept);
        return;
    }
    std::fprintf(stderr, "loss starts at offset %" PRIu64 ": ", s.kept);
    print_reason(s);
    std::fputc('\n', stderr);
}

void print_report(const model_salvage &s) {
    int open = array_count(s.open);
    uint64_t kept = s.kept + (uint64_t)(s.palette_size > 0 ? s.palette_size : 0);
    if (s.stop == SALVAGE_END && open == 0) {
        std::fprintf(stderr, "sound: %" PRIu64 " %s, %" PRIu64 " bytes, copied unchanged\n", s.kept_records,
                     plural(s.kept_records, "record", "records"), kept);
        return;
    }
    std::fprintf(stderr, "kept %" PRIu64 " %s, %" PRIu64 " bytes\n", s.kept_records,
                 plural(s.kept_records, "record", "records"), kept);
    print_loss(s);
    std::fprintf(stderr, "dropped %" PRIu64 " %s\n", s.size - kept, plural(s.size - kept, "byte", "bytes"));
    std::fprintf(stderr, "closed %d %s\n", open, plural((uint64_t)open, "level", "levels"));
}

}  // namespace

int main(int argc, char **argv) {
    static const program_info info = {
        "recmend", "<inputfile> <outputfile>",
        "Writes the sound part of a damaged OpenFlight file with its open levels closed."};
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc != 3) {
        std::printf("Usage: %s <inputfile> <outputfile>\n", argv[0]);
        return -1;
    }
    const char *input_name = argv[1];
    const char *output_name = argv[2];

    bfile *input = bfile_open(input_name);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", input_name);
        return -1;
    }
    progress_start("recmend", bfile_get_size(input));
    progress_phase("loading", bfile_get_size(input));
    modeldb_init();
    memory_heap_reserve();
    model *m = model_new();
    if (!m) {
        progress_end();
        bfile_close(input);
        modeldb_exit();
        return -1;
    }
    model_use_pool(m);
    model_salvage s;
    int kept = model_load_salvage(m, input, &s);
    // A file that shrank while it was read (the stream said so) is no cut file to mend.
    int read_error = bfile_get_read_error(input);
    bool foreign = !kept && !model_begins_with_header(input);
    bfile_close(input);
    // The output is a copy of the input's bytes: the tree is not needed for it.
    model_free(m);
    progress_clear();
    if (read_error) {
        progress_end();
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }
    if (!kept) {
        progress_end();
        std::fprintf(stderr, "nothing to salvage: ");
        if (s.size == 0)
            std::fprintf(stderr, "the file is empty\n");
        else
            print_loss(s);
        if (foreign) model_print_not_openflight(stderr, input_name);
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }

    // Read again from its first byte: the load's stream may hold bytes it put back.
    input = bfile_open(input_name);
    if (!input) {
        progress_end();
        std::printf("Error: Could not open '%s' for loading.\n", input_name);
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }
    // The salvaged file goes to a temporary file beside the output and replaces it only
    // once it is complete: mending a file in place is safe, and a full disk or a kill
    // leaves the old file as it was.
    safe_output *out = safe_output_open(output_name, "wb");
    bfile *output = out ? bfile_create_stream(safe_output_stream(out), output_name) : nullptr;
    if (!output) {
        progress_end();
        std::printf("Error: Could not open '%s' for writing: %s.\n", output_name, std::strerror(errno));
        safe_output_abort(out);
        bfile_close(input);
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }
    progress_phase("writing", model_salvage_output_size(&s));
    int complete = model_salvage_write(&s, input, output) && !bfile_get_read_error(input);
    progress_end();
    bfile_close(input);
    // A write that failed was reported by the stream when it happened; a failed close or
    // rename is reported here.
    if (!bfile_close(output) || !complete) {
        safe_output_abort(out);
        std::printf("Error: Could not write '%s' completely.\n", output_name);
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }
    if (!safe_output_commit(out)) {
        std::printf("Error: Could not write '%s' completely: %s.\n", output_name, std::strerror(errno));
        model_salvage_free(&s);
        modeldb_exit();
        return -1;
    }
    print_report(s);
    model_salvage_free(&s);
    modeldb_exit();
    return 0;
}
