#include <gtest/gtest.h>

#include "modeldb.h"

using namespace modeldb;

class Pool : public testing::Test {
   protected:
    void SetUp() override { modeldb_init(); }
    void TearDown() override { modeldb_exit(); }
};

TEST_F(Pool, IdsStartAtOneAndAreReused) {
    uint16_t a = pool_create(), b = pool_create();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    pool_destroy(a);
    EXPECT_EQ(pool_create(), 1);
}

TEST_F(Pool, SmallRequestsAreEightByteSteps) {
    uint16_t id = pool_create();
    char *x = (char *)pool_alloc(id, 1);
    char *y = (char *)pool_alloc(id, 1);
    EXPECT_EQ(y - x, 8);
    EXPECT_EQ(array_count(pool_get(id)->blocks), 1);
}

TEST_F(Pool, OversizedRequestGetsABlockOfItsOwn) {
    uint16_t id = pool_create();
    pool_alloc(id, POOL_BLOCK_SIZE + POOL_BLOCK_SIZE / 4);
    pool_alloc(id, 16);
    pool *p = pool_get(id);
    ASSERT_EQ(array_count(p->blocks), 2);
    EXPECT_EQ(p->blocks[0]->capacity, POOL_BLOCK_SIZE + POOL_BLOCK_SIZE / 4);
    EXPECT_EQ(p->blocks[0]->used, p->blocks[0]->capacity);
    EXPECT_EQ(p->blocks[1]->capacity, POOL_BLOCK_SIZE);
    EXPECT_EQ(p->blocks[1]->used, 16);
}

TEST_F(Pool, FirstFitServesEarlierBlocksFirst) {
    uint16_t id = pool_create();
    char *first = (char *)pool_alloc(id, POOL_BLOCK_SIZE - 16);
    char *second = (char *)pool_alloc(id, 32);
    char *third = (char *)pool_alloc(id, 16);
    pool *p = pool_get(id);
    EXPECT_EQ(array_count(p->blocks), 2);
    EXPECT_EQ(second, p->blocks[1]->memory);
    EXPECT_EQ(third, first + POOL_BLOCK_SIZE - 16);
    // Many blocks later the gaps of early blocks are still found first.
    for (int i = 0; i < 100; i++) pool_alloc(id, POOL_BLOCK_SIZE - 24);
    char *late = (char *)pool_alloc(id, 8);
    EXPECT_EQ(late, p->blocks[1]->memory + 32);
}
