#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "pointset.h"

using namespace modeldb;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

struct set_guard {
    pointset *set;
    explicit set_guard(int dims) : set(pointset_new(dims)) {}
    ~set_guard() { pointset_free(set); }
};

int32_t insert3(pointset *set, float x, float y, float z) {
    float v[3] = {x, y, z};
    return pointset_insert(set, v);
}

// Counts the leaves below a node and finds the largest bucket.
void tree_stats(const pointset_node *node, int *leaves, int *largest) {
    if (node->bucket) {
        ++*leaves;
        if (array_count(node->bucket) > *largest) *largest = array_count(node->bucket);
        return;
    }
    tree_stats(node->upper, leaves, largest);
    tree_stats(node->lower, leaves, largest);
}

}  // namespace

TEST(PointSet, EqualPointsShareDenseIndices) {
    set_guard g(3);
    EXPECT_EQ(pointset_count(g.set), 0);
    EXPECT_EQ(insert3(g.set, 1, 2, 3), 0);
    EXPECT_EQ(insert3(g.set, 4, 5, 6), 1);
    EXPECT_EQ(insert3(g.set, 1, 2, 3), 0);
    EXPECT_EQ(insert3(g.set, 1, 2, 4), 2);
    EXPECT_EQ(insert3(g.set, 4, 5, 6), 1);
    EXPECT_EQ(pointset_count(g.set), 3);
    float out[3];
    pointset_get(g.set, 2, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 2.0f);
    EXPECT_EQ(out[2], 4.0f);
}

TEST(PointSet, NegativeZeroFindsPositiveZeroAndKeepsTheFirst) {
    for (float first : {0.0f, -0.0f}) {
        SCOPED_TRACE(std::signbit(first) ? "-0 first" : "+0 first");
        set_guard g(3);
        EXPECT_EQ(insert3(g.set, 7, first, 1), 0);
        EXPECT_EQ(insert3(g.set, 7, -first, 1), 0);
        EXPECT_EQ(pointset_count(g.set), 1);
        float out[3];
        pointset_get(g.set, 0, out);
        EXPECT_EQ(std::signbit(out[1]), std::signbit(first));
    }
}

TEST(PointSet, NaNNeverMatches) {
    set_guard g(3);
    EXPECT_EQ(insert3(g.set, NaN, 0, 0), 0);
    EXPECT_EQ(insert3(g.set, NaN, 0, 0), 1);
    EXPECT_EQ(insert3(g.set, 0, 0, NaN), 2);
    EXPECT_EQ(insert3(g.set, 0, 0, NaN), 3);
    EXPECT_EQ(insert3(g.set, 0, 0, 0), 4);
    EXPECT_EQ(pointset_count(g.set), 5);
    float out[3];
    pointset_get(g.set, 1, out);
    EXPECT_TRUE(std::isnan(out[0]));
}

TEST(PointSet, TwoDimensionsReadTwoValues) {
    set_guard g(2);
    float a[3] = {1, 2, 3}, b[3] = {1, 2, 99};
    EXPECT_EQ(pointset_insert(g.set, a), 0);
    EXPECT_EQ(pointset_insert(g.set, b), 0);
    EXPECT_EQ(pointset_count(g.set), 1);
}

// The 65th distinct point splits the root on the dimension with the largest spread per
// range, at its mean; the moved entries keep their order and every index stays findable.
TEST(PointSet, SixtyFifthPointSplitsAndKeepsIndices) {
    set_guard g(3);
    // x is spread evenly over 0..63; y is two clusters 0 and 63, whose spread per range is
    // larger (4 against 2.35); z is constant, whose ratio is NaN and is never taken.
    auto point = [](int j, float out[3]) {
        out[0] = (float)((j * 37) % 64);
        out[1] = (j % 2) ? 63.0f : 0.0f;
        out[2] = 5.0f;
    };
    float v[3];
    for (int j = 0; j < 64; j++) {
        point(j, v);
        ASSERT_EQ(pointset_insert(g.set, v), j);
    }
    ASSERT_NE(g.set->root->bucket, nullptr);
    EXPECT_EQ(array_count(g.set->root->bucket), 64);

    float extra[3] = {100, 63, 5};
    EXPECT_EQ(pointset_insert(g.set, extra), 64);
    const pointset_node *root = g.set->root;
    ASSERT_EQ(root->bucket, nullptr);
    EXPECT_EQ(root->split_dimension, 1);
    EXPECT_EQ(root->split_value, 31.5f);
    ASSERT_NE(root->upper->bucket, nullptr);
    ASSERT_NE(root->lower->bucket, nullptr);
    ASSERT_EQ(array_count(root->upper->bucket), 33);
    ASSERT_EQ(array_count(root->lower->bucket), 32);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(root->upper->bucket[i], 2 * i + 1);
        EXPECT_EQ(root->lower->bucket[i], 2 * i);
    }
    EXPECT_EQ(root->upper->bucket[32], 64);

    for (int j = 0; j < 64; j++) {
        point(j, v);
        EXPECT_EQ(pointset_insert(g.set, v), j);
    }
    EXPECT_EQ(pointset_insert(g.set, extra), 64);
    EXPECT_EQ(pointset_count(g.set), 65);
}

// Buckets whose entries no cut at the mean can part: insertion must end, every point keep
// its index, and the tree keep buckets short wherever any cut can part them.
TEST(PointSet, BucketsThatTheMeanCannotSplit) {
    {
        SCOPED_TRACE("only NaN differences: the bucket grows");
        set_guard g(3);
        for (int j = 0; j < 300; j++) ASSERT_EQ(insert3(g.set, 1, 1, NaN), j);
        for (int j = 0; j < 300; j++) ASSERT_EQ(insert3(g.set, NaN, NaN, NaN), 300 + j);
        EXPECT_EQ(insert3(g.set, 1, 1, 1), 600);
        EXPECT_EQ(insert3(g.set, 1, 1, 1), 600);
    }
    {
        SCOPED_TRACE("NaN beside numbers in one dimension");
        set_guard g(2);
        float v[2];
        for (int j = 0; j < 200; j++) {
            v[0] = (j % 3 == 0) ? NaN : 4.0f;
            v[1] = NaN;
            ASSERT_EQ(pointset_insert(g.set, v), j);
        }
        // Points that can match nothing stay out of the tree, so that no scan grows with them.
        int leaves = 0, largest = 0;
        tree_stats(g.set->root, &leaves, &largest);
        EXPECT_EQ(largest, 0);
        v[0] = 4.0f;
        v[1] = 1.0f;
        EXPECT_EQ(pointset_insert(g.set, v), 200);
        EXPECT_EQ(pointset_insert(g.set, v), 200);
        float out[2];
        pointset_get(g.set, 3, out);
        EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
    }
    {
        // A flat model at height 0.1: 64 times 0.1f does not sum to 64 × 0.1f, so the mean of
        // the constant z lies beside every z, its ratio is infinite, and a cut there would
        // send the whole bucket to one side.
        SCOPED_TRACE("flat grid at z = 0.1");
        set_guard g(3);
        const int side = 100;
        for (int pass = 0; pass < 2; pass++)
            for (int i = 0; i < side; i++)
                for (int k = 0; k < side; k++) ASSERT_EQ(insert3(g.set, (float)i, (float)k, 0.1f), i * side + k);
        EXPECT_EQ(pointset_count(g.set), side * side);
        int leaves = 0, largest = 0;
        tree_stats(g.set->root, &leaves, &largest);
        EXPECT_LE(largest, POINTSET_BUCKET_CAPACITY);
    }
}

// Whatever the tree looks like, the indices are those of a linear search with `==` over
// the points in insertion order.
TEST(PointSet, MatchesLinearSearch) {
    std::mt19937 rng(20240611);
    auto coordinate = [&rng]() -> float {
        switch (rng() % 8) {
            case 0: return float_of(rng());  // any bit pattern: NaNs, denormals, infinities
            case 1: return (rng() % 2) ? 0.0f : -0.0f;
            case 2: return float_of(rng() % 0x800000);  // denormal
            case 3: return (rng() % 2) ? std::numeric_limits<float>::infinity() : 0.1f;
            default: return (float)(int)(rng() % 64) * 0.25f - 4.0f;
        }
    };
    for (int dims : {1, 2, 3, 5}) {
        SCOPED_TRACE(dims);
        const int pool_size = dims == 1 ? 500 : 3000;
        std::vector<float> pool(pool_size * dims);
        for (float &c : pool) c = coordinate();

        set_guard g(dims);
        std::vector<float> stored;
        const int inserts = 100000;
        for (int n = 0; n < inserts; n++) {
            float v[5];
            const float *base = &pool[(rng() % pool_size) * dims];
            for (int d = 0; d < dims; d++) v[d] = (base[d] == 0.0f && rng() % 2) ? -base[d] : base[d];
            int32_t expected = -1;
            int count = (int)stored.size() / dims;
            for (int i = 0; i < count && expected < 0; i++) {
                int d = 0;
                while (d < dims && stored[i * dims + d] == v[d]) d++;
                if (d == dims) expected = i;
            }
            if (expected < 0) {
                expected = count;
                stored.insert(stored.end(), v, v + dims);
            }
            ASSERT_EQ(pointset_insert(g.set, v), expected) << "insertion " << n;
        }
        ASSERT_EQ(pointset_count(g.set), (int)stored.size() / dims);
        for (int i = 0; i < pointset_count(g.set); i++) {
            float out[5];
            pointset_get(g.set, i, out);
            for (int d = 0; d < dims; d++) ASSERT_EQ(bits_of(out[d]), bits_of(stored[i * dims + d]));
        }
    }
}

// Every stored point sits in the leaf that the descent rule reaches with its coordinates,
// in arrival order, however it got there: new points that arrive beside the previous one
// go to that leaf directly, so a wrong shortcut would leave a point in the wrong leaf.
TEST(PointSet, EveryPointSitsInItsDescentLeaf) {
    std::mt19937 rng(7);
    const float special[] = {
        0.0f, -0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.1f, 1e30f};
    for (int order = 0; order < 3; order++) {
        SCOPED_TRACE(order);
        set_guard g(3);
        const int side = 120;
        for (int i = 0; i < side; i++)
            for (int k = 0; k < side; k++) {
                float v[3];
                if (order == 0) {  // rows of a grid, each point met twice
                    v[0] = (float)i, v[1] = (float)k, v[2] = (float)((i * k) % 7);
                } else if (order == 1) {  // a grid walked in small tiles
                    int t = i * side + k, tile = t / 64, cell = t % 64;
                    v[0] = (float)(tile % 15 * 8 + cell % 8), v[1] = (float)(tile / 15 * 8 + cell / 8), v[2] = 0.1f;
                } else {  // random, with signed zeros, infinities and repeats
                    for (float &c : v) c = (rng() % 3) ? (float)(int)(rng() % 50) : special[rng() % 6];
                }
                pointset_insert(g.set, v);
                pointset_insert(g.set, v);
            }
        std::vector<const pointset_node *> leaves, pending{g.set->root};
        while (!pending.empty()) {
            const pointset_node *n = pending.back();
            pending.pop_back();
            if (n->bucket) {
                leaves.push_back(n);
            } else {
                pending.push_back(n->upper);
                pending.push_back(n->lower);
            }
        }
        int held = 0;
        for (const pointset_node *leaf : leaves) {
            for (int j = 0; j < array_count(leaf->bucket); j++) {
                int32_t index = leaf->bucket[j];
                if (j > 0) {
                    ASSERT_LT(leaf->bucket[j - 1], index);
                }
                float v[3];
                pointset_get(g.set, index, v);
                const pointset_node *n = g.set->root;
                while (!n->bucket) n = v[n->split_dimension] >= n->split_value ? n->upper : n->lower;
                ASSERT_EQ(n, leaf) << "point " << index;
                held++;
            }
        }
        EXPECT_EQ(held, pointset_count(g.set));
        EXPECT_GT(leaves.size(), 100u);
    }
}
