// scenepress: converts an OpenFlight file into a VRML 1.0 document.
#include <cstdio>

#include "convert.h"
#include "modeldb.h"

using namespace modeldb;

int main(int argc, char **argv) {
    static const program_info info = {"scenepress", "<flt-file> [<filename.wrl>]",
                                      "Converts an OpenFlight file into a VRML 1.0 document."};
    if (int code; usage_answer(argc, argv, &info, &code)) return code;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: %s <flt-file> [<filename.wrl>]\n", argv[0]);
        return -1;
    }
    modeldb_init();
    memory_heap_reserve();
    bfile *input = bfile_open(argv[1]);
    if (!input) {
        std::fprintf(stderr, "Error: Couldn't open file named \"%s\".\n", argv[1]);
        modeldb_exit();
        return -1;
    }
    model *m = model_new();
    if (m) model_use_pool(m);
    if (!m || !model_load(m, input)) {
        bfile_close(input);
        model_free(m);
        modeldb_exit();
        std::fprintf(stderr, "Error: Couldn't load Open Flight file \"%s\".\n", argv[1]);
        return -1;
    }
    bfile_close(input);

    FILE *file = stdout;
    if (argc == 3) {
        file = std::fopen(argv[2], "w");
        if (!file) {
            std::perror("fopen()");
            model_free(m);
            modeldb_exit();
            return -1;
        }
    }
    vrml_out *out = vrml_out_open(file);
    convert_model(m, out);
    // A document that did not reach the disk (or the pipe) completely is a failure.
    bool written = vrml_out_close(out);
    if (argc == 3)
        written = std::fclose(file) == 0 && written;
    else
        written = std::fflush(stdout) == 0 && written;
    model_free(m);
    modeldb_exit();
    if (!written) {
        std::fprintf(stderr, "Error: Couldn't write the VRML document \"%s\" completely.\n",
                     argc == 3 ? argv[2] : "<standard output>");
        return -1;
    }
    return 0;
}
