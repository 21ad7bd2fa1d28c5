// Start-up and shut-down of the library.
#pragma once

#include "support/version.h"

namespace modeldb {

// Creates the diagnostics channels with the standard-error handler, the pool table and
// the record type registry. Every program calls it first.
int modeldb_init();
// Frees the registry, the pools and the channels, in that order.
int modeldb_exit();

}  // namespace modeldb
