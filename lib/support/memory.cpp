#include "support/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/progress.h"

namespace modeldb {

void memory_exhausted() {
    progress_clear();
    std::fputs("ERROR (9): memory allocation error (returned NULL)\n", stderr);
    std::exit(-1);
}

static constexpr uintptr_t HUGE_PAGE = 2u << 20;
static uintptr_t advised_end;  // end of the heap part already advised

void memory_heap_reserve() {
#ifdef M_TOP_PAD
    mallopt(M_TOP_PAD, 64 << 20);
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

void memory_heap_advise() {
#ifdef MADV_HUGEPAGE
    uintptr_t top = (uintptr_t)sbrk(0);
    if (top == (uintptr_t)-1 || top < advised_end + HUGE_PAGE) return;
    // From the start of the heap's free top chunk, the part that nothing uses yet.
    uintptr_t start = top - mallinfo2().keepcost;
    if (start < advised_end) start = advised_end;
    start = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    uintptr_t end = top & ~(HUGE_PAGE - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
    if (end > advised_end) advised_end = end;
#endif
}

}  // namespace modeldb
