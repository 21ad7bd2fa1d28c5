/*
 * Returns the MODELDB_VERSION macro, so the release is fixed at compile time.
 */
#include "support/version.h"

namespace modeldb {

const char *modeldb_version() { return MODELDB_VERSION; }

}  // namespace modeldb
