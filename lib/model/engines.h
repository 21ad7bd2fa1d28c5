// The engines that spread the model's large jobs over threads (lib/threaded/), as the
// one-thread code sees them: entries of a table that the library's start-up fills in, so
// that the threaded code builds on the one-thread code and never the reverse.
//
// Each entry point (the load, the save, the release of a model's tree) tries its engine
// first, in one place, and runs its own code when there is none or the engine declines: an
// engine returns 0 having done, written and posted nothing when the job does not qualify.
#pragma once

#include "loader.h"

namespace modeldb {

struct model;
struct bfile;

struct model_engines {
    // Loads the stream as model_load_with_hook does (calling the hook when `has_hook`); 1
    // with the load's result in *result.
    int (*load)(model *m, bfile *f, model_load_hook hook, bool has_hook, int *result) = nullptr;
    // Writes the model as model_save does.
    int (*save)(model *m, bfile *f) = nullptr;
    // Frees the model's tree as model_free's walk does.
    int (*release)(model *m) = nullptr;
};

// The table in use (null: none, the one-thread code alone); kept, not copied.
void model_engines_install(const model_engines *engines);
const model_engines &model_engines_get();

}  // namespace modeldb
