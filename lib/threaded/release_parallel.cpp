#include "threaded/writer_parallel.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "model/node.h"
#include "support/array.h"
#include "support/pool.h"
#include "support/threads.h"
#include "threaded/pieces.h"

namespace modeldb {

namespace {

using namespace threaded_detail;

// model_free's walk visits every node, flags or not, and runs every entry method on the
// way down; freeing itself has no order that anyone can see. The loaders put a pooled
// model's nodes, bodies and children arrays in its pool, so the walk mostly finds nothing
// to free: threads look for what is the heap's (an array that grew after the load, a node
// made on its own) and the caller's thread frees that.
struct free_job {
    std::vector<tree_item> items;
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
        item_walk<0, 0>(job->items[k], &stack, [&](node *n) {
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
    }
    delete[] job.heap;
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
    registering_release(job.registering, job.count);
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

}  // namespace modeldb
