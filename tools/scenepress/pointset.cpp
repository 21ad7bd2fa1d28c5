#include "pointset.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "support/memory.h"

namespace modeldb {

namespace {

void *checked_malloc(size_t size) {
    void *p = std::malloc(size);
    if (!p) memory_exhausted();
    return p;
}

pointset_node *leaf_new(pointset *set) {
    pointset_node *leaf = (pointset_node *)checked_malloc(sizeof(pointset_node));
    leaf->owner = set;
    leaf->bucket = (int32_t *)array_new_int(4);
    leaf->split_at = set->bucket_capacity;
    leaf->split_dimension = -1;
    leaf->split_value = 0.0f;
    leaf->upper = nullptr;
    leaf->lower = nullptr;
    return leaf;
}

int count_upper(const float *x, int n, float split) {
    int up = 0;
    for (int j = 0; j < n; j++) up += x[j] >= split;
    return up;
}

// Picks the split of a full leaf: the dimension whose spread is largest relative to its range,
// cut at its mean, all in single precision. Returns false when no cut separates the entries.
// coords holds the bucket's coordinates column by column: coords[d * n + j] for entry j.
bool choose_split(const float *coords, int n, int dims, int *dimension, float *value) {
    const int cap = n;
    float means[256] = {}, ratios[256] = {};
    float best_ratio = 0.0f;
    int best = 0;
    for (int d = 0; d < dims; d++) {
        const float *x = coords + d * cap;
        float min = x[0], max = x[0], sum = x[0];
        for (int j = 1; j < n; j++) {
            sum = sum + x[j];
            if (x[j] < min)
                min = x[j];
            else if (x[j] > max)
                max = x[j];
        }
        float mean = sum / (float)n;
        float sumsq = 0.0f;
        for (int j = 0; j < n; j++) {
            float e = x[j] - mean;
            sumsq = sumsq + e * e;
        }
        float spread = (float)std::sqrt((double)sumsq);
        means[d] = mean;
        ratios[d] = spread / (max - min);
        if (ratios[d] > best_ratio) {
            best_ratio = ratios[d];
            best = d;
        }
    }
    int up = count_upper(coords + best * cap, n, means[best]);
    if (up > 0 && up < n) {
        *dimension = best;
        *value = means[best];
        return true;
    }

    // The chosen cut separates nothing: every entry has the same coordinate there and the
    // rounded mean fell beside it (a flat model at a height such as 0.1 does this), or NaNs
    // spoilt the statistics. Any cut keeps the results, which depend on equality alone; take
    // the best-spread dimension whose mean does separate, else cut just below a maximum.
    int found = -1;
    for (int d = 0; d < dims; d++) {
        if (d == best) continue;
        up = count_upper(coords + d * cap, n, means[d]);
        if (up > 0 && up < n && (found < 0 || ratios[d] > ratios[found])) found = d;
    }
    if (found >= 0) {
        *dimension = found;
        *value = means[found];
        return true;
    }
    for (int d = 0; d < dims; d++) {
        const float *x = coords + d * cap;
        bool any = false;
        float max = 0.0f;
        for (int j = 0; j < n; j++)
            if (!std::isnan(x[j]) && (!any || x[j] > max)) {
                max = x[j];
                any = true;
            }
        // Entries equal to the maximum go up; smaller ones and NaNs go down.
        if (any && count_upper(x, n, max) < n) {
            *dimension = d;
            *value = max;
            return true;
        }
    }
    // Left: entries that agree in every dimension but for NaNs, which no cut can part.
    return false;
}

bool leaf_split(pointset_node *leaf, int n) {
    pointset *set = leaf->owner;
    const int dims = set->dims;
    // The bucket's coordinates, gathered from the columns once for the statistics and the cut.
    float *coords = (float *)checked_malloc(sizeof(float) * (size_t)dims * n);
    for (int d = 0; d < dims; d++)
        for (int j = 0; j < n; j++) coords[d * n + j] = set->columns[d][leaf->bucket[j]];
    int dimension;
    float value;
    if (!choose_split(coords, n, dims, &dimension, &value)) {
        std::free(coords);
        return false;
    }
    pointset_node *upper = leaf_new(set);
    pointset_node *lower = leaf_new(set);
    const float *x = coords + dimension * n;
    for (int j = 0; j < n; j++) {
        pointset_node *side = x[j] >= value ? upper : lower;
        side->bucket = array_append_int(side->bucket, leaf->bucket[j]);
    }
    std::free(coords);
    array_free(leaf->bucket);
    leaf->bucket = nullptr;
    leaf->split_dimension = (int16_t)dimension;
    leaf->split_value = value;
    leaf->upper = upper;
    leaf->lower = lower;
    return true;
}

// Iterative: a tree grown from points in an awkward order can be far deeper than the stack.
void tree_free(pointset_node *root) {
    pointset_node **pending = array_create<pointset_node *>(32);
    pending = array_append_ptr(pending, root);
    while (int n = array_count(pending)) {
        pointset_node *node = pending[n - 1];
        array_set_count(pending, n - 1);
        if (node->bucket) {
            array_free(node->bucket);
        } else {
            pending = array_append_ptr(pending, node->upper);
            pending = array_append_ptr(pending, node->lower);
        }
        std::free(node);
    }
    array_free(pending);
}

}  // namespace

// Hash of a point's coordinates, -0.0 taken as +0.0 (they are equal) by adding +0.0.
static uint32_t seen_hash(const float *values, int dims) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (int d = 0; d < dims; d++) {
        float v = values[d] + 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        h = (h ^ bits) * 0xFF51AFD7ED558CCDull;
    }
    return (uint32_t)(h ^ (h >> 29));
}

static bool same_point(const pointset *set, int32_t index, const float *values) {
    for (int d = 0; d < set->dims; d++)
        if (!(set->columns[d][index] == values[d])) return false;
    return true;
}

static void seen_grow(pointset *set) {
    uint32_t mask = set->seen_mask * 2 + 1;
    int32_t *seen = (int32_t *)checked_malloc(sizeof(int32_t) * (mask + 1));
    std::memset(seen, 0xFF, sizeof(int32_t) * (mask + 1));
    float point[255];
    int32_t count = pointset_count(set);
    for (int32_t i = 0; i < count; i++) {
        bool has_nan = false;
        for (int d = 0; d < set->dims; d++) {
            point[d] = set->columns[d][i];
            has_nan = has_nan || std::isnan(point[d]);
        }
        if (has_nan) continue;  // never found: not indexed
        uint32_t slot = seen_hash(point, set->dims) & mask;
        while (seen[slot] >= 0) slot = (slot + 1) & mask;
        seen[slot] = i;
    }
    std::free(set->seen);
    set->seen = seen;
    set->seen_mask = mask;
}

static int32_t tree_insert(pointset *set, const float *values);

pointset *pointset_new(int dims) {
    if (dims < 1) dims = 1;
    if (dims > 255) dims = 255;
    pointset *set = (pointset *)checked_malloc(sizeof(pointset));
    set->dims = (uint8_t)dims;
    set->bucket_capacity = POINTSET_BUCKET_CAPACITY;
    set->columns = (float **)checked_malloc(sizeof(float *) * set->dims);
    for (int d = 0; d < set->dims; d++) set->columns[d] = (float *)array_new_int(32);
    set->root = leaf_new(set);
    set->seen_mask = 63;
    set->seen = (int32_t *)checked_malloc(sizeof(int32_t) * (set->seen_mask + 1));
    std::memset(set->seen, 0xFF, sizeof(int32_t) * (set->seen_mask + 1));
    set->finger = nullptr;
    set->finger_lo = (float *)checked_malloc(sizeof(float) * 2 * set->dims);
    set->finger_hi = set->finger_lo + set->dims;
    return set;
}

int32_t pointset_insert(pointset *set, const float *values) {
    const int dims = set->dims;
    // A point with a NaN coordinate equals no point, itself included: it takes the next index
    // without a search and stays out of the tree, where no search could ever find it and
    // where, unsplittable, it would only lengthen the scans. A file can hand the converter
    // any number of NaN vertices; kept in one leaf they made every insertion linear.
    for (int d = 0; d < dims; d++) {
        if (std::isnan(values[d])) {
            int32_t index = pointset_count(set);
            for (int k = 0; k < dims; k++) set->columns[k] = array_append_float(set->columns[k], values[k]);
            return index;
        }
    }
    uint32_t slot = seen_hash(values, dims) & set->seen_mask;
    for (int32_t i; (i = set->seen[slot]) >= 0; slot = (slot + 1) & set->seen_mask)
        if (same_point(set, i, values)) return i;
    int32_t index = tree_insert(set, values);
    set->seen[slot] = index;
    if ((uint32_t)pointset_count(set) * 2 > set->seen_mask) seen_grow(set);
    return index;
}

// Stores a point that the hash index does not hold (so no bucket holds it either) in the leaf
// that the descent rule gives, and returns its index.
static int32_t tree_insert(pointset *set, const float *values) {
    const int dims = set->dims;
    float *lo = set->finger_lo, *hi = set->finger_hi;
    pointset_node *node = set->finger;
    for (int d = 0; node && d < dims; d++)
        if (!(values[d] >= lo[d]) || values[d] >= hi[d]) node = nullptr;
    if (!node) {
        node = set->root;
        for (int d = 0; d < dims; d++) {
            lo[d] = -INFINITY;
            hi[d] = NAN;
        }
    }
    for (;;) {
        // Narrow the box with every step. Only points that are not NaN reach the tree, so a
        // step up means x >= s (s is then no NaN) and a step down x < s, or nothing for s NaN.
        while (!node->bucket) {
            const int d = node->split_dimension;
            const float s = node->split_value;
            if (values[d] >= s) {
                if (s > lo[d]) lo[d] = s;
                node = node->upper;
            } else {
                if (s < hi[d] || (std::isnan(hi[d]) && !std::isnan(s))) hi[d] = s;
                node = node->lower;
            }
        }
        int n = array_count(node->bucket);
        if (n < node->split_at) break;
        // Every split moves entries to both sides, so this ends: the point descends from the
        // new inner node into a smaller leaf.
        if (leaf_split(node, n)) continue;
        // Unsplittable for now: the bucket grows past its capacity, and the next attempt waits
        // for another bucketful so that a leaf of NaN-only differences stays linear, not worse.
        node->split_at = n + set->bucket_capacity;
        break;
    }
    set->finger = node;
    int32_t index = pointset_count(set);
    node->bucket = array_append_int(node->bucket, index);
    for (int d = 0; d < dims; d++) set->columns[d] = array_append_float(set->columns[d], values[d]);
    return index;
}

void pointset_get(const pointset *set, int32_t index, float *out) {
    for (int d = 0; d < set->dims; d++) out[d] = set->columns[d][index];
}

void pointset_free(pointset *set) {
    tree_free(set->root);
    std::free(set->seen);
    std::free(set->finger_lo);
    for (int d = 0; d < set->dims; d++) array_free(set->columns[d]);
    std::free(set->columns);
    std::free(set);
}

}  // namespace modeldb
