// Start-up and shut-down of the library.
#pragma once

#include "support/version.h"

namespace modeldb {

// Creates the diagnostics channels with the standard-error handler, the pool table and
// the record type registry, and hands the model's entry points their threaded engines.
// Every program calls it first.
int modeldb_init();
// Takes the engines back, frees the registry, the pools and the channels, in that order.
int modeldb_exit();

}  // namespace modeldb
