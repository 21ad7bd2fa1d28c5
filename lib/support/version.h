// The library's release number, for the layers that report it (the programs' --version).
#pragma once

namespace modeldb {

// The library's release, "X.Y.Z"; the programs show it for --version.
const char *modeldb_version();

}  // namespace modeldb
