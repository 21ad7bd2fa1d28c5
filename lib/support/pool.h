// Memory pools: arenas named by a 16-bit id, 0 meaning the heap.
//
// Allocations are carved first-fit out of blocks of POOL_BLOCK_SIZE bytes and are all
// released together by pool_destroy; nothing is freed on its own.
#pragma once

#include <cstdint>

namespace modeldb {

enum : int32_t { POOL_BLOCK_SIZE = 0x4000 };

struct pool_block {
    char *memory;
    int32_t capacity;
    int32_t used;
};

struct pool {
    int32_t block_size;
    pool_block **blocks;  // array, creation order
    // Max-tree over the free bytes of every block but the newest (leaves at [leaves + i]),
    // so that the first older block with room is found in logarithmic time however many
    // blocks a model needs; the newest block serves by a plain bump.
    int32_t *free_tree;
    int32_t leaves;
};

pool **pool_table_init();
uint16_t pool_create();
// Null when the heap cannot supply a new block (or for an id that names no pool).
void *pool_alloc(uint16_t id, int size);
void pool_destroy(uint16_t id);
void pool_destroy_all();
// While a large model loads into the pool: `helpers` threads make the pool's next slabs in
// advance (mapped, their pages faulted in), a few ahead of what it has handed out, until
// pool_prefault_end. Only advice: allocations do not wait for them.
void pool_prefault_begin(uint16_t id, int helpers);
void pool_prefault_end(uint16_t id);
// Pool `from` becomes part of pool `into`: its memory stays where it is and is released
// with `into`, and its id is free again. (Threads that fill pools of their own hand them to
// the model's pool this way.)
void pool_adopt(uint16_t into, uint16_t from);
// Blocks of a pool, those of the pools it adopted included.
int pool_block_count(uint16_t id);
// The pool of an id, or null (for tests and statistics).
pool *pool_get(uint16_t id);

}  // namespace modeldb
