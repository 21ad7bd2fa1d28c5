#include <gtest/gtest.h>

#include "library.h"
#include "support/array.h"
#include "support/pool.h"

using namespace modeldb;

TEST(Array, AppendsDoubleTheCapacityAndKeepOrder) {
    int **a = array_create<int *>(4);
    int v[5];
    for (int i = 0; i < 5; i++) a = array_append_ptr(a, &v[i]);
    EXPECT_EQ(array_count(a), 5);
    EXPECT_EQ(array_capacity(a), 8);
    for (int i = 0; i < 5; i++) EXPECT_EQ(a[i], &v[i]);
    array_free(a);

    int32_t *b = array_create<int32_t>(1);
    for (int i = 0; i < 3; i++) b = array_append_int(b, i * 10);
    EXPECT_EQ(array_capacity(b), 4);
    EXPECT_EQ(b[2], 20);
    array_free(b);
}

TEST(Array, SetCountClearsAndPopsWithoutReallocating) {
    float *a = (float *)array_new(2, 4);
    EXPECT_EQ(array_count(a), 0);
    EXPECT_EQ(array_element_size(a), 4);
    a = array_append_float(a, 1.5f);
    a = array_append_float(a, 2.5f);
    float *before = a;
    array_set_count(a, array_count(a) - 1);
    EXPECT_EQ(array_count(a), 1);
    EXPECT_EQ(a[1], 2.5f);  // the popped element's bytes stay
    array_set_count(a, 0);
    EXPECT_EQ(array_capacity(a), 2);
    EXPECT_EQ(array_element_size(a), 4);
    a = array_append_float(a, 3.0f);
    a = array_append_float(a, 4.0f);
    EXPECT_EQ(a, before);
    array_free(a);
}

TEST(Array, CapacityZeroIsRaisedToOne) {
    int32_t *a = array_create<int32_t>(0);
    EXPECT_EQ(array_capacity(a), 1);
    for (int i = 0; i < 100; i++) a = array_append_int(a, i);
    EXPECT_EQ(array_count(a), 100);
    EXPECT_EQ(a[99], 99);
    array_free(a);
}

// An array made in a pool goes with the pool; its first append moves it to the heap with
// the capacity the same array would have there: doubled when full, kept when not.
class pooled_array_test : public library_test {};

TEST_F(pooled_array_test, LeavesThePoolAtItsFirstAppend) {
    uint16_t pool = pool_create();
    ASSERT_NE(pool, 0);
    const struct { int capacity, count, capacity_after; } cases[] = {{3, 3, 6}, {3, 1, 3}, {1, 1, 2}, {0, 0, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.capacity);
        int32_t *a = array_create_pooled<int32_t>(pool, c.capacity);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(array_owned(a));
        EXPECT_EQ(array_count(a), 0);
        EXPECT_EQ(array_capacity(a), c.capacity < 1 ? 1 : c.capacity);
        for (int i = 0; i < c.count; i++) a[i] = 10 + i;  // filled as the loaders fill them
        array_set_count(a, c.count);
        array_free(a);  // the pool's: nothing happens
        int32_t *grown = array_append_int(a, 99);
        EXPECT_TRUE(array_owned(grown));
        EXPECT_NE(grown, a);
        EXPECT_EQ(array_count(grown), c.count + 1);
        EXPECT_EQ(array_capacity(grown), c.capacity_after);
        EXPECT_EQ(array_element_size(grown), 4);
        for (int i = 0; i < c.count; i++) EXPECT_EQ(grown[i], 10 + i);
        EXPECT_EQ(grown[c.count], 99);
        grown = array_append_int(grown, 100);  // and grows on the heap from then on
        EXPECT_EQ(grown[c.count + 1], 100);
        array_free(grown);
    }
    EXPECT_EQ(array_new_pooled(0, 4, 8), nullptr);  // no pool
    pool_destroy(pool);
}
