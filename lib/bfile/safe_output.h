// Safe replacement of output files.
//
// A program that writes a file by name must never leave a cut or mixed file under that
// name: not when the disk fills, not when it is killed, not when two runs write the same
// output. A `safe_output` writes into a temporary file in the output's folder and renames
// it over the output only when every byte was written and the file closed without error;
// until then an existing output stays as it was. Since a rename within one folder is
// atomic, readers and concurrent writers see either the old file or one complete new one.
//
//   safe_output *out = safe_output_open("out.wrl", "w");
//   if (!out) { ... strerror(errno) ... }
//   fputs("#VRML V1.0 ascii\n", safe_output_stream(out));
//   if (!safe_output_commit(out)) { ... strerror(errno) ... }   // the old file is intact
//
// With a bfile: bfile_create_stream(safe_output_stream(out), name), model_save, then
// bfile_close (which flushes into the stream) and, when it returned 1, safe_output_commit,
// else safe_output_abort.
//
// Details:
// - A symbolic link as output is followed: the file it names is replaced, the link stays.
//   A file with several hard links gets a new inode under this name only; the other names
//   keep the old contents.
// - The new file takes the permission bits of the file it replaces, or 0666 less the
//   umask for a new one. Its owner is whoever runs the program.
// - An output that is not a regular file (a device such as /dev/null, a FIFO, a socket),
//   and the names of open descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N) whatever
//   they lead to, are opened and written directly: they cannot be replaced, and what was
//   written to them is gone anyway.
// - An existing output in a folder that may not be written to, but which itself may be,
//   is written directly too, as it would have been without this module.
// - Every signal that ends the process (SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ... see
//   support/signals.h) removes the temporary files of the outputs still open and then ends
//   the process as it would have (a signal the process ignored at the first open stays
//   ignored). SIGKILL cannot be caught: it may leave a temporary file (named .NAME.XXXXXX
//   beside the output, NAME cut to 200 bytes), never a cut output.
// - The temporary is made and renamed relative to its folder's descriptor, so any output
//   path the system accepts is accepted, up to PATH_MAX bytes.
// - A process that ends through exit() before the commit (a fatal error) removes the
//   temporaries of its open outputs as well.
// - There is no fsync, as with cp and rsync by default: after a crash of the whole system
//   the file system may hold the old file, the new one, or (on some file systems) an empty
//   one.
// - Open outputs are tracked in a fixed table of SAFE_OUTPUT_MAX entries; the functions
//   may be called from several threads, each output used by one thread at a time.
#pragma once

#include <cstdio>

namespace modeldb {

enum : int { SAFE_OUTPUT_MAX = 64 };

struct safe_output {
    FILE *file;     // the stream to write: the temporary file, or the output itself
    char *name;     // the output's path as given
    char *target;   // the path that the rename replaces (links followed); null when direct
    char *temp;     // the temporary file's path; null when direct
    int slot;       // entry in the table of open temporaries, -1 when direct
    int owns_file;  // 0 for a stream handed to safe_output_attach that is not to be closed
    char *buffer;   // the stream's buffer, freed after the stream is closed; or null
    // The folder of target and temp, open (O_PATH) while the temporary exists, and the two
    // names within it (the last parts of target and temp); -1 and null when direct.
    int folder;
    const char *target_name;
    const char *temp_name;
};

// Opens `path` for writing with the C stdio `mode` ("w" or "wb"). Returns null when the
// temporary (or the output, when written directly) cannot be made; errno tells why, and
// nothing was created or changed.
safe_output *safe_output_open(const char *path, const char *mode);
// Wraps a stream that is already open (standard output), written directly; `name` is kept
// for messages. safe_output_commit flushes it and, when `close` is non-zero, closes it.
safe_output *safe_output_attach(FILE *file, const char *name, int close);
inline FILE *safe_output_stream(const safe_output *out) { return out->file; }
inline const char *safe_output_name(const safe_output *out) { return out->name; }
// Flushes and closes the stream and, when every write and the close succeeded, renames the
// temporary over the output. Returns 1 then; otherwise 0 with errno set to the first
// failure's reason, the temporary removed and an existing output untouched. Frees `out`;
// null gives 0 (ENOMEM).
int safe_output_commit(safe_output *out);
// Closes the stream and removes the temporary, leaving an existing output untouched.
// Frees `out`; null is ignored.
void safe_output_abort(safe_output *out);
// Non-zero when both paths name the same existing file (same device and inode, links
// followed): a program that reads `a` must not replace it by writing `b`.
int safe_output_same_file(const char *a, const char *b);

}  // namespace modeldb
