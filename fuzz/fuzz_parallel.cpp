// libFuzzer entry for fuzzcheck::check_parallel: any difference aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz_parallel_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    modeldb::modeldb_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = fuzzcheck::check_parallel(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_parallel: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
