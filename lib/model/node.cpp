/*
 * Creates and frees nodes and models, on the heap or with a model's pool. A model starts zeroed,
 * so its pool number 0 means the heap until model_use_pool gives it one. model_free takes down the
 * tree first, then the pool, the extras and the model itself.
 */
#include "model/node.h"

#include <cstdlib>

#include "model/engines.h"
#include "model/state.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/pool.h"

namespace modeldb {

node *node_new() {
    node *n = (node *)std::malloc(sizeof(node));
    node_init(n);
    return n;
}

// For heap nodes only: body and node go to free. The child nodes themselves are not released, only
// the array that lists them.
void node_free(node *n) {
    if (!n) return;
    std::free(n->body);
    if (n->children) array_free(n->children);
    std::free(n);
}

model *model_new() {
    model *m = (model *)std::calloc(1, sizeof(model));
    if (!m) diag_error(9, "memory allocation error (returned NULL)");
    return m;
}

void model_use_pool(model *m) {
    if (m->pool == 0) m->pool = pool_create();
}

int model_free_visitor(state *s, uint64_t model_value) {
    model *m = (model *)model_value;
    node *n = s->current;
    if (n->children) {
        array_free(n->children);
        n->children = nullptr;
    }
    if (!m->pool || !(n->flags & NODE_POOLED)) {
        // A node of a pooled model that did not come from the pool is the heap's.
        std::free(n->body);
        std::free(n);
    }
    return 1;
}

void model_free(model *m) {
    if (!m) return;
    const model_engines &engines = model_engines_get();
    if (m->root && !(engines.release && engines.release(m)))
        model_walk_postorder(m, walk_handler{model_free_visitor, (uint64_t)m});
    // Only after the walk: the visitor still reads nodes that live in the pool.
    if (m->pool) pool_destroy(m->pool);
    if (m->extras) {
        for (int i = 0; i < array_count(m->extras); i++) {
            std::free(m->extras[i]->data);
            std::free(m->extras[i]);
        }
        array_free(m->extras);
    }
    std::free(m);
}

}  // namespace modeldb
