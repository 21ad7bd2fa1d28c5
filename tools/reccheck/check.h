// reccheck's checks: one database loaded with the library, and every fault of its framing,
// its references and its files found, each at the byte offset of the record at fault.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modeldb {

enum check_severity : int { CHECK_WARNING = 0, CHECK_ERROR = 1 };
// The opcode of a finding that names no record (an empty file, bytes behind the records).
enum : int32_t { CHECK_NO_RECORD = -1 };

struct check_finding {
    uint64_t offset;  // where the record at fault starts, as recfind names it
    int severity;
    int32_t opcode;  // the record's, or CHECK_NO_RECORD
    std::string what;
};

enum check_dependency_kind : int { CHECK_TEXTURE = 0, CHECK_EXTERNAL = 1, CHECK_TEXTURE_ATTRIBUTES = 2 };

// A file that the database names: a texture's image or an external reference's database;
// and a texture's attribute file ("NAME.attr" beside the image), when there is one.
struct check_dependency {
    int kind;
    std::string written;  // the name as the record holds it (an external's "<node>" cut off)
    std::string path;     // where it was found, or the name as written when it was not
    bool present;
    uint64_t offset;  // the record that names it
};

struct check_report {
    bool readable = false;                       // the file could be opened and read whole
    std::string reason;                          // why not, when it could not
    bool loaded = false;                         // the library loaded it
    std::vector<check_finding> findings;         // in file order
    std::vector<check_dependency> dependencies;  // in file order
    int errors = 0;
    int warnings = 0;
};

// Loads `path` and checks it. The library must be running; what it posts while loading
// becomes findings (other handlers of the error channel still receive it: a caller that
// wants the report alone takes the standard error handler off and sets bfile_set_quiet).
void check_database(const char *path, check_report *out);

// Where a file that a database names is found: as written, then beside the database (the
// written path below the database's folder, then its last component there). Empty when
// it is in none of those places.
std::string check_find_file(const std::string &written, const std::string &database);

// Text for one line of output: bytes outside printable ASCII as \xNN, quotes and
// backslashes escaped, so that a name from a file can never break a line.
std::string check_quote(const std::string &text);

}  // namespace modeldb
