// Nodes and the model: one OpenFlight record in memory, and one loaded database.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "../support/pool.h"

namespace modeldb {

enum : uint32_t {
    NODE_SKIP = 0x0001,       // walks skip the node and its subtree; the writer omits it
    NODE_POOLED = 0x0100,     // node (and loader-given body) came from the model's pool
    NODE_SKIP_SAVE = 0x4000,  // the writer omits the node and its subtree
};

struct node {
    uint16_t opcode;
    uint16_t length;  // as on file, the 4-byte record header included
    uint32_t flags;
    void *body;       // what follows the record header; null for a record of length 4
    node **children;  // array in file order, or null; never empty in a loaded tree
    node *parent;     // null for the root
};

// A block of further vertex records that continues the vertex palette.
struct model_extra {
    void *data;  // heap, owned by the block
    uint32_t length;
};

struct model {
    node *root;
    uint16_t pool;  // 0: heap
    node *vertex_palette;
    model_extra **extras;  // array, or null
    uint16_t format_revision;
};

inline void node_init(node *n) {
    if (n) *n = node{0, 4, 0, nullptr, nullptr, nullptr};
}
node *node_new();
void node_free(node *n);

// The two allocations of every record in a model, pool or heap:
// A new node (node_init applied) from the pool of model `m` when it has one, flagged
// NODE_POOLED, else from the heap (also when `m` is null). Null when none can be had.
inline node *model_node_new(model *m) {
    if (!m || !m->pool) return node_new();
    node *n = (node *)pool_alloc(m->pool, (int)sizeof(node));
    if (n) {
        node_init(n);
        n->flags |= NODE_POOLED;
    }
    return n;
}
// A body of `size` bytes for node `n` of model `m`, not zero-filled: from the model's pool
// when it has one (the node is then flagged NODE_POOLED), else from the heap (also when
// `m` is null). Null when none can be had.
inline void *model_body_new(model *m, node *n, uint32_t size) {
    if (!m || !m->pool) return std::malloc(size ? size : 1);
    void *body = pool_alloc(m->pool, (int)size);
    if (body) n->flags |= NODE_POOLED;
    return body;
}

model *model_new();
void model_use_pool(model *m);
void model_free(model *m);
struct state;
int model_free_visitor(state *s, uint64_t model_value);

}  // namespace modeldb
