// How far a long run has got: one line on standard error, updated in place,
//   "<program>: <phase> <n>%"
// and erased when the run is over. It is drawn only when standard error is a terminal and
// the input is large; otherwise nothing is ever written and every call costs a comparison.
#pragma once

#include <cstdint>

namespace modeldb {

enum : uint64_t { PROGRESS_MIN_INPUT = uint64_t(64) << 20 };

// The next count at which the line changes; all ones while no line is shown.
extern uint64_t progress_next;

// Turns the line on for this run when standard error is a terminal and input_size (bytes)
// is at least PROGRESS_MIN_INPUT; returns whether it is on. program names the line.
bool progress_start(const char *program, uint64_t input_size);
// Begins a phase of total units ("loading" bytes, "writing" shapes...), shown at 0%.
void progress_phase(const char *what, uint64_t total);
void progress_draw(uint64_t done);
// done units of the phase are done.
inline void progress_update(uint64_t done) {
    if (done >= progress_next) progress_draw(done);
}
// Erases the line so that other text can go to standard error; the next change of the
// percentage draws it again.
void progress_clear();
// Erases the line and turns it off.
void progress_end();

}  // namespace modeldb
