// Model loader: turns an OpenFlight record stream into the model's tree of nodes.
//
// Push records open a level below the record before them, pop records close it, and
// ancillary records go below the record they follow. Record contents are left to the
// type's load method; records of types without one are kept as raw bytes.
#pragma once

#include <cstdint>

namespace modeldb {

struct model;
struct bfile;
struct node;

struct model_load_hook {
    int (*function)(node *n, uint64_t user);
    uint64_t user;
};

int model_load(model *m, bfile *f);
int model_load_with_hook(model *m, bfile *f, model_load_hook hook);

}  // namespace modeldb
