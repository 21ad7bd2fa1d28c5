#include "support/memory.h"

#include <cstdio>
#include <cstdlib>

namespace modeldb {

void memory_exhausted() {
    std::fputs("ERROR (9): memory allocation error (returned NULL)\n", stderr);
    std::exit(-1);
}

}  // namespace modeldb
