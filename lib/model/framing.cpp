/*
 * Words the loaders' framing messages; whether the load goes on is left to the caller.
 */
#include "model/framing.h"

#include "support/diag.h"

namespace modeldb {

void framing_report_bogus(uint16_t opcode, int level, uint64_t position, uint64_t size) {
    diag_error(1, "bogus node opcode 0x%04x at level %d, location %lld/%lld", opcode, level, (long long)position,
               (long long)size);
    // At level 0 the loader drops the rest as trailing garbage, so this notice would be untrue
    // there.
    if (level != 0) diag_error(1, "since level != 0, can't assume trailing garbage");
}

void framing_report_continuation() { diag_error(1, "detected continuation (>= 15.7) - unsupported"); }

void framing_report_open_levels(int levels) {
    diag_error(1, "file ends with %d levels still open (cut short?)", levels);
}

}  // namespace modeldb
