/*
 * Keeps one table pointer that is never null: installing null selects an empty table without
 * engines.
 */
#include "model/engines.h"

namespace modeldb {

namespace {
const model_engines NONE{};
const model_engines *installed = &NONE;
}  // namespace

void model_engines_install(const model_engines *engines) { installed = engines ? engines : &NONE; }

const model_engines &model_engines_get() { return *installed; }

}  // namespace modeldb
