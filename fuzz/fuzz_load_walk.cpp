// libFuzzer entry for fuzzcheck::check_load_walk: any broken property aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    modeldb::modeldb_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = fuzzcheck::check_load_walk(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_load_walk: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
