// libFuzzer entry for fuzzcheck::check_convert: any broken property aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "fuzz_convert_check.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    modeldb::modeldb_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string problem = fuzzcheck::check_convert(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "fuzz_convert: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
