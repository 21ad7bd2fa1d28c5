#include "support/array.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/memory.h"
#include "support/pool.h"

namespace modeldb {

void *array_new(int capacity, int element_size) {
    if (capacity < 1) capacity = 1;
    char *block = (char *)memory_alloc((size_t)capacity * (size_t)(element_size & 0xF) + 8);
    *(int32_t *)block = capacity;
    *(uint32_t *)(block + 4) = (uint32_t)element_size & 0xF;
    return block + 8;
}

void *array_new_pooled(uint16_t pool, int capacity, int element_size) {
    if (capacity < 1) capacity = 1;
    uint64_t bytes = (uint64_t)capacity * (uint64_t)(element_size & 0xF) + 8;
    char *block = bytes <= 0x7FFFFFF0 ? (char *)pool_alloc(pool, (int)bytes) : nullptr;
    if (!block) return nullptr;
    *(uint32_t *)block = (uint32_t)capacity | ARRAY_POOLED;
    *(uint32_t *)(block + 4) = (uint32_t)element_size & 0xF;
    return block + 8;
}

namespace {
std::atomic<uint64_t> pooled_moves{0};
}

uint64_t array_pooled_moves() { return pooled_moves.load(std::memory_order_relaxed); }

void array_free(void *a) {
    if (array_owned(a)) std::free((char *)a - 8);
}

void *array_detail::grow(void *a) {
    int32_t capacity = *capacity_word(a);
    uint32_t size = *count_word(a) & 0xF;
    if (capacity < 0) {
        // A pooled array moves to the heap: as full as it is, it doubles there, else it keeps
        // its capacity (it did not need to grow, only to leave the pool).
        capacity = array_capacity(a);
        int count = array_count(a);
        int32_t wanted = capacity;
        if (count >= capacity) {
            if (capacity >= ARRAY_COUNT_MAX) memory_exhausted();
            wanted = capacity > ARRAY_COUNT_MAX / 2 ? ARRAY_COUNT_MAX : capacity * 2;
        }
        pooled_moves.fetch_add(1, std::memory_order_relaxed);
        void *moved = array_new(wanted, (int)size);
        std::memcpy(moved, a, (size_t)count * size);
        return array_set_count((char *)moved, count);
    }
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
