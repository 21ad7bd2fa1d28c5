// The model writer's parallel path (used by model_save).
#pragma once

namespace modeldb {

struct model;
struct bfile;

// Writes the model as model_save does, its records serialised by several threads into
// buffers that go to the file in order. Returns 0 without having written or posted anything
// when the job does not qualify (one thread, a small model, methods other than the
// library's, or a walk that posts diagnostics); the caller then saves sequentially.
int model_save_parallel(model *m, bfile *f);

}  // namespace modeldb
