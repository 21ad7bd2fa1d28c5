/*
 * Answers a lone help or version request, then screens the other arguments for unknown options.
 * usage_take_options asks usage_answer first, so its loop meets --help or --version only beside
 * other arguments. A result of 1 comes with *exit_code set; on 0 it is left untouched.
 */
#include "support/usage.h"

#include <cstdio>
#include <cstring>

#include "support/version.h"

namespace modeldb {

namespace {

bool is_option(const program_info *info, const char *arg) {
    for (const char *const *option = info->options; option && *option; option++)
        if (std::strcmp(arg, *option) == 0) return true;
    return false;
}

}  // namespace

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

int usage_take_options(int *argc, char **argv, const program_info *info, int *exit_code) {
    if (usage_answer(*argc, argv, info, exit_code)) return 1;
    // An operand does not end the scan: in "a --x", --x is still checked.
    for (int i = 1; i < *argc; i++) {
        const char *arg = argv[i];
        if (std::strncmp(arg, "--", 2) != 0 || is_option(info, arg)) continue;
        // With *argc 4 and i 2, two pointers move down: argv[3] and the null argv[4].
        if (arg[2] == '\0') {
            // argv[argc] stays the null pointer that ends the list.
            std::memmove(argv + i, argv + i + 1, sizeof *argv * (size_t)(*argc - i));
            --*argc;
            return 0;
        }
        std::fprintf(info->usage_on_stderr ? stderr : stdout, "Usage: %s %s\n", argv[0], info->arguments);
        *exit_code = -1;
        return 1;
    }
    return 0;
}

}  // namespace modeldb
