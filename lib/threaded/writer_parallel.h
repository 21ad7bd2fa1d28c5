// The model's walks spread over threads: the writer's, model_free's, an ordered visit, and
// the text of a walk.
#pragma once

#include <cstdint>
#include <cstdio>

namespace modeldb {

struct model;
struct bfile;
struct node;

// Writes the model as model_save does, its records serialised by several threads into
// buffers that go to the file in order. Returns 0 without having written or posted anything
// when the job does not qualify (one thread, a small model, methods other than the
// library's, or a walk that posts diagnostics); the caller then saves sequentially.
int model_save_parallel(model *m, bfile *f);

// Frees the model's tree as model_free's walk does (the model and its pool stay), without
// the walk's state methods: threads find the few records whose entry methods could post,
// which run again in walk order, and what of the tree is the heap's, which the caller's
// thread then frees (the rest goes with the pool). Returns 0 without having freed or posted
// anything when the job does not qualify (one thread, a small pool, methods other than the
// library's, or entry methods that post); model_free then walks as usual.
int model_free_parallel(model *m);

// Frees a tree that is no model's (no state methods run): its children arrays that are the
// heap's and, unless `pooled`, every node, else those not flagged NODE_POOLED. Threads find
// them; the caller's thread frees them.
void tree_free_parallel(node *root, bool pooled);

// Calls visit(nodes, values, count, user) on the caller's thread for the nodes of the tree
// below `root` (the root first, every node whatever its flags) in walk order, which for a
// loaded tree is file order, in batches, with values[i] = measure(nodes[i]), until visit
// returns 0; `threads` threads gather the nodes and their measures ahead of it (measure
// runs on any of them). Returns 0 when visit stopped it.
using tree_visitor = int (*)(node *const *nodes, const uint64_t *values, int count, void *user);
int tree_visit_parallel(node *root, int threads, uint64_t (*measure)(const node *), tree_visitor visit, void *user);

// model_walk for a callback that writes a text for each node it visits from nothing but the
// node and the state's level_count (the open Push Level records): format(n, level_count,
// text, user) appends the node's text to a memory stream. Several threads make the texts;
// they go to `out` in walk order, in large writes. Returns 1 when the walk was made, or 0,
// having written, called and posted nothing, when it does not qualify (one thread, a small
// model, state methods other than the library's, or a walk whose state methods would post
// a message): the caller then walks as usual.
using walk_text_format = void (*)(const node *n, int level_count, bfile *text, uint64_t user);
int model_walk_text_parallel(model *m, walk_text_format format, uint64_t user, FILE *out);

}  // namespace modeldb
