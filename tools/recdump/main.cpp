// recdump: prints the record tree of an OpenFlight file, one line per record, indented
// by the open Push Level records.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

// The listing makes several bytes of text per byte of the file: its threads (the load's too)
// pay from half the library's grain on.
constexpr uint64_t LISTING_GRAIN = 8u << 20;

// Two spaces per open Push Level; deeper nesting than the buffer holds is printed at its
// full width, 192 spaces.
constexpr int INDENT_MAX = 96;
char spaces[2 * INDENT_MAX + 1];

uint64_t printed;  // records so far, for the progress line

int count_record(node *, uint64_t records) {
    ++*(uint64_t *)records;
    return 1;
}

// The lines of one record at `level_count` open Push Level records, given to put(text,
// length). A record without descriptor shows its own opcode and an empty name. The line is
// the text of "%sopcode %d, name \"%s\", size %d\n", put together without printf: a large
// database prints millions of them.
template <typename Put>
void put_record(const node *n, int level_count, Put put) {
    const nodeinfo *d = nodeinfo_find(n->opcode);
    int depth = level_count < INDENT_MAX ? level_count : INDENT_MAX;
    const char *indent = spaces + 2 * (INDENT_MAX - depth);
    char line[2 * INDENT_MAX + 64];
    char *at = line;
    auto add = [&](const char *text, size_t length) {
        std::memcpy(at, text, length);
        at += length;
    };
    add(indent, (size_t)(2 * depth));
    add("opcode ", 7);
    at = std::to_chars(at, line + sizeof line - 16, (int)(d ? d->opcode : n->opcode)).ptr;
    add(", name \"", 8);
    put(line, (size_t)(at - line));
    const char *name = d ? d->name : "";
    put(name, std::strlen(name));
    at = line;
    add("\", size ", 8);
    at = std::to_chars(at, line + sizeof line - 16, (int)n->length).ptr;
    add("\n", 1);
    put(line, (size_t)(at - line));
    if (n->opcode == OPCODE_VERTEX_PALETTE) {
        // Decoded by the palette's load method (whatever its length field says), or still
        // the file's big-endian bytes.
        uint32_t size = 0;
        if (n->body && ((d && d->load) || n->length >= 8)) {
            std::memcpy(&size, n->body, 4);
            if (!(d && d->load)) size = __builtin_bswap32(size);
        }
        char text[64];
        int length = std::snprintf(text, sizeof text, "    => vertex palette size: %d\n", (int)size);
        put(text, (size_t)length);
    }
}

int print_node(state *s, uint64_t) {
    progress_update(++printed);
    put_record(s->current, s->level_count,
               [](const char *text, size_t length) { std::fwrite(text, 1, length, stdout); });
    return WALK_CONTINUE;
}

// The same lines into a text that the library's threads make.
void format_node(const node *n, int level_count, bfile *text, uint64_t) {
    put_record(n, level_count, [&](const char *t, size_t length) { bfile_write_bytes(text, t, (uint32_t)length); });
}

int recdump(int argc, char **argv, program_run &run) {
    static const program_info info = {"recdump", "<inputfile>",
                                      "Prints the record tree of an OpenFlight file, one line per record."};
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc != 2) {
        std::printf("Usage: %s <inputfile>\n", argv[0]);
        return -1;
    }
    std::memset(spaces, ' ', 2 * INDENT_MAX);
    // Lines go out in large writes.
    static char output_buffer[1 << 20];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    modeldb_init();
    run.library = true;
    memory_heap_reserve();
    threads_set_grain(LISTING_GRAIN);
    model *m = run.m = model_new();
    if (!m) return -1;
    model_use_pool(m);
    bfile *input = run.input = bfile_open(argv[1]);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", argv[1]);
        return -1;
    }
    // The listing itself on the terminal shows how far it has got.
    uint64_t records = 0;
    bool progress = !isatty(STDOUT_FILENO) && progress_start("recdump", bfile_get_size(input));
    progress_phase("loading", bfile_get_size(input));
    int loaded = progress ? model_load_with_hook(m, input, model_load_hook{count_record, (uint64_t)&records})
                          : model_load(m, input);
    if (!loaded) {
        progress_end();
        std::printf("Error: Couldn't parse model.\n");
        if (!model_begins_with_header(input)) model_print_not_openflight(stdout, argv[1]);
        return -1;
    }
    bfile_close(input);
    run.input = nullptr;
    // Without a progress line, threads make the listing of a large model.
    state *s = progress || !model_walk_text_parallel(m, format_node, 0, stdout) ? state_new() : nullptr;
    if (s) {
        s->model = m;
        s->callback = print_node;
        s->user = 0;
        progress_phase("printing", records);
        node_walk(m->root, s);
        state_free(s);
    }
    run.release();
    // A listing cut short by a full disk or a closed pipe is no listing.
    if (!safe_output_commit(safe_output_attach(stdout, "standard output", 1))) {
        std::fprintf(stderr, "Error: Couldn't write to standard output: %s.\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return recdump(argc, argv, run);
}
