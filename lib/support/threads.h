// Worker threads for the library's large jobs (loading, saving), behind one call each.
//
// The library stays single-threaded from the caller's view: a call that spreads its work
// returns only when every worker has ended, and the caller's handlers (diagnostics, load
// hooks) run on the caller's thread.
#pragma once

#include <cstdint>

namespace modeldb {

enum : int { THREADS_DEFAULT_MAX = 8, THREADS_LIMIT = 256 };
// The least work (bytes of file or of model) worth a thread of its own: below twice this a
// job runs sequentially, above it takes one thread per grain up to the count. A load or save
// of a few megabytes takes milliseconds, about what its threads' start and fresh memory cost.
enum : uint64_t { THREADS_GRAIN = 16u << 20 };

// The number of threads a job may use: MODELDB_THREADS when it is a number from 1 to
// THREADS_LIMIT, else the hardware threads the process may run on, at most
// THREADS_DEFAULT_MAX. 1 means the sequential code paths. Read once per process.
int threads_count();
// Sets the count for what follows (tests compare the paths; a program may take it from its
// command line); 0 returns to the environment's count.
void threads_set_count(int count);
// The threads a job of `bytes` bytes takes: 1 (sequential) below two grains or with fewer
// than three threads.
int threads_for(uint64_t bytes);
// Sets the grain for what follows: a program whose work per byte is heavier than a load's
// (a conversion, a listing) spreads smaller jobs; tests run the parallel paths on small files. 0
// returns to THREADS_GRAIN.
void threads_set_grain(uint64_t bytes);
uint64_t threads_grain();
// Runs work(worker, context) for worker = 0 .. count - 1, worker 0 on the calling thread,
// and returns when all have ended. A thread that cannot be started has its share run on
// the calling thread afterwards, so a job must not make one worker wait for another.
void threads_run(int count, void (*work)(int worker, void *context), void *context);

}  // namespace modeldb
