// What a program tells about itself when asked: --help and --version.
#pragma once

namespace modeldb {

struct program_info {
    const char *name;         // the program's own name, for the version line
    const char *arguments;    // the usage line's arguments, as after "Usage: <program> "
    const char *description;  // one line, without a newline
};

// When the only argument is --help or -h, prints "Usage: %s <arguments>\n" (with the name the
// program was invoked by) and the description; when it is --version or -V, prints
// "<name> (modeldb) <version>\n". Both go to standard output. Returns 1 with *exit_code set
// (0, or -1 when standard output did not take the text), or 0 for every other argument list,
// which the program then handles as usual.
int usage_answer(int argc, char **argv, const program_info *info, int *exit_code);

}  // namespace modeldb
