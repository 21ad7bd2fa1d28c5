#include "support/threads.h"

#include "support/memory.h"

#include <sched.h>

#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace modeldb {

static int count_from_environment() {
    if (const char *text = std::getenv("MODELDB_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(text, &end, 10);
        if (end != text && *end == 0 && n >= 1 && n <= THREADS_LIMIT) return (int)n;
    }
    // The processors the process may run on (taskset, a container's share), which may be
    // fewer than the machine's: more threads than those only take turns on them.
    unsigned hardware = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) hardware = (unsigned)CPU_COUNT(&allowed);
    if (hardware < 1) hardware = std::thread::hardware_concurrency();
    if (hardware < 1) hardware = 1;
    return hardware > THREADS_DEFAULT_MAX ? THREADS_DEFAULT_MAX : (int)hardware;
}

static int chosen;  // 0: none, the environment's count

int threads_count() {
    static const int from_environment = count_from_environment();
    return chosen > 0 ? chosen : from_environment;
}

static uint64_t grain = THREADS_GRAIN;

void threads_set_grain(uint64_t bytes) { grain = bytes ? bytes : THREADS_GRAIN; }

uint64_t threads_grain() { return grain; }

int threads_for(uint64_t bytes) {
    uint64_t shares = bytes / grain;
    int count = threads_count();
    // Two threads gained nothing measurable on two cores (a load 10 % faster, a save 10 %
    // slower): the parallel paths start at three.
    if (shares < 2 || count < 3) return 1;
    return shares < (uint64_t)count ? (int)shares : count;
}

void threads_set_count(int count) { chosen = count < 0 ? 0 : count > THREADS_LIMIT ? THREADS_LIMIT : count; }

// A worker's std::bad_alloc (a handler other than the library's, or none) ends the process
// as every other allocation failure does, not in std::terminate.
static void run_worker(void (*work)(int, void *), int worker, void *context) {
    try {
        work(worker, context);
    } catch (const std::bad_alloc &) {
        memory_exhausted();
    }
}

void threads_run(int count, void (*work)(int worker, void *context), void *context) {
    std::vector<std::thread> started;
    std::vector<int> left;
    try {
        started.reserve((size_t)(count > 1 ? count - 1 : 0));
        left.reserve(started.capacity());
    } catch (const std::bad_alloc &) {
        memory_exhausted();
    }
    for (int w = 1; w < count; w++) {
        try {
            started.emplace_back(run_worker, work, w, context);
        } catch (const std::system_error &) {
            left.push_back(w);
        }
    }
    run_worker(work, 0, context);
    for (int w : left) run_worker(work, w, context);
    for (std::thread &t : started) t.join();
}

}  // namespace modeldb
