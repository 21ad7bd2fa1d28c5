// libFuzzer entry for the glTF output: a file that loads is made into a document and written
// (to /dev/null), whatever its hierarchy, instances, levels of detail and faces ask for; the
// placed nodes stay within the budget.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"
#include "gltf.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    modeldb::modeldb_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace fuzzcheck;
    quiet_stderr quiet;
    memory_file input("gltf");
    input.write(data, size);
    load_watch w;
    int loaded;
    bool consumed_all;
    modeldb::model *m = load_file(input.path(), data, true, &w, &loaded, &consumed_all);
    if (!loaded) {
        modeldb::model_free(m);
        return 0;
    }
    // No external files: the names in a fuzzed file would reach into the machine's.
    modeldb::gltf_options options;
    options.external = false;
    options.nodes_max = 1 << 14;
    modeldb::gltf_document *doc = modeldb::gltf_build(m, input.path(), options);
    modeldb::model_free(m);
    modeldb::gltf_counts c = modeldb::gltf_count(doc);
    // Each placed tree node is one glTF node, or three for a matrix split into its parts.
    if (c.nodes > 3 * (options.nodes_max + 1)) {
        std::fprintf(stderr, "fuzz_gltf: %lld nodes placed, beyond the budget\n", (long long)c.nodes);
        std::abort();
    }
    modeldb::gltf_write(doc, "/dev/null", true);
    modeldb::gltf_free(doc);
    return 0;
}
