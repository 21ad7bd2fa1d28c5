// reccheck: tells whether OpenFlight databases are sound, compiler-style, one finding per
// line, and which other files they need.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "modeldb.h"
#include "program.h"

using namespace modeldb;

namespace {

const char USAGE_ARGUMENTS[] = "[--deps] [--json] <file>...";

// External references are followed this many files deep; a chain that goes deeper is most
// likely a cycle through paths that name one file in different ways.
constexpr int DEPS_DEPTH_MAX = 32;

const char *severity_name(int severity) { return severity == CHECK_ERROR ? "error" : "warning"; }

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (ch < 0x20 || ch >= 0x7f) {
                    // Names come from old files in any 8-bit encoding: each byte outside ASCII
                    // stands for itself (as U+0080 to U+00FF), so the document is always UTF-8.
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", ch);
                    out += u;
                } else {
                    out += (char)ch;
                }
        }
    }
    return out + "\"";
}

// " (opcode N "NAME")" for a finding about a record; a record of an opcode the library
// does not know is named by its opcode alone.
std::string record_suffix(int32_t opcode) {
    if (opcode == CHECK_NO_RECORD) return "";
    const nodeinfo *d = nodeinfo_find((uint16_t)opcode);
    if (!d) return " (opcode " + std::to_string(opcode) + ")";
    return " (opcode " + std::to_string(opcode) + " \"" + d->name + "\")";
}

void print_findings(const char *file, const check_report &r) {
    for (const check_finding &x : r.findings)
        std::printf("%s:%llu: %s: %s%s\n", file, (unsigned long long)x.offset, severity_name(x.severity),
                    x.what.c_str(), record_suffix(x.opcode).c_str());
}

std::string json_findings(const check_report &r) {
    std::string out = "[";
    for (size_t i = 0; i < r.findings.size(); i++) {
        const check_finding &x = r.findings[i];
        out += i ? ",\n    " : "\n    ";
        out += "{\"offset\": " + std::to_string(x.offset) + ", \"severity\": \"" + severity_name(x.severity) +
               "\", \"message\": " + json_string(x.what);
        if (x.opcode != CHECK_NO_RECORD) {
            const nodeinfo *d = nodeinfo_find((uint16_t)x.opcode);
            out += ", \"opcode\": " + std::to_string(x.opcode) + ", \"name\": " + (d ? json_string(d->name) : "null");
        }
        out += "}";
    }
    return out + (r.findings.empty() ? "]" : "\n  ]");
}

std::string json_file(const char *file, const check_report &r, bool with_findings) {
    std::string out = "{\"file\": " + json_string(file) + ", \"readable\": " + (r.readable ? "true" : "false");
    if (!r.readable) out += ", \"reason\": " + json_string(r.reason);
    out += std::string(", \"loaded\": ") + (r.loaded ? "true" : "false") + ", \"errors\": " + std::to_string(r.errors) +
           ", \"warnings\": " + std::to_string(r.warnings);
    if (with_findings) out += ",\n  \"findings\": " + json_findings(r);
    return out + "}";
}

// The summary of one file on standard error.
void print_summary(const char *file, const check_report &r) {
    std::fflush(stdout);  // the file's findings come before its summary, on a terminal too
    progress_clear();
    if (!r.readable) {
        std::fprintf(stderr, "%s: cannot be read: %s\n", file, r.reason.c_str());
        return;
    }
    std::fprintf(stderr, "%s: %d error%s, %d warning%s\n", file, r.errors, r.errors == 1 ? "" : "s", r.warnings,
                 r.warnings == 1 ? "" : "s");
}

// ---- --deps ------------------------------------------------------------------------------

struct needed {
    check_dependency dependency;
    std::string needed_by;
};

struct deps_walk {
    std::vector<needed> files;
    std::set<std::string> listed;    // present files by their real path, missing ones by name
    std::set<std::string> followed;  // databases whose needs are listed, by real path
};

std::string real_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// The files that `database` needs (its report `r`), then, after each external reference
// found, what that database needs, `depth` files down.
void list_needs(deps_walk &d, const std::string &database, const check_report &r, int depth) {
    for (const check_dependency &x : r.dependencies) {
        std::string key = x.present ? real_path(x.path) : "missing:" + x.path;
        if (!d.listed.insert(key).second) continue;
        d.files.push_back({x, database});
        if (x.kind != CHECK_EXTERNAL || !x.present || !d.followed.insert(key).second) continue;
        if (depth >= DEPS_DEPTH_MAX) {
            progress_clear();
            std::fprintf(stderr, "%s: external references deeper than %d files are not followed\n", x.path.c_str(),
                         DEPS_DEPTH_MAX);
            continue;
        }
        check_report inner;
        check_database(x.path.c_str(), &inner);
        if (!inner.loaded) {
            progress_clear();
            std::fprintf(stderr, "%s: does not load; the files it needs are not listed\n", x.path.c_str());
        }
        list_needs(d, x.path, inner, depth + 1);
    }
}

// A path as it is, unless a control character in it would break the line.
std::string line_path(const std::string &path) {
    for (unsigned char ch : path)
        if (ch < 0x20 || ch == 0x7f) return check_quote(path);
    return path;
}

void print_needs(const deps_walk &d) {
    for (const needed &n : d.files)
        std::printf("%s %s\n", n.dependency.present ? "present" : "missing", line_path(n.dependency.path).c_str());
}

const char *kind_name(int kind) {
    return kind == CHECK_TEXTURE ? "texture" : kind == CHECK_EXTERNAL ? "external" : "attributes";
}

std::string json_needs(const deps_walk &d) {
    std::string out = "[";
    for (size_t i = 0; i < d.files.size(); i++) {
        const check_dependency &x = d.files[i].dependency;
        out += i ? ",\n  " : "\n  ";
        out += "{\"path\": " + json_string(x.path) + ", \"status\": \"" + (x.present ? "present" : "missing") +
               "\", \"kind\": \"" + kind_name(x.kind) + "\", \"name\": " + json_string(x.written) +
               ", \"needed_by\": " + json_string(d.files[i].needed_by) + ", \"offset\": " + std::to_string(x.offset) +
               "}";
    }
    return out + (d.files.empty() ? "]" : "\n]");
}

int reccheck(int argc, char **argv, program_run &run) {
    static const program_info info = {"reccheck", USAGE_ARGUMENTS,
                                      "Checks OpenFlight files: structure, references and the files they need."};
    if (int code; usage_answer(argc, argv, &info, &code)) return code;
    bool deps = false, json = false;
    std::vector<const char *> files;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        if (options && std::strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (options && std::strcmp(argv[i], "--deps") == 0) {
            deps = true;
        } else if (options && std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (options && argv[i][0] == '-' && argv[i][1]) {
            files.clear();
            break;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::printf("Usage: %s %s\n", argv[0], USAGE_ARGUMENTS);
        return -1;
    }
    static char output_buffer[1 << 16];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    modeldb_init();
    run.library = true;
    memory_heap_reserve();
    // What the library says while a file loads becomes findings, at the offsets it is about.
    diag_remove_handler(DIAG_CHANNEL_ERROR, diag_stderr_handler, 0);
    bfile_set_quiet(1);

    bool unreadable = false, errors = false;
    deps_walk needs;
    std::string documents;  // --json: the files' entries
    for (size_t i = 0; i < files.size(); i++) {
        const char *file = files[i];
        struct stat st;
        bool progress = stat(file, &st) == 0 && progress_start("reccheck", (uint64_t)st.st_size);
        check_report r;
        check_database(file, &r);
        if (deps && r.readable) {
            // The database itself is not among the files it needs.
            needs.followed.insert(real_path(file));
            needs.listed.insert(real_path(file));
            list_needs(needs, file, r, 1);
        }
        if (progress) progress_end();
        unreadable = unreadable || !r.readable;
        errors = errors || r.errors > 0;
        if (json) {
            documents += (i ? ",\n  " : "\n  ") + json_file(file, r, !deps);
        } else if (!deps) {
            print_findings(file, r);
        }
        print_summary(file, r);
    }
    if (json) {
        std::string out = "{\"files\": [" + documents + "\n]";
        if (deps) out += ",\n\"dependencies\": " + json_needs(needs);
        std::printf("%s}\n", out.c_str());
    } else if (deps) {
        print_needs(needs);
    }
    run.release();
    if (!safe_output_commit(safe_output_attach(stdout, "standard output", 1))) {
        std::fprintf(stderr, "Error: Couldn't write to standard output: %s.\n", std::strerror(errno));
        return -1;
    }
    if (unreadable) return -1;
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    program_run run;
    return reccheck(argc, argv, run);
}
