/*
 * Gathers the parallel load, save and free into one table, matched to model_engines by position.
 */
#include "threaded/engines.h"

#include "threaded/loader_parallel.h"
#include "threaded/writer_parallel.h"

namespace modeldb {

const model_engines THREADED_ENGINES{model_load_parallel, model_save_parallel, model_free_parallel};

}  // namespace modeldb
