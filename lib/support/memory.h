// Heap exhaustion: the one place where the library gives up.
#pragma once

#include <cstddef>

namespace modeldb {

// A growable list that cannot grow would lose records silently; the process ends instead,
// with the library's allocation message on standard error and exit code -1.
[[noreturn]] void memory_exhausted();

// The C heap of a process that loads large models: the records' children arrays come from
// it, millions of small blocks. Each 4 KiB page the heap grows by costs a page fault of its
// own; memory_heap_reserve makes the heap grow in large steps and memory_heap_advise asks
// for huge pages on what it has grown by since the last call (a cheap check when nothing
// changed). Both only advise: nothing depends on them.
void memory_heap_reserve();
void memory_heap_advise();
// Asks for huge pages on the 2 MiB pages wholly inside a large block (an array that has grown
// to megabytes).
void memory_advise_huge(void *block, size_t size);

}  // namespace modeldb
