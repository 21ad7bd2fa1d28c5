// The model loader's parallel path (used by model_load and model_load_with_hook).
#pragma once

#include <cstdint>

#include "../model/loader.h"

namespace modeldb {

struct model;
struct bfile;

// Loads the whole stream as the sequential loader does, with the records decoded by several
// threads from the file's bytes: threads frame parts of the file, the caller's thread
// follows the levels through them and cuts the file into chunks, each thread turns chunks
// into nodes in a pool of its own, and a short pass joins the levels that cross chunks. The
// caller's thread then posts the records' messages and calls the hook (when `has_hook`) in
// file order. Returns 1 with the load's result in *result, or 0, having posted, called and
// changed nothing, when the job does not qualify (one thread, a small file, a model without
// pool, a stream that was read from, methods other than the library's) or the scan finds
// anything unusual; the caller then loads sequentially.
int model_load_parallel(model *m, bfile *f, model_load_hook hook, bool has_hook, int *result);

}  // namespace modeldb
