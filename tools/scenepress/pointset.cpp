#include "pointset.h"

#include <sys/random.h>

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "support/memory.h"

namespace modeldb {

namespace {

// The process's hash key. The kernel's random source is the one to use; should it fail (a
// kernel without the call), the file's points still must not be able to aim at fixed slots,
// so the key falls back to what differs between runs.
uint64_t draw_seed() {
    uint64_t seed = 0;
    ssize_t got;
    do {
        got = getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof seed) return seed;
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return XXH3_64bits_withSeed(&t, sizeof t, (uint64_t)getpid() ^ (uint64_t)(uintptr_t)&seed);
}

uint64_t process_seed() {
    static const uint64_t seed = draw_seed();
    return seed;
}

// Hash of a point's coordinates, -0.0 taken as +0.0 (they are equal) by adding +0.0.
inline uint32_t point_hash(const float *values, int dims, uint64_t seed) {
    float key[255];
    for (int d = 0; d < dims; d++) key[d] = values[d] + 0.0f;
    return (uint32_t)XXH3_64bits_withSeed(key, sizeof(float) * (size_t)dims, seed);
}

inline bool same_point(const float *stored, const float *values, int dims) {
    for (int d = 0; d < dims; d++)
        if (!(stored[d] == values[d])) return false;
    return true;
}

pointset_slot *slots_new(uint32_t count) {
    pointset_slot *slots = (pointset_slot *)memory_alloc(sizeof(pointset_slot) * count);
    for (uint32_t i = 0; i < count; i++) slots[i] = {0, -1};
    return slots;
}

void slots_grow(pointset *set) {
    uint32_t mask = set->slot_mask * 2 + 1;
    pointset_slot *slots = slots_new(mask + 1);
    for (uint32_t i = 0; i <= set->slot_mask; i++) {
        pointset_slot s = set->slots[i];
        if (s.index < 0) continue;
        uint32_t slot = s.hash & mask;
        while (slots[slot].index >= 0) slot = (slot + 1) & mask;
        slots[slot] = s;
    }
    std::free(set->slots);
    set->slots = slots;
    set->slot_mask = mask;
    if (sizeof(pointset_slot) * (mask + 1) >= (8u << 20)) memory_advise_huge(slots, sizeof(pointset_slot) * (mask + 1));
}

int32_t append_point(pointset *set, const float *values) {
    const int dims = set->dims;
    if (set->count == set->capacity) {
        if (set->capacity > INT32_MAX / 2) memory_exhausted();
        int32_t capacity = set->capacity * 2;
        size_t bytes = sizeof(float) * dims * (size_t)capacity;
        float *points = (float *)memory_realloc(set->points, bytes);
        set->points = points;
        set->capacity = capacity;
        if (bytes >= (8u << 20)) memory_advise_huge(points, bytes);
    }
    std::memcpy(set->points + (size_t)set->count * dims, values, sizeof(float) * dims);
    return set->count++;
}

}  // namespace

pointset *pointset_new(int dims) {
    if (dims < 1) dims = 1;
    if (dims > 255) dims = 255;
    pointset *set = (pointset *)memory_alloc(sizeof(pointset));
    set->dims = (uint8_t)dims;
    set->count = 0;
    set->capacity = 32;
    set->points = (float *)memory_alloc(sizeof(float) * dims * (size_t)set->capacity);
    set->slot_mask = 63;
    set->slots = slots_new(set->slot_mask + 1);
    set->indexed = 0;
    return set;
}

int32_t pointset_insert(pointset *set, const float *values) {
    const int dims = set->dims;
    // A point with a NaN coordinate equals no point, itself included: it takes the next index
    // without a search and stays out of the index, where no search could ever find it.
    for (int d = 0; d < dims; d++)
        if (std::isnan(values[d])) return append_point(set, values);
    const uint32_t hash = point_hash(values, dims, process_seed());
    uint32_t slot = hash & set->slot_mask;
    for (pointset_slot s; (s = set->slots[slot]).index >= 0; slot = (slot + 1) & set->slot_mask)
        if (s.hash == hash && same_point(set->points + (size_t)s.index * dims, values, dims)) return s.index;
    int32_t index = append_point(set, values);
    set->slots[slot] = {hash, index};
    if ((uint32_t)++set->indexed * 2 > set->slot_mask) slots_grow(set);
    return index;
}

void pointset_get(const pointset *set, int32_t index, float *out) {
    std::memcpy(out, set->points + (size_t)index * set->dims, sizeof(float) * set->dims);
}

void pointset_free(pointset *set) {
    std::free(set->slots);
    std::free(set->points);
    std::free(set);
}

}  // namespace modeldb
