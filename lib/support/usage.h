// What a program tells about itself when asked (--help and --version), and the arguments
// that begin with "--".
#pragma once

namespace modeldb {

struct program_info {
    const char *name;         // the program's own name, for the version line
    const char *arguments;    // the usage line's arguments, as after "Usage: <program> "
    const char *description;  // one line, without a newline
    // Where the program prints its usage line on a usage error: standard output (0) or
    // standard error (1).
    int usage_on_stderr = 0;
    // The program's own options beyond --help and --version, each beginning with "--",
    // in a list that ends with a null pointer; or null for none.
    const char *const *options = nullptr;
};

// When the only argument is --help or -h, prints "Usage: %s <arguments>\n" (with the name the
// program was invoked by) and the description; when it is --version or -V, prints
// "<name> (modeldb) <version>\n". Both go to standard output. Returns 1 with *exit_code set
// (0, or -1 when standard output did not take the text), or 0 for every other argument list,
// which the program then handles as usual.
int usage_answer(int argc, char **argv, const program_info *info, int *exit_code);

// usage_answer, and then the arguments that begin with "--": an argument "--" alone ends
// the options and is taken out of argv (*argc one less), so that the arguments after it
// are operands whatever they begin with (a file named "--x"); before it, an argument that
// begins with "--" and is none of info->options (--help and --version among other
// arguments included) is a usage error: "Usage: %s <arguments>\n" goes to the program's
// usage stream and 1 is returned with *exit_code -1. Returns 0 when the program goes on.
int usage_take_options(int *argc, char **argv, const program_info *info, int *exit_code);

}  // namespace modeldb
