#include "support/array.h"

#include <cstdio>
#include <cstdlib>

#include "support/memory.h"

namespace modeldb {

void *array_new(int capacity, int element_size) {
    if (capacity < 1) capacity = 1;
    char *block = (char *)memory_alloc((size_t)capacity * (size_t)(element_size & 0xF) + 8);
    *(int32_t *)block = capacity;
    *(uint32_t *)(block + 4) = (uint32_t)element_size & 0xF;
    return block + 8;
}

void array_free(void *a) { std::free((char *)a - 8); }

void *array_detail::grow(void *a) {
    int32_t capacity = *capacity_word(a);
    uint32_t size = *count_word(a) & 0xF;
    // The count is a 28-bit field: the last doubling stops at its limit, and an array there
    // cannot grow (callers that may get there check the count first).
    if (capacity >= ARRAY_COUNT_MAX) memory_exhausted();
    int32_t grown = capacity > ARRAY_COUNT_MAX / 2 ? ARRAY_COUNT_MAX : capacity * 2;
    char *block = (char *)memory_realloc((char *)a - 8, (size_t)grown * size + 8);
    // A list of megabytes (a model's level list, a converter's index list) goes on growing.
    size_t bytes = (size_t)grown * size + 8;
    if (bytes >= ((size_t)8 << 20)) memory_advise_huge(block, bytes);
    *(int32_t *)block = grown;
    return block + 8;
}

}  // namespace modeldb
