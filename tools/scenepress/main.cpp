// scenepress: converts an OpenFlight file into a VRML 1.0 document.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.h"
#include "gltf.h"
#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

// Writing the document over the database it is made from would destroy the database.
bool output_is_input(const char *input, const char *output) {
    if (output) return safe_output_same_file(input, output);
    struct stat in, out;
    return stat(input, &in) == 0 && fstat(fileno(stdout), &out) == 0 && S_ISREG(out.st_mode) &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// A conversion does several times a load's work per byte of the database: its jobs (the
// load's too) take a thread per 2 MiB, so that a database of a few megabytes is spread.
constexpr uint64_t CONVERSION_GRAIN = 2u << 20;

// Databases below this size are converted with one C heap for all threads (measured: 10 %
// faster at 11 to 40 MB; at 273 MB the threads' large blocks contend for its lock).
constexpr uint64_t SHARED_HEAP_BELOW = 64u << 20;

int count_face(node *n, uint64_t faces) {
    if (n->opcode == OPCODE_FACE) ++*(uint64_t *)faces;
    return 1;
}

// SCENEPRESS_INSTANCE_VERTICES: a decimal count of vertices that instance references may
// gather in one conversion; anything else leaves the default.
void take_instance_budget(convert_limits *limits) {
    const char *text = std::getenv("SCENEPRESS_INSTANCE_VERTICES");
    if (!text || !*text) return;
    char *end;
    errno = 0;
    long long value = std::strtoll(text, &end, 10);
    if (*end || errno || value < 0) {
        std::fprintf(stderr, "Warning: SCENEPRESS_INSTANCE_VERTICES=\"%s\" is no count; %lld is used.\n", text,
                     (long long)limits->instanced_vertices);
        return;
    }
    limits->instanced_vertices = value;
}

// A glTF document: the options that only it takes come before the input; a VRML conversion
// takes its two names alone, as ever.
struct gltf_request {
    bool wanted = false;
    bool binary = false;
    gltf_options options;
};

// The command line with a glTF output name last: its options removed from argv (argc
// updated). Any other argument stays a file name, as for VRML.
void take_gltf_options(int *argc, char **argv, gltf_request *request) {
    if (*argc < 3 || !gltf_output_name(argv[*argc - 1], &request->binary)) return;
    request->wanted = true;
    int kept = 1;
    for (int i = 1; i < *argc - 1; i++) {
        const char *a = argv[i];
        if (std::strcmp(a, "--lod=all") == 0)
            request->options.all_lods = true;
        else if (std::strcmp(a, "--lod=nearest") == 0)
            request->options.all_lods = false;
        else if (std::strcmp(a, "--no-external") == 0)
            request->options.external = false;
        else
            argv[kept++] = argv[i];
    }
    argv[kept++] = argv[*argc - 1];
    *argc = kept;
}

int convert_to_gltf(program_run &run, const char *input, const char *output, const gltf_request &request,
                    uint64_t faces) {
    progress_phase("converting", faces);
    gltf_document *doc = gltf_build(run.m, input, request.options);
    // The document is made of its own arrays: the model's memory goes before it is written.
    model_free(run.m);
    run.m = nullptr;
    progress_phase("writing", 1);
    int written = gltf_write(doc, output, request.binary);
    int reason = errno;
    gltf_free(doc);
    run.release();
    if (!written) {
        std::fprintf(stderr, "Error: Couldn't write the glTF document \"%s\" completely: %s.\n", output,
                     std::strerror(reason));
        return -1;
    }
    return 0;
}

int scenepress(int argc, char **argv, program_run &run) {
    static const program_info info = {
        .name = "scenepress",
        .arguments = "<flt-file> [<filename.wrl>]",
        .description =
            "Converts an OpenFlight file into a VRML 1.0 document, or into glTF 2.0 for an output named "
            "*.glb or *.gltf ([--lod=all] [--no-external] before the input; see scenepress(1)).",
        .usage_on_stderr = 1};
    // The glTF options first: they are options only before an output named *.glb or *.gltf.
    gltf_request gltf;
    take_gltf_options(&argc, argv, &gltf);
    if (int code; usage_take_options(&argc, argv, &info, &code)) return code;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: %s <flt-file> [<filename.wrl>]\n", argv[0]);
        return -1;
    }
    // "-" is standard output, as for other filters; "./-" names a file.
    const char *output_name = argc == 3 && std::strcmp(argv[2], "-") != 0 ? argv[2] : nullptr;
    if (output_is_input(argv[1], output_name)) {
        std::fprintf(stderr, "Error: The output \"%s\" is the input file \"%s\"; it is not overwritten.\n",
                     output_name ? output_name : "<standard output>", argv[1]);
        return -1;
    }
    convert_limits limits;
    take_instance_budget(&limits);
    modeldb_init();  // which also has a container that cannot grow end the run as the arrays do
    run.library = true;
    memory_heap_reserve();
    threads_set_grain(CONVERSION_GRAIN);
    bfile *input = run.input = bfile_open(argv[1]);
    if (!input) {
        std::fprintf(stderr, "Error: Couldn't open file named \"%s\".\n", argv[1]);
        return -1;
    }
    // The threads of a small conversion take their few blocks from the main heap, which is
    // grown in huge pages already.
    if (bfile_get_size(input) < SHARED_HEAP_BELOW) memory_heap_shared();
    model *m = run.m = model_new();
    if (m) model_use_pool(m);
    // A document on the terminal shows how far it has got by itself.
    uint64_t faces = 0;
    bool progress = (output_name || !isatty(STDOUT_FILENO)) && progress_start("scenepress", bfile_get_size(input));
    progress_phase("loading", bfile_get_size(input));
    int loaded = m && (progress ? model_load_with_hook(m, input, model_load_hook{count_face, (uint64_t)&faces})
                                : model_load(m, input));
    if (!loaded) {
        bool foreign = !model_begins_with_header(input);
        run.release();
        std::fprintf(stderr, "Error: Couldn't load Open Flight file \"%s\".\n", argv[1]);
        if (foreign) model_print_not_openflight(stderr, argv[1]);
        return -1;
    }
    bfile_close(input);
    run.input = nullptr;
    if (gltf.wanted) return convert_to_gltf(run, argv[1], output_name, gltf, faces);

    // A named output is written beside itself and replaces the old file only once it is
    // complete; standard output is written directly.
    safe_output *destination = run.out =
        output_name ? safe_output_open(output_name, "w") : safe_output_attach(stdout, "<standard output>", 0);
    if (!destination) {
        progress_end();
        std::fprintf(stderr, "Error: Couldn't open file named \"%s\" for writing: %s.\n",
                     output_name ? output_name : "<standard output>", std::strerror(errno));
        return -1;
    }
    vrml_out *out = vrml_out_open(safe_output_stream(destination));
    progress_phase("converting", faces);
    shape **shapes = convert_shapes(m, limits);
    // The document is made of the shapes alone: the model's memory goes before it is written.
    // What the release posts is held back and posted once the document is out, as it was when
    // the model was released after it.
    diag_capture released{};
    diag_capture_begin(&released);
    model_free(m);
    run.m = nullptr;
    diag_capture_end();
    bool converted = shapes != nullptr;
    if (converted) convert_write(shapes, out);
    convert_free_shapes(shapes);
    bool written = vrml_out_close(out);
    int reason = errno;
    progress_end();
    for (int i = 0; released.records && i < array_count(released.records); i++)
        diag_capture_replay(released.records[i]);
    diag_capture_clear(&released);
    if (!converted) {
        std::fprintf(stderr, "Error: Couldn't convert Open Flight file \"%s\".\n", argv[1]);
        return -1;
    }
    if (written) {
        run.out = nullptr;  // the commit frees it, whatever it returns
        written = safe_output_commit(destination);
        reason = errno;
    }
    if (!written) {
        std::fprintf(stderr, "Error: Couldn't write the VRML document \"%s\" completely: %s.\n",
                     output_name ? output_name : "<standard output>", std::strerror(reason));
        return -1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return scenepress(argc, argv, run);
}
