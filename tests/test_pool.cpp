/*
 * Tests how memory pools hand out ids and place requests in blocks, by comparing returned pointers
 * with each block's capacity and used size. The fixture runs modeldb_init and modeldb_exit around
 * each pool test, so the expected ids can start from 1. The last test stands apart from the
 * fixture and reads Linux's /proc to see whether the grown heap carries the huge page advice.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
    // Id 2 is still in use, and the freed 1 is given out before a new 3.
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
    // The block is exactly as large as the request and so already full, which sends the 16 bytes
    // to a second block of the usual size.
    EXPECT_EQ(p->blocks[0]->capacity, POOL_BLOCK_SIZE + POOL_BLOCK_SIZE / 4);
    EXPECT_EQ(p->blocks[0]->used, p->blocks[0]->capacity);
    EXPECT_EQ(p->blocks[1]->capacity, POOL_BLOCK_SIZE);
    EXPECT_EQ(p->blocks[1]->used, 16);
}

TEST_F(Pool, FirstFitServesEarlierBlocksFirst) {
    uint16_t id = pool_create();
    char *first = (char *)pool_alloc(id, POOL_BLOCK_SIZE - 16);
    char *second = (char *)pool_alloc(id, 32);
    // The first block has 16 bytes left: too few for the 32 before, an exact fit for these.
    char *third = (char *)pool_alloc(id, 16);
    pool *p = pool_get(id);
    EXPECT_EQ(array_count(p->blocks), 2);
    EXPECT_EQ(second, p->blocks[1]->memory);
    EXPECT_EQ(third, first + POOL_BLOCK_SIZE - 16);
    // Many blocks later the gaps of early blocks are still found first.
    for (int i = 0; i < 100; i++) pool_alloc(id, POOL_BLOCK_SIZE - 24);
    // Block 0 is now full. Block 1 had POOL_BLOCK_SIZE - 32 bytes left, 8 too few for each request
    // in the loop, so its gap still starts at offset 32.
    char *late = (char *)pool_alloc(id, 8);
    EXPECT_EQ(late, p->blocks[1]->memory + 32);
}

// After memory_heap_reserve, the heap that the library's allocations grow is advised for huge
// pages: /proc/self/smaps marks such a mapping with "hg". Without transparent huge pages (or /proc) there is nothing to see. The sanitizers'
// builds use gcc, which defines __SANITIZE_ADDRESS__ (or __SANITIZE_THREAD__).
TEST(HeapAdvice, GrownHeapAskedForHugePages) {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(mode, modes);
    // The kernel puts the active mode in brackets, and modes stays empty if the file cannot be
    // read.
    if (modes.empty() || modes.find("[never]") != std::string::npos) GTEST_SKIP() << "no transparent huge pages";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator does not use the C heap";
#endif
    memory_heap_reserve();
    std::vector<void *> blocks;
    for (int i = 0; i < 40000; i++) blocks.push_back(memory_alloc(1000));  // 40 MB, as a tree's children arrays
    const uintptr_t first = (uintptr_t)blocks.front(), last = (uintptr_t)blocks.back();
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uintptr_t lo = 0, hi = 0;
    size_t advised = 0;
    while (std::getline(smaps, line)) {
        unsigned long a, b;
        // A mapping's header line has a space before its first colon, while a field line such as
        // "Size:" has the colon first.
        if (line.find(':') > line.find(' ') && std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
            // The range is kept for the VmFlags line that follows in the same entry.
            lo = a, hi = b;
        } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos && hi > first && lo < last) {
            // A mapping counts in full if it overlaps the span from the first block to the last.
            advised += hi - lo;
        }
    }
    // The blocks are freed only after smaps is read, since freeing can shrink the heap.
    for (void *p : blocks) std::free(p);
    EXPECT_GE(advised, (size_t)16 << 20);
}
