// The model's tree cut into pieces of work for threads, in walk order, and the one walk
// over a piece: what the threaded save, release, ordered visit and listing share.
#pragma once

#include <cstdint>
#include <vector>

#include "../model/node.h"
#include "../model/nodeinfo.h"
#include "../support/array.h"
#include "../support/diag.h"

namespace modeldb {

struct model;
struct bfile;

namespace threaded_detail {

// A slot of a ring whose pieces are bytes for a file (the save, the listing): what its
// maker wrote of its piece into a memory stream, and the messages it posted meanwhile, for
// the caller's thread to write and replay.
struct memory_slot {
    bfile *out;
    diag_capture messages;
};
// `count` slots, each with a memory stream (short of memory, the process ends as for any of
// the library's own memory).
memory_slot *memory_slots_new(int count);
void memory_slots_free(memory_slot *slots, int count);

// What a record of a model takes in memory, about (node, body, its place in an array): the
// measure of a model's work for threads_for.
constexpr uint64_t RECORD_BYTES = 64;
// The tree is cut into pieces of work, in file order: single records near the root and the
// whole subtrees below them, until there are this many per thread.
constexpr int ITEMS_PER_THREAD = 32;

// An item is a node with, or without, everything below it: a node pointer whose lowest bit
// (nodes are aligned to 8 bytes) says "alone".
using one_item = uintptr_t;
inline one_item one_make(node *n, bool subtree) { return (uintptr_t)n | (subtree ? 0 : 1); }
inline node *item_node(one_item it) { return (node *)(it & ~(uintptr_t)1); }
inline bool item_subtree(one_item it) { return !(it & 1); }

// A piece of the tree: one node with or without what lies below it, or a run of siblings
// with everything below them. A record with millions of children (the header's list in a
// flat file) is cut into runs, so that threads claim a few dozen items, not one per child.
struct tree_item {
    one_item one;      // when run is null
    node *const *run;  // `count` consecutive children of one record
    int count;
};
inline tree_item item_make(node *n, bool subtree) { return tree_item{one_make(n, subtree), nullptr, 0}; }
inline tree_item item_run(node *const *run, int count) {
    return count == 1 ? item_make(run[0], true) : tree_item{0, run, count};
}
inline bool item_is_one(const tree_item &it) { return !it.run; }

// Calls f(one) for the item's node, or for each sibling of its run with its subtree, while
// f returns true; false when f stopped.
template <typename F>
bool item_each(const tree_item &it, F f) {
    if (!it.run) return f(it.one);
    for (int i = 0; i < it.count; i++)
        if (!f(one_make(it.run[i], true))) return false;
    return true;
}

// The one walk of the threads over an item, in the order of the sequential walks
// (preorder), until visit(n) returns false: a node with one of the flags of `SKIP` is passed
// over with everything below it, a node with one of `LEAF` is visited without what lies
// below it. False when visit stopped it. The save's walk skips NODE_SKIP and does not enter
// NODE_SKIP_SAVE, the listing's skips NODE_SKIP, the release and the ordered visit take
// every node. The masks are constants of each walk, so that a walk that takes every node
// tests no flags: this loop runs once per record of the file.
template <uint32_t SKIP, uint32_t LEAF, typename F>
bool item_walk_one(one_item item, node ***stack, F visit) {
    node *n = item_node(item);
    if (n->flags & SKIP) return true;
    if (!visit(n)) return false;
    if (!item_subtree(item) || (n->flags & LEAF) || !n->children) return true;
    node **pending = array_set_count(*stack, 0);
    for (int i = array_count(n->children) - 1; i >= 0; i--) pending = array_append_ptr(pending, n->children[i]);
    bool going = true;
    while (int c = array_count(pending)) {
        node *x = pending[c - 1];
        array_set_count(pending, c - 1);
        if (x->flags & SKIP) continue;
        if (!(going = visit(x))) break;
        if (!(x->flags & LEAF) && x->children)
            for (int i = array_count(x->children) - 1; i >= 0; i--) pending = array_append_ptr(pending, x->children[i]);
    }
    *stack = pending;
    return going;
}

template <uint32_t SKIP, uint32_t LEAF, typename F>
bool item_walk(const tree_item &item, node ***stack, F visit) {
    return item_each(item, [&](one_item one) { return item_walk_one<SKIP, LEAF>(one, stack, visit); });
}

// The save's walk: visit(n, saved), with whether the writer gives the node to a save method.
template <typename F>
void item_walk_save(const tree_item &item, node ***stack, F visit) {
    item_walk<NODE_SKIP, NODE_SKIP_SAVE>(item, stack, [&](node *n) {
        visit(n, !(n->flags & NODE_SKIP_SAVE));
        return true;
    });
}

// The record types whose state methods can post a message or change the model during the
// writer's walk, as their descriptors say (every state method is the library's: see
// registry_qualifies). Every other state method of the library only keeps walk state that
// no save method reads. These run again on the caller's thread, in walk order.
inline bool registers(uint16_t opcode) { return nodeinfo_library_traits(opcode) & NODEINFO_TRAIT_REGISTERS; }
// A record with a block of its own (the vertex palette), which the save cuts into parts.
inline const nodeinfo_block *block_of(const node *n) {
    return nodeinfo_library_traits(n->opcode) & NODEINFO_TRAIT_BLOCK ? nodeinfo_library(n->opcode)->block : nullptr;
}
// Whether every save and state method is the library's (or save_nothing): what the threads
// take for granted.
bool registry_qualifies();
// Runs the state methods of the registering records found per item (lists in walk order,
// null for none) on a fresh state, as the sequential walk runs them: entry and, with
// `exits`, exit. True when none of them posted a message; an effect they have on the model
// is the same when they run again in the sequential path.
bool registering_quiet(model *m, node ***registering, int64_t count, bool exits);
// Frees those lists and their array (made with new[]).
void registering_release(node ***registering, int64_t count);
// Cuts the tree below the root into items in walk order: a subtree item whose root is
// walked into becomes its root alone followed by one subtree item per child, or, for a
// record with more children than `wanted`, by runs of them (each record with a block among
// them an item of its own, for the save to cut). A node with one of `kept_whole` in its flags is
// not walked into (the save's walk skips below it); 0 cuts for a walk that visits every
// node whatever its flags.
std::vector<tree_item> cut_tree(node *root, int wanted, uint32_t kept_whole);

}  // namespace threaded_detail

}  // namespace modeldb
