// The threaded engines of the model's entry points, for the library's start-up to install
// (model/engines.h).
#pragma once

#include "../model/engines.h"

namespace modeldb {

extern const model_engines THREADED_ENGINES;

}  // namespace modeldb
