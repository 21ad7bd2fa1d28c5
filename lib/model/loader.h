// Model loader: turns an OpenFlight record stream into the model's tree of nodes.
//
// Push records open a level below the record before them, pop records close it, and
// ancillary records go below the record they follow. Record contents are left to the
// type's load method; records of types without one are kept as raw bytes.
#pragma once

#include <cstdint>
#include <cstdio>

namespace modeldb {

struct model;
struct bfile;
struct node;

// Called for every record once it is placed in the tree, with the stream just behind it.
// A result of 0 stops the load: everything read is released, nothing is reported, and
// model_load_with_hook returns 0 with the model still empty. Any other result goes on.
struct model_load_hook {
    int (*function)(node *n, uint64_t user);
    uint64_t user;
};

// Returns 1 when the whole file was read into the tree, 0 after a report on the error
// channel. A file that delivers fewer bytes than its size at open (it shrank, or could not
// be read) fails the load. A file that ends inside open levels loads with a notice.
int model_load(model *m, bfile *f);
int model_load_with_hook(model *m, bfile *f, model_load_hook hook);

// Whether the file begins as every OpenFlight file does, with the Header record's opcode
// (0x0001) in its first two bytes; read from the file itself, whatever the stream's position.
// An empty or one-byte file does not.
int model_begins_with_header(bfile *f);
// What a program prints as its last line when a load failed and the file does not begin
// with the Header record's opcode: a file of another format, or one whose beginning was
// overwritten, says so by name (the name as given on the command line), on `stream`.
void model_print_not_openflight(FILE *stream, const char *name);

}  // namespace modeldb
