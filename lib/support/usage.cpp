#include "support/usage.h"

#include <cstdio>
#include <cstring>

#include "init.h"

namespace modeldb {

int usage_answer(int argc, char **argv, const program_info *info, int *exit_code) {
    if (argc != 2) return 0;
    const char *arg = argv[1];
    int written;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
        written = std::printf("Usage: %s %s\n%s\n", argv[0], info->arguments, info->description);
    else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0)
        written = std::printf("%s (modeldb) %s\n", info->name, modeldb_version());
    else
        return 0;
    // A pipe closed early or a full disk must not look like success.
    *exit_code = written >= 0 && std::fflush(stdout) == 0 ? 0 : -1;
    return 1;
}

}  // namespace modeldb
