// recstrip: copies an OpenFlight file without the records of the opcodes named on its
// command line.
//
// The tree is not edited: each named record type gets a save method that writes nothing,
// and the model is written with the ordinary writer, so that everything below a left-out
// record (its ancillary records, its push and pop records and the level between them)
// is still written in place.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

// The writer's own walk, with the bytes written so far on the progress line.
int save_with_progress(state *s, uint64_t output) {
    int result = model_save_node(s, output);
    progress_update(bfile_get_position((bfile *)output));
    return result;
}

int recstrip(int argc, char **argv, program_run &run) {
    static const program_info info = {"recstrip", "<inputfile> <outputfile> <opcode> [<opcode> ...]",
                                      "Copies an OpenFlight file without the records of the given opcodes."};
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc < 4) {
        std::printf("Usage: %s <inputfile> <outputfile> <opcode> [<opcode> ...]\n", argv[0]);
        return -1;
    }
    const char *input_name = argv[1];
    const char *output_name = argv[2];

    bfile *input = run.input = bfile_open(input_name);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", input_name);
        return -1;
    }
    uint64_t input_size = bfile_get_size(input);
    bool progress = progress_start("recstrip", input_size);
    progress_phase("loading", input_size);
    modeldb_init();
    run.library = true;
    memory_heap_reserve();
    model *m = run.m = model_new();
    if (!m) return -1;
    model_use_pool(m);
    if (!model_load(m, input)) {
        progress_end();
        std::printf("Error: Couldn't parse model.\n");
        if (!model_begins_with_header(input)) model_print_not_openflight(stdout, input_name);
        return -1;
    }
    bfile_close(input);
    run.input = nullptr;

    progress_clear();
    // Only after the load: the named types must still be read as usual.
    for (int i = 3; i < argc; i++) {
        nodeinfo *d = nodeinfo_find((uint16_t)std::atoi(argv[i]));
        if (d)
            d->save = save_nothing;
        else
            std::fprintf(stderr, "Warning: couldn't find nodeinfo for '%s'\n", argv[i]);
    }

    // The copy goes to a temporary file beside the output and replaces it only once it is
    // complete: an in-place copy (the same file as input and output) is safe, and a full
    // disk or a kill leaves the old file as it was.
    safe_output *out = run.out = safe_output_open(output_name, "wb");
    bfile *output = out ? bfile_create_stream(safe_output_stream(out), output_name) : nullptr;
    if (!output) {
        progress_end();
        std::printf("Error: Could not open '%s' for writing: %s.\n", output_name, std::strerror(errno));
        return -1;
    }
    if (progress) {
        // The output's size is about the input's.
        progress_phase("writing", input_size);
        state *s = state_new();
        if (s) {
            s->model = m;
            s->callback = save_with_progress;
            s->user = (uint64_t)output;
            if (m->root) node_walk(m->root, s);
            state_free(s);
        }
        progress_end();
    } else {
        model_save(m, output);
    }
    run.release_model();
    // A copy that did not reach the disk is no copy. A failed write was reported by the
    // stream when it happened; a failed close or rename is reported here.
    if (!bfile_close(output)) {
        std::printf("Error: Could not write '%s' completely.\n", output_name);
        return -1;
    }
    run.out = nullptr;  // the commit frees it, whatever it returns
    if (!safe_output_commit(out)) {
        std::printf("Error: Could not write '%s' completely: %s.\n", output_name, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return recstrip(argc, argv, run);
}
