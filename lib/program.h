// What a program's run holds, given back in one place and in one order however the run
// ends: the progress line erased, the input closed, the model (or a salvage) freed, the
// library left, and an output that was not committed removed. Each program's main is
// `program_run run; return body(argc, argv, run);`; a body that hands something back itself
// (closes the input after a load, commits the output) clears the member first.
#pragma once

#include "bfile/bfile.h"
#include "bfile/safe_output.h"
#include "init.h"
#include "model/node.h"
#include "records/salvage.h"
#include "support/progress.h"

namespace modeldb {

struct program_run {
    bool library = false;  // modeldb_init ran
    bfile *input = nullptr;
    model *m = nullptr;
    bool salvaged = false;  // `salvage` holds an analysis
    model_salvage salvage{};
    safe_output *out = nullptr;  // an output not yet committed

    program_run() = default;
    program_run(const program_run &) = delete;
    program_run &operator=(const program_run &) = delete;
    ~program_run() { release(); }

    // All but the output, which a program may still close and commit after the model has gone.
    void release_model() {
        progress_end();
        bfile_close(input);
        input = nullptr;
        model_free(m);
        m = nullptr;
        if (salvaged) model_salvage_free(&salvage);
        salvaged = false;
        if (library) modeldb_exit();
        library = false;
    }
    void release() {
        release_model();
        safe_output_abort(out);
        out = nullptr;
    }
};

}  // namespace modeldb
