// Merging point set: exact-match deduplication of small float tuples with dense indices.
//
// The converter funnels every shape key, vertex position, texture coordinate and vertex colour
// through one of these, so that equal values share one index (0, 1, 2, ... in order of first
// insertion). Equality is the float `==` per dimension: -0.0 finds +0.0, a NaN finds nothing.
// The points live in a k-d tree with leaf buckets of 64, split at the mean of the dimension
// whose spread is largest for its range. A hash index of the stored points answers the
// look-ups, so that only new points go to the tree (the bucket they join is then known not to
// hold them). A point with a NaN coordinate can match nothing: it is held in the columns only,
// never in a bucket or the index.
#pragma once

#include <cstdint>

#include "support/array.h"

namespace modeldb {

enum : int {
    POINTSET_BUCKET_CAPACITY = 64,
};

struct pointset;

struct pointset_node {
    pointset *owner;
    // Leaf only (null in an inner node): point indices in arrival order, an array of int32_t.
    int32_t *bucket;
    // Leaf only: bucket size at which the next split is tried; raised when a split would
    // separate nothing, so that such a leaf grows past the capacity instead of retrying at once.
    int32_t split_at;
    int16_t split_dimension;  // -1 in a leaf
    float split_value;        // 0 in a leaf
    pointset_node *upper;     // coordinate >= split value
    pointset_node *lower;     // smaller, or not comparable (NaN)
};

struct pointset {
    float **columns;  // one float array (array.h) per dimension; element i belongs to point i
    uint8_t dims;
    uint16_t bucket_capacity;
    pointset_node *root;
    // A hash index of the stored points (open addressing, -1 for an empty slot) in front of
    // the tree: a point met again, as most vertices of a mesh are, is found without going
    // down the tree, which points arriving row by row make as deep as the rows. Only new
    // points reach the tree, so its shape, and every index, is what the tree alone gives.
    int32_t *seen;
    uint32_t seen_mask;  // slot count - 1 (a power of two)
    // The leaf the last new point went to, and the box of points that the descent rule sends
    // there: finger_lo[d] <= x[d] and !(x[d] >= finger_hi[d]) (a NaN bound: none). A new point
    // inside the box goes straight to that leaf; new points of a mesh mostly arrive beside the
    // previous one, and the tree below a row-ordered grid is hundreds of levels deep.
    pointset_node *finger;  // null before the first new point
    float *finger_lo;
    float *finger_hi;
};

// An empty set of `dims` dimensions (1 to 255; other counts are brought into that range).
pointset *pointset_new(int dims);
// Index of the stored point equal to values[0 .. dims-1]; stores it first when there is none.
int32_t pointset_insert(pointset *set, const float *values);
inline int32_t pointset_count(const pointset *set) { return array_count(set->columns[0]); }
// Copies point `index` (below the count) into out[0 .. dims-1].
void pointset_get(const pointset *set, int32_t index, float *out);
void pointset_free(pointset *set);

}  // namespace modeldb
