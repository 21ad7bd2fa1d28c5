// recfind: names the record of an OpenFlight file that holds a given byte offset.
#include <cstdio>
#include <cstdlib>

#include "modeldb.h"

using namespace modeldb;

namespace {

int32_t wanted;

// Called by the loader once each record is placed; the stream stands just behind it.
int report_enclosing(node *n, uint64_t user) {
    bfile *input = (bfile *)user;
    int64_t end = (int64_t)bfile_get_position(input);
    if (end <= wanted) return 1;
    const nodeinfo *d = nodeinfo_find(n->opcode);
    // A record without descriptor is named by its opcode alone.
    char unnamed[32];
    if (!d) std::snprintf(unnamed, sizeof unnamed, "opcode %d", n->opcode);
    std::printf("enclosing node: \"%s\" (opcode=%d)\n", d ? d->name : unnamed, n->opcode);
    int64_t start = end - n->length;
    std::printf("    position: %lld (+%lld) [node size %d]\n", (long long)start, (long long)(wanted - start),
                n->length);
    std::exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    static const program_info info = {"recfind", "<pos> <inputfile>",
                                      "Names the record of an OpenFlight file that holds a byte offset."};
    if (int code; usage_answer(argc, argv, &info, &code)) return code;
    if (argc != 3) {
        std::printf("Usage: %s <pos> <inputfile>\n", argv[0]);
        return -1;
    }
    wanted = std::atoi(argv[1]);
    modeldb_init();
    memory_heap_reserve();
    model *m = model_new();
    if (!m) {
        modeldb_exit();
        return -1;
    }
    model_use_pool(m);
    bfile *input = bfile_open(argv[2]);
    if (!input) {
        std::printf("Error: Could not open '%s' for loading.\n", argv[2]);
        model_free(m);
        modeldb_exit();
        return -1;
    }
    if (!model_load_with_hook(m, input, model_load_hook{report_enclosing, (uint64_t)input})) {
        std::printf("Error: Couldn't parse model.\n");
        model_free(m);
        bfile_close(input);
        modeldb_exit();
        return -1;
    }
    bfile_close(input);
    model_free(m);
    modeldb_exit();
    return 0;
}
