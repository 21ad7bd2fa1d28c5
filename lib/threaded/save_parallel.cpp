#include "threaded/writer_parallel.h"

#include <atomic>
#include <memory>
#include <vector>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "model/writer.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/pool.h"
#include "support/ring.h"
#include "support/threads.h"
#include "threaded/pieces.h"

namespace modeldb {

namespace {

using namespace threaded_detail;

// A piece of work: an item, or one part of the records of a record with a block (part >=
// 0): a vertex palette holds most of a terrain's bytes and would keep the file waiting for
// one thread.
struct work {
    tree_item item;
    int part = -1;
    int parts = 0;
    const uint32_t *cuts = nullptr;
    const nodeinfo_block *block = nullptr;
};
// Bytes of palette records per part.
constexpr uint32_t PALETTE_PART_BYTES = 1u << 20;
constexpr int PALETTE_MAX_PARTS = 256;

struct save_job {
    model *m;
    std::vector<tree_item> items;
    std::vector<work> works;
    std::vector<std::unique_ptr<uint32_t[]>> cuts;  // of the palettes cut into parts
    int64_t items_count;                            // works
    node ***registering;                            // per item: the nodes of registers() in walk order (array or null)
    int64_t *counts;                                // per item: records visited
    std::atomic<int64_t> next_count{0};

    // The works serialised by every thread, written in order by the caller's.
    ordered_ring ring;
    memory_slot *slots;  // ring.slots of them: the records of a piece
    bfile *file;
    state **states;  // one per worker
};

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
void serialise(save_job *job, int64_t k, memory_slot &slot, state *s, node ***stack) {
    bfile_memory_clear(slot.out);
    diag_capture_begin(&slot.messages);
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
            memory_slot &slot = job->slots[at];
            if (slot.messages.records) {
                for (int i = 0; i < array_count(slot.messages.records); i++)
                    diag_capture_replay(slot.messages.records[i]);
                diag_capture_clear(&slot.messages);
            }
            bfile_write_block(job->file, slot.out->memory, bfile_get_position(slot.out));
            return true;
        });
    } else {
        ring_make(job->ring, make);
    }
    array_free(stack);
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
    for (const tree_item &it : job.items) {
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
    registering_release(job.registering, job.items_count);
    delete[] job.counts;

    if (qualifies) {
        ring_init(job.ring, job.items_count, threads + 2);
        job.file = f;
        job.slots = memory_slots_new(job.ring.slots);
        job.states = new state *[threads];
        for (int w = 0; w < threads; w++) {
            job.states[w] = state_new();
            job.states[w]->model = m;
        }
        threads_run(threads, save_worker, &job);
        for (int w = 0; w < threads; w++) state_free(job.states[w]);
        delete[] job.states;
        memory_slots_free(job.slots, job.ring.slots);
    }
    return qualifies ? 1 : 0;
}

}  // namespace modeldb
