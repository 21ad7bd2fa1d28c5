#include "support/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace modeldb {

namespace {

constexpr uintptr_t HUGE_PAGE = 2u << 20;
// Allocations of helper threads look at these too; advice given twice does no harm.
std::atomic<bool> heap_advice;       // memory_heap_reserve was called
std::atomic<uintptr_t> advised_end;  // end of the heap part already advised

// Advises the part of the heap grown since the last call: from the start of the heap's free
// top chunk, what nothing uses yet.
[[gnu::noinline]] void advise_grown_heap(uintptr_t top) {
#ifdef MADV_HUGEPAGE
    uintptr_t advised = advised_end.load(std::memory_order_relaxed);
    uintptr_t start = top - mallinfo2().keepcost;
    if (start < advised) start = advised;
    start = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = top & ~(HUGE_PAGE - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
    if (end > advised) advised_end.store(end, std::memory_order_relaxed);
#else
    (void)top;
#endif
}

inline void *checked(void *block) {
    if (!block) memory_exhausted();
    if (heap_advice.load(std::memory_order_relaxed)) {
        uintptr_t top = (uintptr_t)sbrk(0);
        if (top != (uintptr_t)-1 && top >= advised_end.load(std::memory_order_relaxed) + HUGE_PAGE)
            advise_grown_heap(top);
    }
    return block;
}

}  // namespace

void memory_exhausted() {
    // Threads may run out of memory together: one of them says so and ends the process,
    // the others wait for it (exit may not run twice at once).
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;) pause();
    }
    std::fputs("ERROR (9): memory allocation error (returned NULL)\n", stderr);
    std::exit(-1);
}

static void new_failed() { memory_exhausted(); }

void memory_policy_install() {
    if (!std::get_new_handler()) std::set_new_handler(new_failed);
}

void *memory_alloc(size_t size) { return checked(std::malloc(size ? size : 1)); }
void *memory_calloc(size_t count, size_t size) { return checked(std::calloc(count ? count : 1, size ? size : 1)); }
void *memory_realloc(void *block, size_t size) { return checked(std::realloc(block, size ? size : 1)); }

void memory_heap_reserve() {
#ifdef M_TOP_PAD
    mallopt(M_TOP_PAD, 64 << 20);
#endif
    heap_advice.store(true, std::memory_order_relaxed);
}

void memory_heap_shared() {
#ifdef M_ARENA_MAX
    mallopt(M_ARENA_MAX, 1);
#endif
}

void memory_advise_huge(void *block, size_t size) {
#ifdef MADV_HUGEPAGE
    uintptr_t start = ((uintptr_t)block + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = ((uintptr_t)block + size) & ~(HUGE_PAGE - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)block, (void)size;
#endif
}

}  // namespace modeldb
