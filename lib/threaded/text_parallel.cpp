#include "threaded/writer_parallel.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/opcodes.h"
#include "support/array.h"
#include "support/pool.h"
#include "support/ring.h"
#include "support/threads.h"
#include "threaded/pieces.h"

namespace modeldb {

namespace {

using namespace threaded_detail;

// The state's level count across an item: a Push Level record raises it on entry, a Pop
// Level record lowers it on exit unless it is 0. With `rise` the sum of those steps and
// `least` the lowest of its running sums (0 or below), an item takes the count from x to
// max(x + rise, rise - least), which the survey then keeps in `least`; `peak` bounds how
// far above x the count goes inside the item (the count is 16 bits wide).
struct level_change {
    int64_t rise = 0, least = 0, peak = 0;
    int64_t nodes = 0;  // visited in the item
};

// A piece of the listing waits in memory until it is its turn, where the sequential walk
// writes each line as it goes. Lines are indented by their level: a piece of a deeply
// nested tree, or a piece that the cut left large, would hold far more than the model's
// share, so an item whose text may pass this (at most `TEXT_LINE_BYTES` a line beside its
// indentation) leaves the walk to the caller.
constexpr int64_t TEXT_ITEM_BYTES = 32 << 20;
constexpr int64_t TEXT_LINE_BYTES = 96;

struct text_job {
    std::vector<tree_item> items;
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
    memory_slot *slots;  // ring.slots of them: the text of a piece
};

void text_survey_worker(int, void *context) {
    text_job *job = (text_job *)context;
    node **stack = array_create<node *>(64);
    for (int64_t k; (k = job->next_survey++) < job->count;) {
        node **found = nullptr;
        level_change c;
        item_walk<NODE_SKIP, 0>(job->items[k], &stack, [&](node *n) {
            c.nodes++;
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

void text_make(text_job *job, int64_t k, memory_slot &slot, node ***stack) {
    bfile_memory_clear(slot.out);
    int level = job->start[k];
    item_walk<NODE_SKIP, 0>(job->items[k], stack, [&](node *n) {
        if (n->opcode == OPCODE_PUSH_LEVEL) level++;
        job->format(n, level, slot.out, job->user);
        if (n->opcode == OPCODE_POP_LEVEL && level) level--;
        return true;
    });
    bfile_memory_data(slot.out);  // flushed into the block
}

void text_worker(int worker, void *context) {
    text_job *job = (text_job *)context;
    node **stack = array_create<node *>(64);
    auto make = [&](int64_t k, int slot) { text_make(job, k, job->slots[slot], &stack); };
    if (worker == 0) {
        // The caller's thread writes the texts in order, and makes them itself whenever the
        // next one to write is not ready.
        ring_consume(job->ring, RING_MAKE_ANY, make, [&](int64_t, int at, bool) {
            memory_slot &slot = job->slots[at];
            size_t size = (size_t)bfile_get_position(slot.out);
            if (size) std::fwrite(slot.out->memory, 1, size, job->out);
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
    // nesting 65,535 levels), or an item whose text could be large, is left to the
    // sequential walk.
    bool qualifies = true;
    int64_t level = 0;
    for (int64_t k = 0; k < job.count; k++) {
        job.start[k] = (int)level;
        if (level + job.change[k].peak >= 0xFFFF) qualifies = false;
        if (job.change[k].nodes * (TEXT_LINE_BYTES + 2 * (level + job.change[k].peak)) > TEXT_ITEM_BYTES)
            qualifies = false;
        level = level + job.change[k].rise > job.change[k].least ? level + job.change[k].rise : job.change[k].least;
    }
    // The registering records' state methods in walk order, as the sequential walk runs
    // them (see model_save_parallel); one that posts leaves the walk to the caller.
    qualifies = qualifies && registering_quiet(m, job.registering, job.count, true);
    registering_release(job.registering, job.count);
    delete[] job.change;

    if (qualifies) {
        ring_init(job.ring, job.count, threads + 2);
        job.slots = memory_slots_new(job.ring.slots);
        threads_run(threads, text_worker, &job);
        memory_slots_free(job.slots, job.ring.slots);
    }
    delete[] job.start;
    return qualifies ? 1 : 0;
}

}  // namespace modeldb
