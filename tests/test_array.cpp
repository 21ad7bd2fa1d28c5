#include <gtest/gtest.h>

#include "support/array.h"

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
