// Model writer: stores a loaded model back as an OpenFlight record stream.
#pragma once

#include <cstdint>

namespace modeldb {

struct model;
struct bfile;
struct state;

// Writes the tree in walk order; each record through its type's save method, or raw.
int model_save(model *m, bfile *f);
int model_save_node(state *s, uint64_t output);

}  // namespace modeldb
