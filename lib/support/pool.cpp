#include "support/pool.h"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "support/array.h"
#include "support/memory.h"

namespace modeldb {

static pool **table;  // slot 0 always null

// Large models: once a pool holds SLAB_AFTER_BLOCKS blocks, its ordinary blocks are cut
// from slabs of SLAB_SIZE bytes, which the kernel may back with huge pages. A database of
// hundreds of megabytes then costs a few hundred page faults for its records instead of
// one for every 4 KiB, while a small model keeps its plain heap blocks. Blocks larger than a
// slab (a big vertex palette) get memory of the same kind of their own.
static constexpr size_t SLAB_SIZE = 2u << 20;
static constexpr int SLAB_AFTER_BLOCKS = 64;

struct slab_prefault;

struct pool_slabs {
    pool base;     // first, so that a pool pointer is a pool_slabs pointer
    char **slabs;  // array, or null before the first slab
    char *next;    // the unused rest of the newest slab
    size_t left;
    pool_block *last;      // the newest block, or null
    slab_prefault *ahead;  // helpers making slabs in advance, or null
    pool **adopted;        // array of pools released with this one, or null
};

// Slab memory is mapped on its own, aligned to a huge page: taken from the C heap, its
// alignment would leave gaps there that the heap's own huge pages then fill with nothing.
static size_t huge_size(size_t size) { return (size + SLAB_SIZE - 1) & ~(SLAB_SIZE - 1); }

static char *huge_alloc(size_t size) {
    size = huge_size(size);
    char *mapped = (char *)mmap(nullptr, size + SLAB_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == (char *)MAP_FAILED) return nullptr;
    char *memory = (char *)(((uintptr_t)mapped + SLAB_SIZE - 1) & ~(uintptr_t)(SLAB_SIZE - 1));
    if (memory > mapped) munmap(mapped, (size_t)(memory - mapped));
    size_t tail = (size_t)(mapped + size + SLAB_SIZE - (memory + size));
    if (tail) munmap(memory + size, tail);
#ifdef MADV_HUGEPAGE
    madvise(memory, size, MADV_HUGEPAGE);
#endif
    return memory;
}

static void huge_free(char *memory, size_t size) { munmap(memory, huge_size(size)); }

// Slabs made in advance. Clearing fresh pages is most of what a large load costs; helper
// threads map slabs and fault their pages in while the loader fills the ones before, and
// stay at most PREFAULT_AHEAD slabs ahead, so that little is made that the model never uses.
static constexpr int PREFAULT_AHEAD = 16;

struct slab_prefault {
    std::mutex lock;
    std::condition_variable changed;
    char *ready[PREFAULT_AHEAD];
    int count = 0;
    int making = 0;  // slabs being made now
    bool stop = false;
    std::thread *helpers = nullptr;
    int helpers_count = 0;
};

static void fault_in(char *slab) {
#ifdef MADV_POPULATE_WRITE
    if (madvise(slab, SLAB_SIZE, MADV_POPULATE_WRITE) == 0) return;
#endif
    for (size_t at = 0; at < SLAB_SIZE; at += 4096) ((volatile char *)slab)[at] = 0;
}

static void prefault_helper(slab_prefault *a) {
    std::unique_lock<std::mutex> held(a->lock);
    for (;;) {
        while (!a->stop && a->count + a->making >= PREFAULT_AHEAD) a->changed.wait(held);
        if (a->stop) return;
        a->making++;
        held.unlock();
        char *slab = huge_alloc(SLAB_SIZE);
        if (slab) fault_in(slab);
        held.lock();
        a->making--;
        if (!slab) return;  // no memory to spare: the pool maps its own
        if (a->stop) {
            huge_free(slab, SLAB_SIZE);
            return;
        }
        a->ready[a->count++] = slab;
    }
}

// A slab made in advance, or null when none is ready.
static char *prefaulted_slab(slab_prefault *a) {
    std::lock_guard<std::mutex> held(a->lock);
    if (a->count == 0) return nullptr;
    char *slab = a->ready[0];
    std::memmove(a->ready, a->ready + 1, sizeof(char *) * (size_t)--a->count);
    a->changed.notify_all();
    return slab;
}

// Whether block `index` of a pool was cut from a slab (and so is not freed on its own).
static bool from_slab(const pool *p, int index) {
    return index >= SLAB_AFTER_BLOCKS && p->blocks[index]->capacity == p->block_size;
}

// Memory for a new block of `capacity` bytes that becomes block `index` of the pool.
static char *block_memory(pool *p, int index, int32_t capacity) {
    pool_slabs *x = (pool_slabs *)p;
    if (capacity != p->block_size || index < SLAB_AFTER_BLOCKS)
        return (size_t)capacity >= SLAB_SIZE ? huge_alloc((size_t)capacity) : (char *)std::malloc((size_t)capacity);
    if (x->left < (size_t)capacity) {
        char *slab = x->ahead ? prefaulted_slab(x->ahead) : nullptr;
        if (!slab) slab = huge_alloc(SLAB_SIZE);
        if (!slab) return nullptr;
        if (!x->slabs) x->slabs = array_create<char *>(8);
        x->slabs = array_append_ptr(x->slabs, slab);
        x->next = slab;
        x->left = SLAB_SIZE;
    }
    char *memory = x->next;
    x->next += capacity;
    x->left -= (size_t)capacity;
    return memory;
}

pool **pool_table_init() {
    table = array_create<pool *>(8);
    table = array_append_ptr(table, (pool *)nullptr);
    return table;
}

pool *pool_get(uint16_t id) {
    if (!table || id == 0 || id >= array_count(table)) return nullptr;
    return table[id];
}

uint16_t pool_create() {
    int n = array_count(table);
    int slot = 0;
    for (int i = 1; i < n; i++) {
        if (!table[i]) {
            slot = i;
            break;
        }
    }
    if (slot == 0) {
        if (n > 0xFFFF) return 0;  // every id in use
        table = array_append_ptr(table, (pool *)nullptr);
        slot = n;
    }
    pool_slabs *x = (pool_slabs *)memory_calloc(1, sizeof(pool_slabs));
    pool *p = &x->base;
    p->block_size = POOL_BLOCK_SIZE;
    p->blocks = array_create<pool_block *>(8);
    p->leaves = 8;
    p->free_tree = (int32_t *)memory_calloc(2 * (size_t)p->leaves, sizeof(int32_t));
    table[slot] = p;
    return (uint16_t)slot;
}

static void tree_set(pool *p, int index, int32_t free_bytes) {
    int i = p->leaves + index;
    p->free_tree[i] = free_bytes;
    for (i >>= 1; i >= 1; i >>= 1) {
        int32_t l = p->free_tree[2 * i], r = p->free_tree[2 * i + 1];
        p->free_tree[i] = l > r ? l : r;
    }
}

// Index of the first block before the last one with at least `size` free bytes, or -1.
static int tree_first_fit(const pool *p, int32_t size) {
    if (array_count(p->blocks) < 2 || p->free_tree[1] < size) return -1;
    int i = 1;
    while (i < p->leaves) i = p->free_tree[2 * i] >= size ? 2 * i : 2 * i + 1;
    int b = i - p->leaves;
    return b < array_count(p->blocks) - 1 ? b : -1;
}

static void tree_grow(pool *p) {
    int leaves = p->leaves * 2;
    int32_t *tree = (int32_t *)memory_calloc(2 * (size_t)leaves, sizeof(int32_t));
    std::free(p->free_tree);
    p->free_tree = tree;
    p->leaves = leaves;
    int last = array_count(p->blocks) - 1;
    for (int b = 0; b < last; b++) tree_set(p, b, p->blocks[b]->capacity - p->blocks[b]->used);
}

// A request that no block has room for, or that an older block can serve.
[[gnu::noinline]] static void *pool_alloc_slow(pool *p, int32_t aligned) {
    int count = array_count(p->blocks);
    if (count > 1 && aligned <= p->free_tree[1]) {
        int b = tree_first_fit(p, aligned);
        if (b >= 0) {
            pool_block *block = p->blocks[b];
            void *result = block->memory + block->used;
            block->used += aligned;
            tree_set(p, b, block->capacity - block->used);
            return result;
        }
    }
    pool_slabs *x = (pool_slabs *)p;
    if (x->last && x->last->capacity - x->last->used >= aligned) {
        void *result = x->last->memory + x->last->used;
        x->last->used += aligned;
        return result;
    }
    int32_t capacity = aligned > p->block_size ? aligned : p->block_size;
    pool_block *block = (pool_block *)std::malloc(sizeof(pool_block));
    char *memory = block ? block_memory(p, count, capacity) : nullptr;
    if (!memory) {
        std::free(block);
        return nullptr;
    }
    *block = {memory, capacity, aligned};
    // The block that was last joins the tree with what it has left.
    if (count >= p->leaves) tree_grow(p);
    if (count > 0) tree_set(p, count - 1, p->blocks[count - 1]->capacity - p->blocks[count - 1]->used);
    p->blocks = array_append_ptr(p->blocks, block);
    x->last = block;
    return memory;
}

// First fit over the blocks in creation order. The tree covers every block but the last,
// whose leaf stays 0: a model's records arrive one after the other and nearly all of them
// fit the newest block, which is then a plain bump of `used` with no tree update. The
// older blocks are searched first whenever one of them has room, as first fit demands:
// the tree's root is the most that any of them has free.
void *pool_alloc(uint16_t id, int size) {
    pool *p = pool_get(id);
    if (!p || size < 0 || size > 0x7FFFFFF0) return nullptr;
    int32_t aligned = (size + 7) & ~7;
    pool_block *last = ((pool_slabs *)p)->last;
    if (last && aligned > p->free_tree[1] && last->capacity - last->used >= aligned) {
        void *result = last->memory + last->used;
        last->used += aligned;
        return result;
    }
    return pool_alloc_slow(p, aligned);
}

void pool_prefault_begin(uint16_t id, int helpers) {
    pool_slabs *x = (pool_slabs *)pool_get(id);
    if (!x || x->ahead || helpers < 1) return;
    slab_prefault *a = new slab_prefault;
    a->helpers = (std::thread *)std::calloc((size_t)helpers, sizeof(std::thread));
    if (!a->helpers) {
        delete a;
        return;
    }
    for (int i = 0; i < helpers; i++) {
        try {
            new (&a->helpers[a->helpers_count]) std::thread(prefault_helper, a);
            a->helpers_count++;
        } catch (const std::system_error &) {
            break;
        }
    }
    x->ahead = a;
}

void pool_prefault_end(uint16_t id) {
    pool_slabs *x = (pool_slabs *)pool_get(id);
    if (!x || !x->ahead) return;
    slab_prefault *a = x->ahead;
    {
        std::lock_guard<std::mutex> held(a->lock);
        a->stop = true;
        a->changed.notify_all();
    }
    for (int i = 0; i < a->helpers_count; i++) {
        a->helpers[i].join();
        a->helpers[i].~thread();
    }
    std::free(a->helpers);
    for (int i = 0; i < a->count; i++) huge_free(a->ready[i], SLAB_SIZE);
    delete a;
    x->ahead = nullptr;
}

static void pool_release(pool *p);

int pool_block_count(uint16_t id) {
    pool_slabs *x = (pool_slabs *)pool_get(id);
    if (!x) return 0;
    int count = array_count(x->base.blocks);
    if (x->adopted)
        for (int i = 0; i < array_count(x->adopted); i++) count += array_count(x->adopted[i]->blocks);
    return count;
}

void pool_adopt(uint16_t into, uint16_t from) {
    pool_slabs *x = (pool_slabs *)pool_get(into);
    pool *adopted = pool_get(from);
    if (!x || !adopted || into == from) return;
    if (!x->adopted) x->adopted = array_create<pool *>(8);
    x->adopted = array_append_ptr(x->adopted, adopted);
    table[from] = nullptr;
}

static void pool_release(pool *p) {
    if (pool **adopted = ((pool_slabs *)p)->adopted) {
        for (int i = 0; i < array_count(adopted); i++) pool_release(adopted[i]);
        array_free(adopted);
    }
    if (((pool_slabs *)p)->ahead) {
        // Helpers still running for a pool that goes (a load that did not end them).
        for (int i = 1; i < array_count(table); i++)
            if (table[i] == p) pool_prefault_end((uint16_t)i);
    }
    for (int b = 0; b < array_count(p->blocks); b++) {
        pool_block *block = p->blocks[b];
        if (!from_slab(p, b)) {
            // As block_memory gave it: blocks of a slab's size and more are mapped.
            if ((size_t)block->capacity >= SLAB_SIZE)
                huge_free(block->memory, (size_t)block->capacity);
            else
                std::free(block->memory);
        }
        std::free(block);
    }
    array_free(p->blocks);
    pool_slabs *x = (pool_slabs *)p;
    if (x->slabs) {
        for (int i = 0; i < array_count(x->slabs); i++) huge_free(x->slabs[i], SLAB_SIZE);
        array_free(x->slabs);
    }
    std::free(p->free_tree);
    std::free(p);
}

void pool_destroy(uint16_t id) {
    pool *p = pool_get(id);
    if (!p) return;
    pool_release(p);
    table[id] = nullptr;
}

void pool_destroy_all() {
    if (!table) return;
    for (int i = 1; i < array_count(table); i++)
        if (table[i]) pool_release(table[i]);
    array_free(table);
    table = nullptr;
}

}  // namespace modeldb
