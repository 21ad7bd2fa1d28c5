// What ties the layers together: the record types' registrations and the library's life.
#include "init.h"

#include "model/nodeinfo.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/diag.h"
#include "support/memory.h"
#include "support/pool.h"
#include "threaded/engines.h"

namespace modeldb {

void nodeinfo_registry_init() {
    nodeinfo_registry_create();
    // Runs between create and mark, so the library's own record types are already registered when
    // the mark is made.
    record_types_register();
    nodeinfo_registry_mark_library();
}

int modeldb_init() {
    memory_policy_install();
    diag_channels_init();
    // Follows diag_channels_init because the handler is attached to one of its channels.
    diag_add_handler(DIAG_CHANNEL_ERROR, 1, diag_stderr_handler, 0);
    pool_table_init();
    nodeinfo_registry_init();
    model_engines_install(&THREADED_ENGINES);
    return 1;
}

// Tears down in the reverse order of modeldb_init, with the diagnostic channels last; no call here
// undoes memory_policy_install.
int modeldb_exit() {
    model_engines_install(nullptr);
    walk_spares_release();
    nodeinfo_registry_exit();
    pool_destroy_all();
    diag_channels_exit();
    return 1;
}

}  // namespace modeldb
