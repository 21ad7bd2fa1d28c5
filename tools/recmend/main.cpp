// recmend: salvages a damaged OpenFlight file, such as one cut short by an interrupted
// copy or with a stretch of bad bytes: writes the sound records of the input as a complete
// file, picking the records up again behind each damaged stretch, every level still open
// closed by the pop record that matches its push record, and reports on standard error
// what was kept and where and why records were lost. A sound file is copied unchanged.
// The input is opened and read once: what is written is what was analysed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

// The exit status when the output was written but holds no face of an input that had some.
constexpr int EXIT_NO_FACE = 2;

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

// Why the record at `at` (its header opcode and length) is not kept.
void print_reason(const model_salvage &s, int stop, uint64_t at, uint16_t opcode, uint16_t length) {
    uint64_t left = s.size - at;
    switch (stop) {
        case SALVAGE_TRAILING:
            std::fprintf(stderr, "bogus opcode 0x%04x at the outermost level, trailing data left out", opcode);
            break;
        case SALVAGE_SHORT_HEADER:
            std::fprintf(stderr, "%" PRIu64 " %s, too few for a record header", left, plural(left, "byte", "bytes"));
            break;
        default:
            print_record(opcode, length);
            if (stop == SALVAGE_SHORT_LENGTH) std::fprintf(stderr, ", a length below 4");
            if (stop == SALVAGE_CUT)
                std::fprintf(stderr, ", cut by the end of the file (%" PRIu64 " bytes left)", left);
            if (stop == SALVAGE_REFUSED) std::fprintf(stderr, ", refused by its type's load");
            if (stop == SALVAGE_SECOND_ROOT) std::fprintf(stderr, ", a second record at the outermost level");
            if (stop == SALVAGE_NO_MEMORY) std::fprintf(stderr, ", no memory to read it");
            if (stop == SALVAGE_BOGUS)
                std::fprintf(stderr, opcode == OPCODE_CONTINUATION ? ", a continuation, which is not supported"
                                                                   : ", a bogus opcode inside a level");
            if (stop == SALVAGE_REGISTERED) std::fprintf(stderr, ", a second one in the file");
            if (stop == SALVAGE_SWALLOWS) std::fprintf(stderr, ", its length runs over sound records");
            break;
    }
}

// ---- the report of --first-damage, as earlier releases wrote it ----------------------------

// Where the loss starts, the record there and why it was not kept.
void print_loss(const model_salvage &s) {
    if (s.palette_size > 0) {
        uint64_t at = s.kept + (uint64_t)s.palette_size;
        std::fprintf(stderr, "loss starts at offset %" PRIu64 ": ", at);
        if (s.size - at < 4) {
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
    print_reason(s, s.stop, s.kept, s.opcode, s.length);
    std::fputc('\n', stderr);
}

void print_first_damage_report(const model_salvage &s) {
    std::fprintf(stderr, "kept %" PRIu64 " %s, %" PRIu64 " bytes\n", s.kept_records,
                 plural(s.kept_records, "record", "records"), s.kept_bytes);
    print_loss(s);
    std::fprintf(stderr, "dropped %" PRIu64 " %s\n", s.size - s.kept_bytes,
                 plural(s.size - s.kept_bytes, "byte", "bytes"));
    std::fprintf(stderr, "closed %u %s\n", s.closed, plural(s.closed, "level", "levels"));
}

// ---- the report of a salvage past the damage ---------------------------------------------

void print_stretch(const model_salvage &s, const salvage_stretch &st) {
    uint64_t bytes = st.end - st.start;
    if (st.end == s.size)
        std::fprintf(stderr, "damage at offset %" PRIu64 " to the end of the file (%" PRIu64 " %s)", st.start, bytes,
                     plural(bytes, "byte", "bytes"));
    else
        std::fprintf(stderr, "damage at offsets %" PRIu64 " to %" PRIu64 " (%" PRIu64 " %s)", st.start, st.end, bytes,
                     plural(bytes, "byte", "bytes"));
    if (st.palette_stop != SALVAGE_PALETTE_WHOLE) {
        std::fprintf(stderr, " in the vertex palette at offset %" PRIu64 ": ", st.palette_at);
        if (s.size - st.start < 4) {
            std::fprintf(stderr, "%" PRIu64 " %s, too few for a record header", s.size - st.start,
                         plural(s.size - st.start, "byte", "bytes"));
        } else {
            print_record(st.opcode, st.length);
            std::fprintf(stderr, ", %s", palette_reason(st.palette_stop));
        }
        const uint8_t *p = s.input + st.palette_at;
        int32_t stated = (int32_t)((uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7]);
        if (st.palette_stop == SALVAGE_PALETTE_END && s.size - st.start >= 4)
            std::fprintf(stderr, " (%" PRIu64 " bytes left)", s.size - st.start);
        if (st.palette_stop == SALVAGE_PALETTE_PAST_SIZE) std::fprintf(stderr, " %d", stated);
        if (st.neutral)
            std::fprintf(stderr, "; %u neutral vertex %s in its place", st.neutral,
                         plural(st.neutral, "record", "records"));
        else
            std::fprintf(stderr, "; the palette ends there: size %" PRIu64 " written for %d", st.start - st.palette_at,
                         stated);
    } else if (st.stop == SALVAGE_TRAILING && st.end < s.size) {
        // Not trailing after all: sound records follow.
        std::fprintf(stderr, ": bogus opcode 0x%04x at the outermost level", st.opcode);
    } else {
        std::fputs(": ", stderr);
        print_reason(s, st.stop, st.start, st.opcode, st.length);
    }
    // Behind damage that is not filled in, the records start again here.
    if (st.end < s.size && !st.neutral) {
        std::fprintf(stderr, "; sound again from offset %" PRIu64, st.end);
        if (st.closed)
            std::fprintf(stderr, ", %d %s closed before it", st.closed, plural(st.closed, "level", "levels"));
        if (st.opened)
            std::fprintf(stderr, ", %d push %s put before it", st.opened, plural(st.opened, "record", "records"));
    }
    std::fputc('\n', stderr);
}

// Whether the output holds no face although the input shows that it had some: faces read
// on the way, or, in a damaged file, vertices that only faces lost with the damage used.
bool lost_every_face(const model_salvage &s) {
    if (s.kept_counts.faces) return false;
    return s.seen.faces || (s.stretch_count && s.seen.vertices);
}

void print_report(const model_salvage &s) {
    std::fprintf(stderr, "kept %" PRIu64 " of %" PRIu64 " %s, %" PRIu64 " of %" PRIu64 " bytes\n", s.kept_records,
                 s.seen.records + s.seen.vertices, plural(s.seen.records + s.seen.vertices, "record", "records"),
                 s.kept_bytes, s.size);
    for (uint32_t i = 0; i < s.stretch_count; i++) print_stretch(s, s.stretches[i]);
    if (!s.stretch_count)
        std::fprintf(stderr, "nothing lost: the file ends at offset %" PRIu64 " on a record boundary\n", s.size);
    std::fprintf(stderr,
                 "kept %" PRIu64 " of %" PRIu64 " %s, %" PRIu64 " of %" PRIu64 " %s, %" PRIu64 " of %" PRIu64 " %s\n",
                 s.kept_counts.faces, s.seen.faces, plural(s.seen.faces, "face", "faces"), s.kept_counts.vertices,
                 s.seen.vertices, plural(s.seen.vertices, "vertex", "vertices"), s.kept_counts.levels, s.seen.levels,
                 plural(s.seen.levels, "level", "levels"));
    if (s.neutral)
        std::fprintf(stderr, "wrote %u neutral vertex %s\n", s.neutral, plural(s.neutral, "record", "records"));
    std::fprintf(stderr, "dropped %" PRIu64 " %s\n", s.size - s.kept_bytes,
                 plural(s.size - s.kept_bytes, "byte", "bytes"));
    if (s.opened) std::fprintf(stderr, "added %u push %s\n", s.opened, plural(s.opened, "record", "records"));
    std::fprintf(stderr, "closed %u %s\n", s.closed, plural(s.closed, "level", "levels"));
}

void print_no_face(const model_salvage &s) {
    if (s.seen.faces)
        std::fprintf(stderr, "no face kept: the input had %" PRIu64 " %s\n", s.seen.faces,
                     plural(s.seen.faces, "face", "faces"));
    else
        std::fprintf(stderr, "no face kept: the faces that used the input's %" PRIu64 " %s were lost with the damage\n",
                     s.seen.vertices, plural(s.seen.vertices, "vertex", "vertices"));
}

int recmend(int argc, char **argv, program_run &run) {
    static const char *const options[] = {"--first-damage", nullptr};
    static const program_info info = {
        .name = "recmend",
        .arguments = "[--first-damage] <inputfile> <outputfile>",
        .description = "Writes the sound records of a damaged OpenFlight file with its open levels closed.",
        .options = options};
    // --first-damage is an option only before the two file names (and before a "--").
    bool first_damage = argc >= 2 && std::strcmp(argv[1], "--first-damage") == 0;
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc != (first_damage ? 4 : 3)) {
        std::printf("Usage: %s [--first-damage] <inputfile> <outputfile>\n", argv[0]);
        return -1;
    }
    const char *input_name = argv[argc - 2];
    const char *output_name = argv[argc - 1];

    bfile *input = run.input = bfile_open(input_name);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", input_name);
        return -1;
    }
    progress_start("recmend", bfile_get_size(input));
    progress_phase("loading", bfile_get_size(input));
    modeldb_init();
    run.library = true;
    memory_heap_reserve();
    // The one read of the input: the analysis and the output both come from these bytes.
    model_salvage &s = run.salvage;
    int kept = model_salvage_read(input, first_damage, &s);
    run.salvaged = true;
    bool foreign = !kept && s.stop != SALVAGE_READ_ERROR && !model_begins_with_header(input);
    bfile_close(input);
    run.input = nullptr;
    progress_clear();
    if (!kept) {
        progress_end();
        // A file that shrank while it was read (the stream said so) is no file to mend.
        if (s.stop != SALVAGE_READ_ERROR) {
            std::fprintf(stderr, "nothing to salvage: ");
            if (s.size == 0)
                std::fprintf(stderr, "the file is empty\n");
            else
                print_loss(s);
        }
        if (foreign) model_print_not_openflight(stderr, input_name);
        return -1;
    }

    // The salvaged file goes to a temporary file beside the output and replaces it only
    // once it is complete: mending a file in place is safe, and a full disk or a kill
    // leaves the old file as it was.
    safe_output *out = run.out = safe_output_open(output_name, "wb");
    bfile *output = out ? bfile_create_stream(safe_output_stream(out), output_name) : nullptr;
    if (!output) {
        progress_end();
        std::printf("Error: Could not open '%s' for writing: %s.\n", output_name, std::strerror(errno));
        return -1;
    }
    progress_phase("writing", model_salvage_output_size(&s));
    int complete = model_salvage_write(&s, output);
    progress_end();
    // A write that failed was reported by the stream when it happened; a failed close or
    // rename is reported here.
    if (!bfile_close(output) || !complete) {
        std::printf("Error: Could not write '%s' completely.\n", output_name);
        return -1;
    }
    run.out = nullptr;  // the commit frees it, whatever it returns
    if (!safe_output_commit(out)) {
        std::printf("Error: Could not write '%s' completely: %s.\n", output_name, std::strerror(errno));
        return -1;
    }
    int status = 0;
    if (s.stretch_count == 0 && s.closed == 0)
        std::fprintf(stderr, "sound: %" PRIu64 " %s, %" PRIu64 " bytes, copied unchanged\n", s.kept_records,
                     plural(s.kept_records, "record", "records"), s.kept_bytes);
    else if (first_damage)
        print_first_damage_report(s);
    else
        print_report(s);
    if (lost_every_face(s)) {
        print_no_face(s);
        status = EXIT_NO_FACE;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return recmend(argc, argv, run);
}
