#include "threaded/writer_parallel.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/opcodes.h"
#include "model/state.h"
#include "model/writer.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/ring.h"
#include "support/threads.h"

namespace modeldb {

namespace {

// What a record of a model takes in memory, about (node, body, its place in an array): the
// measure of a model's work for threads_for.
constexpr uint64_t RECORD_BYTES = 64;
// The tree is cut into pieces of work, in file order: single records near the root and the
// whole subtrees below them, until there are this many per thread.
constexpr int ITEMS_PER_THREAD = 32;
constexpr int MAX_CUT_ROUNDS = 8;

// The record types whose state methods can post a message or change the model during the
// writer's walk, as their descriptors say (every state method is the library's: see
// registry_qualifies). Every other state method of the library only keeps walk state that
// no save method reads. These run again on the caller's thread, in walk order.
bool registers(uint16_t opcode) {
    const nodeinfo *own = nodeinfo_library(opcode);
    return own && own->registers;
}

// A record with a block of its own (the vertex palette), which the save cuts into parts.
const nodeinfo_block *block_of(const node *n) {
    const nodeinfo *own = nodeinfo_library(n->opcode);
    return own ? own->block : nullptr;
}

// An item is a node with, or without, everything below it: a node pointer whose lowest bit
// (nodes are aligned to 8 bytes) says "alone".
using one_item = uintptr_t;
inline one_item one_make(node *n, bool subtree) { return (uintptr_t)n | (subtree ? 0 : 1); }
inline node *item_node(one_item it) { return (node *)(it & ~(uintptr_t)1); }
inline bool item_subtree(one_item it) { return !(it & 1); }

// A piece of the tree: one node with or without what lies below it, or a run of siblings
// with everything below them. A record with millions of children (the header's list in a
// flat file) is cut into runs, so that threads claim a few dozen items, not one per child.
struct save_item {
    one_item one;      // when run is null
    node *const *run;  // `count` consecutive children of one record
    int count;
};
inline save_item item_make(node *n, bool subtree) { return save_item{one_make(n, subtree), nullptr, 0}; }
inline save_item item_run(node *const *run, int count) {
    return count == 1 ? item_make(run[0], true) : save_item{0, run, count};
}
inline bool item_is_one(const save_item &it) { return !it.run; }

// Calls f(one) for the item's node, or for each sibling of its run with its subtree, while
// f returns true; false when f stopped.
template <typename F>
bool item_each(const save_item &it, F f) {
    if (!it.run) return f(it.one);
    for (int i = 0; i < it.count; i++)
        if (!f(one_make(it.run[i], true))) return false;
    return true;
}

// A piece of work: an item, or one part of the records of a record with a block (part >=
// 0): a vertex palette holds most of a terrain's bytes and would keep the file waiting for
// one thread.
struct work {
    save_item item;
    int part = -1;
    int parts = 0;
    const uint32_t *cuts = nullptr;
    const nodeinfo_block *block = nullptr;
};
// Bytes of palette records per part.
constexpr uint32_t PALETTE_PART_BYTES = 1u << 20;
constexpr int PALETTE_MAX_PARTS = 256;

// A slot of the save's ring: what its maker wrote of its piece, for the caller's thread.
struct save_slot {
    bfile *out;  // memory stream holding the piece's records
    diag_capture diagnostics;
};

struct save_job {
    model *m;
    std::vector<save_item> items;
    std::vector<work> works;
    std::vector<std::unique_ptr<uint32_t[]>> cuts;  // of the palettes cut into parts
    int64_t items_count;                            // works
    node ***registering;                            // per item: the nodes of registers() in walk order (array or null)
    int64_t *counts;                                // per item: records visited
    std::atomic<int64_t> next_count{0};

    // The works serialised by every thread, written in order by the caller's.
    ordered_ring ring;
    save_slot *slots;  // ring.slots of them
    bfile *file;
    state **states;  // one per worker
};

// Runs the state methods of the registering records found per item (lists in walk order,
// null for none) on a fresh state, as the sequential walk runs them: entry and, with
// `exits`, exit. True when none of them posted a message; an effect they have on the model
// is the same when they run again in the sequential path.
bool registering_quiet(model *m, node ***registering, int64_t count, bool exits) {
    state *s = state_new();
    s->model = m;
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
    bool quiet = !posted.records;
    diag_capture_clear(&posted);
    state_free(s);
    return quiet;
}

// The one walk of the threads over an item, in the order of the sequential walks
// (preorder), until visit(n) returns false: a node with one of the flags of `skip` is passed
// over with everything below it, a node with one of `leaf` is visited without what lies
// below it. False when visit stopped it. The save's walk skips NODE_SKIP and does not enter
// NODE_SKIP_SAVE, the listing's skips NODE_SKIP, the release and the ordered visit take
// every node.
template <typename F>
bool item_walk_one(one_item item, node ***stack, uint32_t skip, uint32_t leaf, F visit) {
    node *n = item_node(item);
    if (n->flags & skip) return true;
    if (!visit(n)) return false;
    if (!item_subtree(item) || (n->flags & leaf) || !n->children) return true;
    node **pending = array_set_count(*stack, 0);
    for (int i = array_count(n->children) - 1; i >= 0; i--) pending = array_append_ptr(pending, n->children[i]);
    bool going = true;
    while (int c = array_count(pending)) {
        node *x = pending[c - 1];
        array_set_count(pending, c - 1);
        if (x->flags & skip) continue;
        if (!(going = visit(x))) break;
        if (!(x->flags & leaf) && x->children)
            for (int i = array_count(x->children) - 1; i >= 0; i--) pending = array_append_ptr(pending, x->children[i]);
    }
    *stack = pending;
    return going;
}

template <typename F>
bool item_walk(const save_item &item, node ***stack, uint32_t skip, uint32_t leaf, F visit) {
    return item_each(item, [&](one_item one) { return item_walk_one(one, stack, skip, leaf, visit); });
}

// The save's walk: visit(n, saved), with whether the writer gives the node to a save method.
template <typename F>
void item_walk_save(const save_item &item, node ***stack, F visit) {
    item_walk(item, stack, NODE_SKIP, NODE_SKIP_SAVE, [&](node *n) {
        visit(n, !(n->flags & NODE_SKIP_SAVE));
        return true;
    });
}

// First pass, over every item at once: what each visits, and its registering records.
void survey_worker(int, void *context) {
    save_job *job = (save_job *)context;
    node **stack = array_create<node *>(64);
    for (int64_t k; (k = job->next_count++) < job->items_count;) {
        int64_t visited = 0;
        node **found = nullptr;
        const work &w = job->works[k];
        if (w.part > 0) {  // the palette was counted with its first part
            job->counts[k] = 0;
            job->registering[k] = nullptr;
            continue;
        }
        item_walk_save(w.item, &stack, [&](node *n, bool) {
            visited++;
            if (registers(n->opcode)) {
                if (!found) found = array_create<node *>(4);
                found = array_append_ptr(found, n);
            }
        });
        job->counts[k] = visited;
        job->registering[k] = found;
    }
    array_free(stack);
}

// Serialises work k into its slot, each record as the sequential writer's callback does.
void serialise(save_job *job, int64_t k, save_slot &slot, state *s, node ***stack) {
    bfile_memory_clear(slot.out);
    diag_capture_begin(&slot.diagnostics);
    const work &w = job->works[k];
    if (w.part >= 0) {
        s->current = item_node(w.item.one);
        w.block->save_part(s->current, s, slot.out, w.part, w.parts, w.cuts);
    } else {
        item_walk_save(w.item, stack, [&](node *n, bool saved) {
            if (!saved) return;
            s->current = n;
            model_save_node(s, (uint64_t)slot.out);
        });
    }
    diag_capture_end();
    bfile_memory_data(slot.out);  // flushed into the block
}

void save_worker(int worker, void *context) {
    save_job *job = (save_job *)context;
    state *s = job->states[worker];
    node **stack = array_create<node *>(64);
    auto make = [&](int64_t k, int slot) { serialise(job, k, job->slots[slot], s, &stack); };
    if (worker == 0) {
        // The caller's thread writes the works in order, and makes works itself whenever the
        // next one to write is not ready.
        ring_consume(job->ring, RING_MAKE_ANY, make, [&](int64_t, int at, bool) {
            save_slot &slot = job->slots[at];
            if (slot.diagnostics.records) {
                for (int i = 0; i < array_count(slot.diagnostics.records); i++)
                    diag_capture_replay(slot.diagnostics.records[i]);
                diag_capture_clear(&slot.diagnostics);
            }
            bfile_write_block(job->file, slot.out->memory, bfile_get_position(slot.out));
            return true;
        });
    } else {
        ring_make(job->ring, make);
    }
    array_free(stack);
}

bool registry_qualifies() {
    int slots = nodeinfo_slot_count();
    for (int op = 0; op < slots; op++)
        if (!nodeinfo_is_library((uint16_t)op, NODEINFO_METHOD_SAVE | NODEINFO_METHOD_STATE)) return false;
    return true;
}

// Cuts the tree below the root into items in walk order: a subtree item whose root is
// walked into becomes its root alone followed by one subtree item per child, or, for a
// record with more children than `wanted`, by runs of them (each record with a block among
// them an item of its own, for the save to cut). A node with one of `kept_whole` in its flags is
// not walked into (the save's walk skips below it); 0 cuts for a walk that visits every
// node whatever its flags.
std::vector<save_item> cut_tree(node *root, int wanted, uint32_t kept_whole) {
    std::vector<save_item> items{item_make(root, true)};
    for (int round = 0; round < MAX_CUT_ROUNDS && (int)items.size() < wanted; round++) {
        std::vector<save_item> next;
        next.reserve(2 * items.size() + 64);
        bool cut = false;
        for (const save_item &it : items) {
            node *n = item_is_one(it) ? item_node(it.one) : nullptr;
            if (!n || !item_subtree(it.one) || !n->children || (n->flags & kept_whole)) {
                next.push_back(it);
                continue;
            }
            cut = true;
            next.push_back(item_make(n, false));
            const int count = array_count(n->children);
            const int run = count > wanted ? (count + wanted - 1) / wanted : 1;
            for (int c = 0; c < count;) {
                int end = c;
                while (end < count && end - c < run && !block_of(n->children[end])) end++;
                if (end == c) end = c + 1;  // a record with a block, alone
                next.push_back(item_run(n->children + c, end - c));
                c = end;
            }
        }
        items.swap(next);
        if (!cut) break;
    }
    return items;
}

}  // namespace

int model_save_parallel(model *m, bfile *f) {
    // The pool's size tells a small model before any walk (a model without pool is saved
    // sequentially).
    int threads = threads_for((uint64_t)pool_block_count(m->pool) * POOL_BLOCK_SIZE);
    if (threads < 2 || !m->root || !m->root->children || (f->flags & BFILE_MEMORY) || !registry_qualifies()) return 0;
    save_job job;
    job.m = m;
    job.items = cut_tree(m->root, threads * ITEMS_PER_THREAD, NODE_SKIP | NODE_SKIP_SAVE);
    // A record with a block, of the library's own save, walked alone (or without children),
    // goes in parts.
    for (const save_item &it : job.items) {
        if (!item_is_one(it)) {
            job.works.push_back(work{it});
            continue;
        }
        node *n = item_node(it.one);
        const nodeinfo_block *block = block_of(n);
        const nodeinfo *live = nodeinfo_find(n->opcode);
        uint32_t size = block && n->body ? (uint32_t)block->size(n) : 0;
        int parts = (int)(size / PALETTE_PART_BYTES) + 1;
        if (parts > PALETTE_MAX_PARTS) parts = PALETTE_MAX_PARTS;
        if ((item_subtree(it.one) && n->children) || parts < 2 || !live || live->save != block->save ||
            (n->flags & (NODE_SKIP | NODE_SKIP_SAVE))) {
            job.works.push_back(work{it});
            continue;
        }
        std::unique_ptr<uint32_t[]> cuts(new uint32_t[parts + 1]);
        if (!block->cut(n, parts, cuts.get())) {
            job.works.push_back(work{it});
            continue;
        }
        for (int p = 0; p < parts; p++) job.works.push_back(work{it, p, parts, cuts.get(), block});
        job.cuts.push_back(std::move(cuts));
    }
    job.items_count = (int64_t)job.works.size();
    job.registering = new node **[job.items_count]();
    job.counts = new int64_t[job.items_count]();
    threads_run(threads, survey_worker, &job);
    int64_t total = 0;
    for (int64_t k = 0; k < job.items_count; k++) total += job.counts[k];

    // The registering records' state methods, in walk order. Should one of them post a
    // message, the sequential writer does everything, so that the message stands in its
    // place; the methods' effects on the model are the same when they run again.
    threads = threads_for((uint64_t)total * RECORD_BYTES);
    bool qualifies = threads > 1 && registering_quiet(m, job.registering, job.items_count, true);
    for (int64_t k = 0; k < job.items_count; k++)
        if (job.registering[k]) array_free(job.registering[k]);
    delete[] job.registering;
    delete[] job.counts;

    bool made = qualifies;
    if (qualifies) {
        ring_init(job.ring, job.items_count, threads + 2);
        job.slots = new save_slot[job.ring.slots];
        job.file = f;
        job.states = new state *[threads];
        for (int i = 0; i < job.ring.slots; i++) {
            job.slots[i] = save_slot{bfile_create_memory(), {}};
            made = made && job.slots[i].out;
        }
        for (int w = 0; w < threads; w++) {
            job.states[w] = state_new();
            job.states[w]->model = m;
        }
        // Short of memory for the streams, nothing is written here.
        if (made) threads_run(threads, save_worker, &job);
        for (int w = 0; w < threads; w++) state_free(job.states[w]);
        for (int i = 0; i < job.ring.slots; i++) {
            bfile_close(job.slots[i].out);
            diag_capture_clear(&job.slots[i].diagnostics);
        }
        delete[] job.states;
        delete[] job.slots;
    }
    return made ? 1 : 0;
}

// ---- release -------------------------------------------------------------------------

namespace {

// model_free's walk visits every node, flags or not, and runs every entry method on the
// way down; freeing itself has no order that anyone can see. The loaders put a pooled
// model's nodes, bodies and children arrays in its pool, so the walk mostly finds nothing
// to free: threads look for what is the heap's (an array that grew after the load, a node
// made on its own) and the caller's thread frees that.
struct free_job {
    std::vector<save_item> items;
    int64_t count;
    node ***registering;  // per item: the nodes of registers() in walk order, or null
    node ***heap;         // per item: the nodes that hold something of the heap's
    bool pooled;          // the nodes flagged NODE_POOLED are the pool's
    std::atomic<int64_t> next{0};
};

inline bool heap_node(const free_job *job, const node *n) { return !job->pooled || !(n->flags & NODE_POOLED); }

void survey_free_worker(int, void *context) {
    free_job *job = (free_job *)context;
    node **stack = array_create<node *>(64);
    for (int64_t k; (k = job->next++) < job->count;) {
        node **found = nullptr, **heap = nullptr;
        item_walk(job->items[k], &stack, 0, 0, [&](node *n) {
            if (job->registering && registers(n->opcode)) {
                if (!found) found = array_create<node *>(4);
                found = array_append_ptr(found, n);
            }
            if ((n->children && array_owned(n->children)) || heap_node(job, n)) {
                if (!heap) heap = array_create<node *>(16);
                heap = array_append_ptr(heap, n);
            }
            return true;
        });
        if (job->registering) job->registering[k] = found;
        job->heap[k] = heap;
    }
    array_free(stack);
}

// Surveys the tree below `root` on `threads` threads.
void free_survey(free_job &job, node *root, int threads, bool registering) {
    job.items = cut_tree(root, threads * ITEMS_PER_THREAD, 0);
    job.count = (int64_t)job.items.size();
    job.registering = registering ? new node **[job.count]() : nullptr;
    job.heap = new node **[job.count]();
    threads_run(threads, survey_free_worker, &job);
}

// Frees what the survey found (`release`), and the survey's own lists. The children are
// not reached from their parents any more, so nothing is read after it is freed.
void free_finish(free_job &job, bool release) {
    for (int64_t k = 0; k < job.count; k++) {
        node **heap = job.heap[k];
        for (int i = 0; release && heap && i < array_count(heap); i++) {
            node *n = heap[i];
            if (n->children) {
                array_free(n->children);
                n->children = nullptr;
            }
            if (heap_node(&job, n)) {
                std::free(n->body);
                std::free(n);
            }
        }
        if (heap) array_free(heap);
        if (job.registering && job.registering[k]) array_free(job.registering[k]);
    }
    delete[] job.heap;
    delete[] job.registering;
}

}  // namespace

int model_free_parallel(model *m) {
    int threads = threads_count();
    if (threads < 2 || !m->root || !m->root->children ||
        threads_for((uint64_t)pool_block_count(m->pool) * POOL_BLOCK_SIZE) < 2 || !registry_qualifies())
        return 0;
    free_job job;
    job.pooled = m->pool != 0;
    free_survey(job, m->root, threads, true);
    // The entry methods that could post, in walk order (see model_save_parallel).
    bool qualifies = registering_quiet(m, job.registering, job.count, false);
    free_finish(job, qualifies);
    if (qualifies) m->root = nullptr;
    return qualifies ? 1 : 0;
}

void tree_free_parallel(node *root, bool pooled) {
    free_job job;
    job.pooled = pooled;
    int threads = threads_count();
    free_survey(job, root, threads > 1 ? threads : 1, false);
    free_finish(job, true);
}

// ---- ordered visit ---------------------------------------------------------------------

namespace {

// Nodes a thread gathers of one item before it leaves the item to the caller's thread.
constexpr int VISIT_SLOT_NODES = 1 << 16;
// More items than this many per thread (a tree of few levels and many records in one)
// would cost a lock each: the caller's thread then walks alone.
constexpr int64_t VISIT_MAX_ITEMS_PER_THREAD = 64 * ITEMS_PER_THREAD;

// Visits an item on the caller's thread, in batches of nodes.
bool visit_item(const save_item &item, node ***stack, uint64_t (*measure)(const node *), tree_visitor visit,
                void *user) {
    constexpr int BATCH = 256;
    node *nodes[BATCH];
    uint64_t values[BATCH];
    int count = 0;
    bool going = item_walk(item, stack, 0, 0, [&](node *n) {
        nodes[count] = n;
        values[count] = measure(n);
        if (++count < BATCH) return true;
        count = 0;
        return visit(nodes, values, BATCH, user) != 0;
    });
    return going && (!count || visit(nodes, values, count, user) != 0);
}

// A slot of the visit's ring: the nodes its maker gathered of its piece and their measures.
struct visit_slot {
    node **nodes;  // array
    uint64_t *values;
    bool overflow = false;  // the item has more nodes than a slot takes
};

struct visit_job {
    std::vector<save_item> items;
    int64_t count;
    uint64_t (*measure)(const node *);
    tree_visitor visit;
    void *user;
    // The items gathered by the other threads, visited in order by the caller's.
    ordered_ring ring;
    visit_slot *slots;         // ring.slots of them
    bool visited_all = false;  // the visitor never stopped it (written by the caller's thread)
};

// Gathers item k's nodes and their measures into its slot.
void visit_gather(visit_job *job, int64_t k, visit_slot &slot, node ***stack) {
    node **nodes = array_set_count(slot.nodes, 0);
    int taken = 0;
    slot.overflow = !item_walk(job->items[k], stack, 0, 0, [&](node *n) {
        if (taken == VISIT_SLOT_NODES) return false;
        nodes = array_append_ptr(nodes, n);
        slot.values[taken++] = job->measure(n);
        return true;
    });
    slot.nodes = nodes;
}

void visit_worker(int worker, void *context) {
    visit_job *job = (visit_job *)context;
    node **stack = array_create<node *>(64);
    auto gather = [&](int64_t k, int slot) { visit_gather(job, k, job->slots[slot], &stack); };
    if (worker == 0) {
        // The caller's thread visits the items in order; one that no thread has claimed yet,
        // or that did not fit its slot, it walks itself.
        job->visited_all = ring_consume(job->ring, RING_TAKE_NEXT, gather, [&](int64_t k, int at, bool in_slot) {
            visit_slot &slot = job->slots[at];
            if (!in_slot || slot.overflow)
                return visit_item(job->items[(size_t)k], &stack, job->measure, job->visit, job->user);
            return job->visit(slot.nodes, slot.values, array_count(slot.nodes), job->user) != 0;
        });
    } else {
        ring_make(job->ring, gather);
    }
    array_free(stack);
}

}  // namespace

int tree_visit_parallel(node *root, int threads, uint64_t (*measure)(const node *), tree_visitor visit, void *user) {
    visit_job job;
    job.measure = measure;
    job.visit = visit;
    job.user = user;
    if (threads > 1) job.items = cut_tree(root, threads * ITEMS_PER_THREAD, 0);
    job.count = (int64_t)job.items.size();
    if (threads < 2 || job.count > threads * VISIT_MAX_ITEMS_PER_THREAD) {
        node **stack = array_create<node *>(64);
        bool going = visit_item(item_make(root, true), &stack, measure, visit, user);
        array_free(stack);
        return going ? 1 : 0;
    }
    ring_init(job.ring, job.count, 2 * threads);
    job.slots = new visit_slot[job.ring.slots];
    for (int i = 0; i < job.ring.slots; i++) {
        job.slots[i].nodes = array_create<node *>(1024);
        job.slots[i].values = nullptr;
    }
    // The measures beside the nodes, one block for every slot.
    uint64_t *values = (uint64_t *)memory_alloc((size_t)job.ring.slots * VISIT_SLOT_NODES * sizeof(uint64_t));
    for (int i = 0; i < job.ring.slots; i++) job.slots[i].values = values + (size_t)i * VISIT_SLOT_NODES;
    threads_run(threads, visit_worker, &job);
    for (int i = 0; i < job.ring.slots; i++) array_free(job.slots[i].nodes);
    std::free(values);
    delete[] job.slots;
    return job.visited_all ? 1 : 0;
}

// ---- text of a walk ----------------------------------------------------------------------

namespace {

// The state's level count across an item: a Push Level record raises it on entry, a Pop
// Level record lowers it on exit unless it is 0. With `rise` the sum of those steps and
// `least` the lowest of its running sums (0 or below), an item takes the count from x to
// max(x + rise, rise - least), which the survey then keeps in `least`; `peak` bounds how
// far above x the count goes inside the item (the count is 16 bits wide).
struct level_change {
    int64_t rise = 0, least = 0, peak = 0;
};

// A slot of the listing's ring: the text its maker wrote of its piece.
struct text_slot {
    bfile *text;
};

struct text_job {
    std::vector<save_item> items;
    int64_t count;
    node ***registering;   // per item, as the save's survey finds them
    level_change *change;  // per item
    int *start;            // per item: the level count at its first node
    walk_text_format format;
    uint64_t user;
    FILE *out;
    std::atomic<int64_t> next_survey{0};
    // The texts of the items made by every thread, written in order by the caller's.
    ordered_ring ring;
    text_slot *slots;  // ring.slots of them
};

void text_survey_worker(int, void *context) {
    text_job *job = (text_job *)context;
    node **stack = array_create<node *>(64);
    for (int64_t k; (k = job->next_survey++) < job->count;) {
        node **found = nullptr;
        level_change c;
        item_walk(job->items[k], &stack, NODE_SKIP, 0, [&](node *n) {
            if (registers(n->opcode)) {
                if (!found) found = array_create<node *>(4);
                found = array_append_ptr(found, n);
            }
            if (n->opcode == OPCODE_PUSH_LEVEL) {
                c.rise++;
                // From x the count stands at max(x + rise, rise - least) here, at most x + this.
                if (c.rise - c.least > c.peak) c.peak = c.rise - c.least;
            } else if (n->opcode == OPCODE_POP_LEVEL) {
                if (--c.rise < c.least) c.least = c.rise;
            }
            return true;
        });
        c.least = c.rise - c.least;
        job->change[k] = c;
        job->registering[k] = found;
    }
    array_free(stack);
}

void text_make(text_job *job, int64_t k, text_slot &slot, node ***stack) {
    bfile_memory_clear(slot.text);
    int level = job->start[k];
    item_walk(job->items[k], stack, NODE_SKIP, 0, [&](node *n) {
        if (n->opcode == OPCODE_PUSH_LEVEL) level++;
        job->format(n, level, slot.text, job->user);
        if (n->opcode == OPCODE_POP_LEVEL && level) level--;
        return true;
    });
    bfile_memory_data(slot.text);  // flushed into the block
}

void text_worker(int worker, void *context) {
    text_job *job = (text_job *)context;
    node **stack = array_create<node *>(64);
    auto make = [&](int64_t k, int slot) { text_make(job, k, job->slots[slot], &stack); };
    if (worker == 0) {
        // The caller's thread writes the texts in order, and makes them itself whenever the
        // next one to write is not ready.
        ring_consume(job->ring, RING_MAKE_ANY, make, [&](int64_t, int at, bool) {
            text_slot &slot = job->slots[at];
            size_t size = (size_t)bfile_get_position(slot.text);
            if (size) std::fwrite(slot.text->memory, 1, size, job->out);
            return true;
        });
    } else {
        ring_make(job->ring, make);
    }
    array_free(stack);
}

}  // namespace

int model_walk_text_parallel(model *m, walk_text_format format, uint64_t user, FILE *out) {
    int threads = threads_for((uint64_t)pool_block_count(m->pool) * POOL_BLOCK_SIZE);
    if (threads < 2 || !m->root || !m->root->children || !registry_qualifies()) return 0;
    text_job job;
    job.items = cut_tree(m->root, threads * ITEMS_PER_THREAD, NODE_SKIP);
    job.count = (int64_t)job.items.size();
    job.registering = new node **[job.count]();
    job.change = new level_change[job.count];
    job.start = new int[job.count];
    job.format = format;
    job.user = user;
    job.out = out;
    threads_run(threads, text_survey_worker, &job);

    // The level count at each item's start; a count that could pass its 16 bits (a file
    // nesting 65,535 levels) is left to the sequential walk.
    bool qualifies = true;
    int64_t level = 0;
    for (int64_t k = 0; k < job.count; k++) {
        job.start[k] = (int)level;
        if (level + job.change[k].peak >= 0xFFFF) qualifies = false;
        level = level + job.change[k].rise > job.change[k].least ? level + job.change[k].rise : job.change[k].least;
    }
    // The registering records' state methods in walk order, as the sequential walk runs
    // them (see model_save_parallel); one that posts leaves the walk to the caller.
    qualifies = qualifies && registering_quiet(m, job.registering, job.count, true);
    for (int64_t k = 0; k < job.count; k++)
        if (job.registering[k]) array_free(job.registering[k]);
    delete[] job.registering;
    delete[] job.change;

    bool made = qualifies;
    if (qualifies) {
        ring_init(job.ring, job.count, threads + 2);
        job.slots = new text_slot[job.ring.slots];
        for (int i = 0; i < job.ring.slots; i++) {
            job.slots[i] = text_slot{bfile_create_memory()};
            made = made && job.slots[i].text;
        }
        if (made) threads_run(threads, text_worker, &job);
        for (int i = 0; i < job.ring.slots; i++) bfile_close(job.slots[i].text);
        delete[] job.slots;
    }
    delete[] job.start;
    return made ? 1 : 0;
}

}  // namespace modeldb
