// libFuzzer entry for fuzzcheck::check_check: any broken property aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz_check_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    modeldb::modeldb_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = fuzzcheck::check_check(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_check: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
