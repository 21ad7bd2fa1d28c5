// Merging point set: exact-match deduplication of small float tuples with dense indices.
//
// The converter funnels every shape key, vertex position, texture coordinate and vertex colour
// through one of these, so that equal values share one index (0, 1, 2, ... in order of first
// insertion). Equality is the float `==` per dimension: -0.0 finds +0.0, a NaN finds nothing.
// The points are stored one after another; a hash index over them (open addressing) answers
// every look-up. Its hash is keyed with a seed drawn once per process from the system's random
// source, so that no file can be made whose points all land in one run of slots. A point with
// a NaN coordinate can match nothing: it takes the next index and stays out of the index.
#pragma once

#include <cstdint>

namespace modeldb {

// One slot of the hash index: the point's hash (to reject most other points without touching
// their coordinates, and to rehash without recomputing) and its index, -1 for an empty slot.
struct pointset_slot {
    uint32_t hash;
    int32_t index;
};

struct pointset {
    float *points;     // dims floats per point, point i at points[i * dims]
    int32_t count;     // number of points
    int32_t capacity;  // points that fit before `points` grows
    uint8_t dims;
    pointset_slot *slots;
    uint32_t slot_mask;  // slot count - 1 (a power of two); at most half the slots are used
    int32_t indexed;     // points held by the index (those without NaN)
};

// An empty set of `dims` dimensions (1 to 255; other counts are brought into that range).
pointset *pointset_new(int dims);
// Index of the stored point equal to values[0 .. dims-1]; stores it first when there is none.
int32_t pointset_insert(pointset *set, const float *values);
inline int32_t pointset_count(const pointset *set) { return set->count; }
// Copies point `index` (below the count) into out[0 .. dims-1].
void pointset_get(const pointset *set, int32_t index, float *out);
void pointset_free(pointset *set);

}  // namespace modeldb
