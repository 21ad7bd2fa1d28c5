/*
 * Tests a set that gives each distinct point a dense index: inserting a point returns the index of
 * the first stored point whose coordinates are all == to it, or the current count if there is
 * none. Small cases fix the rules for signed zeros, NaN and the number of dimensions. A randomized
 * run then compares the set with a linear search, and a large grid makes it grow. Each test holds
 * its set in a set_guard and reads points back through pointset_get.
 */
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

// Comparing bits tells -0.0 from +0.0 and lets a NaN equal itself, neither of which == does.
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

// The destructor also runs when a failing ASSERT_ macro returns from the test early.
struct set_guard {
    pointset *set;
    explicit set_guard(int dims) : set(pointset_new(dims)) {}
    ~set_guard() { pointset_free(set); }
};

int32_t insert3(pointset *set, float x, float y, float z) {
    float v[3] = {x, y, z};
    return pointset_insert(set, v);
}

}  // namespace

TEST(PointSet, EqualPointsShareDenseIndices) {
    set_guard g(3);
    EXPECT_EQ(pointset_count(g.set), 0);
    EXPECT_EQ(insert3(g.set, 1, 2, 3), 0);
    EXPECT_EQ(insert3(g.set, 4, 5, 6), 1);
    EXPECT_EQ(insert3(g.set, 1, 2, 3), 0);
    // Two coordinates equal to those of index 0 are not enough. The new index is 2, not 3, because
    // the repeat before it used none.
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
        // The two zeros compare equal though their bits differ, so this must find index 0.
        EXPECT_EQ(insert3(g.set, 7, -first, 1), 0);
        EXPECT_EQ(pointset_count(g.set), 1);
        float out[3];
        pointset_get(g.set, 0, out);
        // The sign is compared because == would accept either zero here.
        EXPECT_EQ(std::signbit(out[1]), std::signbit(first));
    }
}

TEST(PointSet, NaNNeverMatches) {
    set_guard g(3);
    EXPECT_EQ(insert3(g.set, NaN, 0, 0), 0);
    EXPECT_EQ(insert3(g.set, NaN, 0, 0), 1);
    // A NaN in the last coordinate prevents a match just as one in the first does.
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
    // The third values, 3 and 99, lie beyond the set's two dimensions and must not affect the
    // match.
    EXPECT_EQ(pointset_insert(g.set, b), 0);
    EXPECT_EQ(pointset_count(g.set), 1);
}

// Points that can match nothing take new indices without a search; the points that can
// match keep theirs however many of those arrive between them.
TEST(PointSet, ManyNaNPointsBesideNumbers) {
    set_guard g(2);
    float v[2] = {4.0f, 1.0f};
    ASSERT_EQ(pointset_insert(g.set, v), 0);
    for (int j = 1; j <= 300; j++) {
        // Two of three points share the 4.0 of v, so only their NaN keeps them apart from it.
        // Index 3 comes from j = 3, which has NaN in both places.
        float w[2] = {(j % 3 == 0) ? NaN : 4.0f, NaN};
        ASSERT_EQ(pointset_insert(g.set, w), j);
    }
    EXPECT_EQ(pointset_insert(g.set, v), 0);
    float out[2];
    pointset_get(g.set, 3, out);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

// The indices are those of a linear search with `==` over the points in insertion order.
TEST(PointSet, MatchesLinearSearch) {
    std::mt19937 rng(20240611);
    auto coordinate = [&rng]() -> float {
        switch (rng() % 8) {
            case 0: return float_of(rng());  // any bit pattern: NaNs, denormals, infinities
            case 1: return (rng() % 2) ? 0.0f : -0.0f;
            // Values below 0x800000 have no exponent bits set, which gives a positive denormal or
            // +0.0.
            case 2: return float_of(rng() % 0x800000);  // denormal
            case 3: return (rng() % 2) ? std::numeric_limits<float>::infinity() : 0.1f;
            // Half of the draws land here, on 64 exact steps from -4.0 to 11.75, so different
            // points often share coordinates.
            default: return (float)(int)(rng() % 64) * 0.25f - 4.0f;
        }
    };
    for (int dims : {1, 2, 3, 5}) {
        SCOPED_TRACE(dims);
        // With 100000 insertions, a pool point is drawn about 200 or 33 times on average, so
        // repeats are common.
        const int pool_size = dims == 1 ? 500 : 3000;
        std::vector<float> pool(pool_size * dims);
        for (float &c : pool) c = coordinate();

        set_guard g(dims);
        std::vector<float> stored;
        const int inserts = 100000;
        for (int n = 0; n < inserts; n++) {
            float v[5];
            const float *base = &pool[(rng() % pool_size) * dims];
            // Flipping the sign of some zeros makes a repeated point arrive with other bits, yet
            // it must still find its index.
            for (int d = 0; d < dims; d++) v[d] = (base[d] == 0.0f && rng() % 2) ? -base[d] : base[d];
            int32_t expected = -1;
            int count = (int)stored.size() / dims;
            // A NaN fails the == below, so a point holding one leaves expected at -1 and is
            // appended.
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
            // The set must keep the coordinates of the first arrival bit for bit, including zero
            // signs and NaNs.
            for (int d = 0; d < dims; d++) ASSERT_EQ(bits_of(out[d]), bits_of(stored[i * dims + d]));
        }
    }
}

// A large set, grown through many enlargements of its index, keeps every index: a grid met
// row by row and then again in another order (as a mesh's faces meet their vertices again),
// at a height where -0.0 and +0.0 alternate.
TEST(PointSet, LargeGridKeepsItsIndicesThroughGrowth) {
    set_guard g(3);
    const int side = 400;
    for (int i = 0; i < side; i++)
        for (int k = 0; k < side; k++) ASSERT_EQ(insert3(g.set, (float)i, (float)k, 0.0f), i * side + k);
    // Columns are visited from the last, so lookups do not follow insertion order. The first is
    // (0, 399) with -0.0f, which must return 399.
    for (int k = side - 1; k >= 0; k--)
        for (int i = 0; i < side; i++)
            ASSERT_EQ(insert3(g.set, (float)i, (float)k, (i + k) % 2 ? -0.0f : 0.0f), i * side + k);
    EXPECT_EQ(pointset_count(g.set), side * side);
}
