#include "threaded/writer_parallel.h"

#include <cstdlib>
#include <vector>

#include "model/node.h"
#include "support/array.h"
#include "support/memory.h"
#include "support/ring.h"
#include "support/threads.h"
#include "threaded/pieces.h"

namespace modeldb {

namespace {

using namespace threaded_detail;

// Nodes a thread gathers of one item before it leaves the item to the caller's thread.
constexpr int VISIT_SLOT_NODES = 1 << 16;
// More items than this many per thread (a tree of few levels and many records in one)
// would cost a lock each: the caller's thread then walks alone.
constexpr int64_t VISIT_MAX_ITEMS_PER_THREAD = 64 * ITEMS_PER_THREAD;

// Visits an item on the caller's thread, in batches of nodes.
bool visit_item(const tree_item &item, node ***stack, uint64_t (*measure)(const node *), tree_visitor visit,
                void *user) {
    constexpr int BATCH = 256;
    node *nodes[BATCH];
    uint64_t values[BATCH];
    int count = 0;
    bool going = item_walk<0, 0>(item, stack, [&](node *n) {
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
    std::vector<tree_item> items;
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
    slot.overflow = !item_walk<0, 0>(job->items[k], stack, [&](node *n) {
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

}  // namespace modeldb
