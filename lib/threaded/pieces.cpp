/*
 * Cuts a model's tree into work items in walk order and holds the checks and slot upkeep that the
 * threaded walks share. In the save, the listing and model_free_parallel, registry_qualifies comes
 * first, then cut_tree; threads fill one list of registering nodes per item, and registering_quiet
 * reads those lists before registering_release frees them.
 */
#include "threaded/pieces.h"

#include "bfile/bfile.h"
#include "model/state.h"
#include "support/diag.h"

namespace modeldb {

namespace threaded_detail {

namespace {
// The cut goes at most this many levels down the tree.
constexpr int MAX_CUT_ROUNDS = 8;
// The most siblings in one run: a run's nodes must fit a visit's slot (VISIT_SLOT_NODES in
// visit_parallel.cpp), or the caller's thread walks the run itself; a flat file's faces
// take four nodes each.
constexpr int RUN_SIBLINGS = 4096;
}  // namespace

memory_slot *memory_slots_new(int count) {
    memory_slot *slots = new memory_slot[count];
    for (int i = 0; i < count; i++) slots[i] = memory_slot{bfile_create_memory(), {}};
    return slots;
}

void memory_slots_free(memory_slot *slots, int count) {
    for (int i = 0; i < count; i++) {
        bfile_close(slots[i].out);
        diag_capture_clear(&slots[i].messages);
    }
    delete[] slots;
}

bool registry_qualifies() {
    int slots = nodeinfo_slot_count();
    for (int op = 0; op < slots; op++)
        if (!nodeinfo_is_library((uint16_t)op, NODEINFO_METHOD_SAVE | NODEINFO_METHOD_STATE)) return false;
    return true;
}

bool registering_quiet(model *m, node ***registering, int64_t count, bool exits) {
    state *s = state_new();
    s->model = m;
    // The capture holds back whatever this trial run posts; it is dropped below, and only whether
    // anything came is kept.
    diag_capture posted{};
    diag_capture_begin(&posted);
    for (int64_t k = 0; k < count; k++)
        for (int i = 0; registering[k] && i < array_count(registering[k]); i++) {
            node *n = registering[k][i];
            const nodeinfo *d = nodeinfo_find(n->opcode);
            s->current = n;
            if (d && d->entry_state) d->entry_state(n, s);
            if (exits && d && d->exit_state) d->exit_state(n, s);
        }
    diag_capture_end();
    // Must be read before the capture is cleared.
    bool quiet = !posted.records;
    diag_capture_clear(&posted);
    state_free(s);
    return quiet;
}

void registering_release(node ***registering, int64_t count) {
    for (int64_t k = 0; k < count; k++)
        if (registering[k]) array_free(registering[k]);
    delete[] registering;
}

std::vector<tree_item> cut_tree(node *root, int wanted, uint32_t kept_whole) {
    std::vector<tree_item> items{item_make(root, true)};
    for (int round = 0; round < MAX_CUT_ROUNDS && (int)items.size() < wanted; round++) {
        std::vector<tree_item> next;
        next.reserve(2 * items.size() + 64);
        bool cut = false;
        for (const tree_item &it : items) {
            node *n = item_is_one(it) ? item_node(it.one) : nullptr;
            // Runs, nodes already alone, leaves and kept-whole nodes pass through unchanged, so
            // later rounds never split a run.
            if (!n || !item_subtree(it.one) || !n->children || (n->flags & kept_whole)) {
                next.push_back(it);
                continue;
            }
            cut = true;
            // The parent goes before its children, which keeps the list in preorder.
            next.push_back(item_make(n, false));
            const int count = array_count(n->children);
            // Rounded up: 1000 children with 256 wanted give runs of 4, so 250 items. Up to
            // `wanted` children stay single, and a later round can cut them further.
            int run = count > wanted ? (count + wanted - 1) / wanted : 1;
            if (run > RUN_SIBLINGS) run = RUN_SIBLINGS;
            for (int c = 0; c < count;) {
                // A run also ends before a child with a block, so runs can be shorter than `run`.
                int end = c;
                while (end < count && end - c < run && !block_of(n->children[end])) end++;
                if (end == c) end = c + 1;  // a record with a block, alone
                next.push_back(item_run(n->children + c, end - c));
                c = end;
            }
        }
        items.swap(next);
        // Without a cut, another round would give the same list.
        if (!cut) break;
    }
    return items;
}

}  // namespace threaded_detail

}  // namespace modeldb
