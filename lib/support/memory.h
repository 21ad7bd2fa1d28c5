// Memory: the one policy for running out of it, and the C heap of large models.
//
// Out of memory, the library and the programs do one of two things:
//   - the record data of a file (a node, a record body, the vertex palette's block, taken
//     with model_node_new and model_body_new) fails the load or the clone that wanted it,
//     with the record type's message; the model stays whole and can be freed;
//   - everything else (growable arrays, the registry, walk states, diagnostics handlers, the
//     converter's point sets and shapes) comes from memory_alloc, memory_calloc and
//     memory_realloc, which end the process with memory_exhausted: a list that cannot grow
//     would lose records silently.
#pragma once

#include <cstddef>

namespace modeldb {

// Ends the process with the library's allocation message on standard error and exit code -1.
// Called on several threads at once, it ends the process once.
[[noreturn]] void memory_exhausted();

// Makes the C++ containers' allocations follow the same policy: operator new, when it has
// no memory, ends the process with memory_exhausted instead of throwing std::bad_alloc into
// code (a worker thread, a C caller) where nothing catches it. A handler the application set
// first is kept. modeldb_init calls it.
void memory_policy_install();

// malloc, calloc and realloc that never return null (see above). A size of 0 gives a block
// of its own, as malloc(1) would.
void *memory_alloc(size_t size);
void *memory_calloc(size_t count, size_t size);
void *memory_realloc(void *block, size_t size);

// The C heap of a process that loads large models: the records' children arrays come from
// it, millions of small blocks, and each 4 KiB page it grows by costs a page fault of its
// own. memory_heap_reserve, called once at start-up, makes the heap grow in 64 MiB steps and
// from then on has what it grows by backed with huge pages: the allocations above look at the
// heap's end (a cheap check) and advise each 2 MiB page it has grown by. It only advises the
// C library and the kernel: nothing depends on it. Leave it out in a process whose heap
// should stay small.
void memory_heap_reserve();
// Has the threads started from now on allocate from the process's one C heap (the one
// memory_heap_reserve grows in huge pages) instead of each from a heap of its own, whose
// every fresh 4 KiB page costs a fault. For a job of a few megabytes, whose threads allocate
// little and briefly: with many threads and large blocks growing the one heap's lock is
// contended. Only advice to the C library, given before the threads start.
void memory_heap_shared();
// Asks for huge pages on the 2 MiB pages wholly inside a large block (an array that has grown
// to megabytes).
void memory_advise_huge(void *block, size_t size);

}  // namespace modeldb
