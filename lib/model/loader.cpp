#include "model/loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/engines.h"
#include "model/framing.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/opcodes.h"
#include "model/record_loop.h"
#include "model/state.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/progress.h"
#include "support/threads.h"

namespace modeldb {

namespace {

// Loads of this many bytes and more have helpers clear the pool's pages ahead of the loader.
constexpr uint64_t PREFAULT_FROM = 32u << 20;
constexpr int PREFAULT_HELPERS = 3;

// The level lists of one load: list 0 collects the records of the outermost level,
// list k + 1 the children of the record that owns it (the last record of list k when it
// was opened). A list is a working array that is reused for every owner at its depth:
// while it is the owner's, the owner's children reference points at it (and is updated
// when it grows), and when the next owner takes that depth, or the load ends, the owner
// receives an array of exactly its children. A record that is no longer the last of its
// level can get no more children, so its array is final then.
// A loaded tree thus holds no spare capacity, however many records pass through a list,
// and a parent's children reference never points at a list that has since moved.
// While a record is the last of its level, the list below it is its own: it was opened for
// the record's first ancillary or push record, and only the next record of the same level
// can open that depth again. So a record that already has children takes more into the
// list that holds them, and a pop record leaves the list it closes with its owner, which
// may add to it while it stays the last of its level (the subfaces after a face's vertex
// list, push after push below one group); the list is settled when the next owner takes
// that depth.
struct level_lists {
    int level = 0;  // the level the next record comes at
    node ***lists;
    node **owners;
    uint16_t pool;         // the model's: the final arrays go there, freed with it (0: the heap)
    bool on_heap = false;  // a final array went to the heap (the pool had no memory)

    explicit level_lists(uint16_t pool_) : pool(pool_) {
        lists = array_create<node **>(8);
        owners = array_create<node *>(8);
        lists = array_append_ptr(lists, array_create<node *>(8));
        owners = array_append_ptr(owners, (node *)nullptr);
    }

    node *last(int level) const {
        int n = array_count(lists[level]);
        return n ? lists[level][n - 1] : nullptr;
    }

    // Hands the list of `level` over to its owner as an array of its own size.
    void settle(int level) {
        node *owner = owners[level];
        node **list = lists[level];
        if (!owner) return;
        int n = array_count(list);
        if (owner->children == list) {
            if (n) {
                node **exact = pool ? array_create_pooled<node *>(pool, n) : nullptr;
                if (!exact) {
                    exact = array_create<node *>(n);
                    on_heap = true;
                }
                std::memcpy(exact, list, (size_t)n * sizeof(node *));
                owner->children = array_set_count(exact, n);
            } else {
                owner->children = nullptr;
            }
        }
        owners[level] = nullptr;
        array_set_count(list, 0);
    }

    // Gives `level` (below the deepest one in use, or one more) to a new owner.
    void open(int level, node *owner) {
        if (level < array_count(lists)) {
            settle(level);
        } else {
            lists = array_append_ptr(lists, array_create<node *>(8));
            owners = array_append_ptr(owners, (node *)nullptr);
        }
        owners[level] = owner;
    }

    void append(int level, node *n) {
        lists[level] = array_append_ptr(lists[level], n);
        node *owner = owners[level];
        n->parent = owner;
        if (owner) owner->children = lists[level];
    }

    // The levels of the record loop (model/record_loop.h).
    int depth() const { return level; }
    [[gnu::always_inline]] bool place(node *n, uint16_t flags) {
        node *p = last(level);
        const framing_step step = framing_place(flags, level, p != nullptr);
        // The first ancillary or push record below a record opens the level below it; later
        // ones join the list that already holds its children.
        if (step.opens && !p->children) open(level + 1, p);
        append(step.target, n);
        // A pop record closes its level; the list of that level stays its owner's.
        level = step.after;
        return true;
    }

    // The end of the load: every list still open goes to its owner.
    void settle_all() {
        for (int level = array_count(lists) - 1; level >= 1; level--) settle(level);
    }

    ~level_lists() {
        for (int level = 1; level < array_count(lists); level++) array_free(lists[level]);
        array_free(lists);
        array_free(owners);
    }
};

// Releases a subtree that never became a model's tree; pooled memory goes with the pool.
void free_subtree(node *root) {
    node **stack = array_create<node *>(8);
    stack = array_append_ptr(stack, root);
    while (array_count(stack)) {
        node *n = stack[array_count(stack) - 1];
        array_set_count(stack, array_count(stack) - 1);
        if (n->children) {
            for (int i = 0; i < array_count(n->children); i++) stack = array_append_ptr(stack, n->children[i]);
            array_free(n->children);
            n->children = nullptr;
        }
        if (!(n->flags & NODE_POOLED)) node_free(n);
    }
    array_free(stack);
}

int no_hook(node *, uint64_t) { return 1; }

void report_failure(bfile *f) {
    uint16_t opcode = bfile_read_uint16(f);
    uint16_t length = bfile_read_uint16(f);
    bfile_rewind(f, 4);
    diag_error(9, "could not load model database.");
    if (const nodeinfo *d = nodeinfo_find(opcode))
        diag_error(6, "  failed while loading node \"%s\" (%d), length: %d", d->name, opcode, length);
    else
        diag_error(6, "  failed while loading node with opcode %d, length: %d", opcode, length);
    diag_error(6, "  file: \"%s\", position: %lld (of %lld)", bfile_get_name(f), (long long)bfile_get_position(f),
               (long long)bfile_get_size(f));
    if (!bfile_get_quiet()) bfile_dump(f, stderr, length);
}

// The file delivered fewer bytes than its size while this record was read (the stream has
// said why): the record is no record, and the file no whole one.
void report_read_failure(bfile *f, const node *n, uint64_t start) {
    diag_error(9, "could not load model database.");
    if (const nodeinfo *d = n ? nodeinfo_find(n->opcode) : nullptr)
        diag_error(6, "  failed while loading node \"%s\" (%d): the file ended while it was read", d->name, n->opcode);
    else if (n)
        diag_error(6, "  failed while loading node with opcode %d: the file ended while it was read", n->opcode);
    diag_error(6, "  file: \"%s\", position: %lld (of %lld)", bfile_get_name(f), (long long)start,
               (long long)bfile_get_size(f));
}

// Reads a record of a type without load method: its bytes become the body.
bool read_raw(model *m, node *n, bfile *f) {
    n->opcode = bfile_read_uint16(f);
    n->length = bfile_read_uint16(f);
    if (!framing_raw_fits(n->length, bfile_get_remaining(f) + 4)) {
        bfile_rewind(f, 4);
        return false;
    }
    if (n->length > 4) {
        n->body = model_body_new(m, n, n->length - 4u);
        if (!n->body) {
            bfile_rewind(f, 4);
            return false;
        }
        bfile_read_bytes(f, n->body, n->length - 4u);
    }
    return true;
}

}  // namespace

int model_load(model *m, bfile *f) { return model_load_with_hook(m, f, model_load_hook{no_hook, 0}); }

namespace {

// One load: its stream, its working data, and how it ended.
struct load_run {
    model *m;
    bfile *f;
    state *s;
    model_load_hook hook;
    level_lists levels;
    bool trailing_garbage = false;
    bool failed = false;
    bool read_failed = false;     // the file shrank (or could not be read) while it was loaded
    bool header_missing = false;  // the read error struck at a record's header
    bool stopped = false;         // the hook asked to stop
    uint64_t start = 0;           // where the record being read begins
    uint64_t moves_at_start = array_pooled_moves();
    node *loose = nullptr;  // a node taken but not placed when the load fails

    load_run(model *model_, bfile *f_, state *s_, model_load_hook hook_)
        : m(model_), f(f_), s(s_), hook(hook_), levels(model_->pool) {}

    // The load fails at node `n` (null: none was taken).
    bool fail(node *n) {
        loose = n;
        failed = true;
        return false;
    }
    // The file delivered fewer bytes than its size.
    bool fail_read(node *n) {
        loose = n;
        failed = read_failed = true;
        return false;
    }
};

// The stream's side of the record loop (model/record_loop.h). It lives in the loop's frame
// and nothing takes its address, so that the stream, the model and the counter stay in
// registers across the load methods' calls; what the load ends with goes to `r`.
struct stream_reader {
    static constexpr bool screened = false;
    load_run &r;
    bfile *const f;
    model *const m;
    state *const s;
    uint32_t records = 0;  // taken so far, for the progress line

    [[gnu::always_inline]] bool more() {
        if (bfile_at_end(f)) return false;
        // Every 4096 records: the position for the progress line of a program that shows one.
        if ((records++ & 4095) == 0) progress_update(bfile_get_position(f));
        return !r.trailing_garbage;
    }

    [[gnu::always_inline]] node *take() {
        r.start = bfile_get_position(f);
        if (bfile_get_remaining(f) < 4) return no_header(r);
        node *n = model_node_new(m);
        return n ? n : no_node(r);
    }

    [[gnu::always_inline]] bool peek(node *n) {
        n->opcode = bfile_peek_uint16(f);
        // Not even the record header came: there is no record to name.
        return !bfile_get_read_error(f) || header_missing(r, n);
    }

    bool continuation(node *) {
        framing_report_continuation();
        return true;
    }

    record_read bogus(node *n, int level) { return bogus_record(r, n, level); }

    bool unswap(node *n) {
        bfile_unread_uint32(f, framing_unswap(bfile_read_uint32(f)));
        n->opcode = bfile_peek_uint16(f);
        return true;
    }

    // By the type's load method, or raw for a type without one. Records without descriptor
    // have no class flags: they are plain members of the current level.
    [[gnu::always_inline]] bool read(node *n, uint16_t *flags) {
        const nodeinfo *d = nodeinfo_find(n->opcode);
        if (d && d->load) {
            s->current = n;
            if (!d->load(n, s, f)) return r.fail(n);
        } else if (!read_raw(m, n, f)) {
            return r.fail(n);
        }
        // Bytes that never came were read as zeros: the record must not pass for read.
        if (bfile_get_read_error(f)) return r.fail_read(n);
        *flags = d ? d->flags : 0;
        return true;
    }

    // The rare ends, out of the loop.
    [[gnu::noinline]] static node *no_header(load_run &r) {
        diag_error(6, "would reach EOF before reading node header.");
        r.fail(nullptr);
        return nullptr;
    }
    [[gnu::noinline]] static node *no_node(load_run &r) {
        diag_error(6, "could not allocate memory for new node.");
        r.fail(nullptr);
        return nullptr;
    }
    [[gnu::noinline]] static bool header_missing(load_run &r, node *n) {
        r.header_missing = true;
        return r.fail_read(n);
    }
    // At level 0 a bogus opcode ends the records: the node is released. Deeper, the record
    // is read all the same.
    [[gnu::noinline]] static record_read bogus_record(load_run &r, node *n, int level) {
        framing_report_bogus(n->opcode, level, bfile_get_position(r.f), bfile_get_size(r.f));
        if (level != 0) return RECORD_READ;
        r.trailing_garbage = true;
        if (!(n->flags & NODE_POOLED)) node_free(n);
        return RECORD_DROPPED;
    }
};

// Step 4: the end of the load: the tree to the model, or the report of what went wrong.
int finish(load_run &r) {
    bfile *f = r.f;
    // The file stops where a record ends, but inside open levels: most likely it was cut.
    if (!r.failed && !r.stopped && r.levels.level > 0) framing_report_open_levels(r.levels.level);
    // A read error that struck after the last record began (the file shrank behind it).
    if (!r.failed && !r.stopped && bfile_get_read_error(f)) r.failed = r.read_failed = true;
    state_free(r.s);
    r.levels.settle_all();
    node **top = r.levels.lists[0];
    int result = 0;
    if (r.read_failed) {
        // A file that shrank: what it held is unknown.
        report_read_failure(f, r.header_missing ? nullptr : r.loose, r.start);
    } else if (r.failed) {
        report_failure(f);
    } else if (r.stopped) {
        // The hook has what it wanted; the model stays empty.
    } else if (array_count(top) != 1) {
        diag_error(8, "model got multiple %d root nodes", array_count(top));
    } else {
        r.m->root = top[0];
        result = 1;
    }
    // A tree of a pooled model whose nodes and arrays are all the pool's goes with the pool
    // as it is; only a hook that grew an array could have given it something of the heap's.
    bool pool_only = r.m->pool && !r.levels.on_heap && array_pooled_moves() == r.moves_at_start;
    if (!result && !pool_only)
        for (int i = 0; i < array_count(top); i++) free_subtree(top[i]);
    if (r.loose && !(r.loose->flags & NODE_POOLED)) node_free(r.loose);
    array_free(top);
    return result;
}

}  // namespace

int model_load_with_hook(model *m, bfile *f, model_load_hook hook) {
    // A large file is loaded by several threads when nothing in it needs this loop's care.
    const model_engines &engines = model_engines_get();
    if (int result; engines.load && engines.load(m, f, hook, hook.function != no_hook, &result)) return result;
    state *s = state_new();
    s->model = m;
    load_run r(m, f, s, hook);
    // A large database fills hundreds of megabytes of fresh pool memory: helpers clear its
    // pages beside the loop.
    bool prefault = m->pool && threads_count() > 1 && bfile_get_remaining(f) >= PREFAULT_FROM;
    if (prefault)
        pool_prefault_begin(m->pool, threads_count() - 1 < PREFAULT_HELPERS ? threads_count() - 1 : PREFAULT_HELPERS);
    stream_reader in{r, f, m, s};
    record_loop(in, r.levels, [&r](node *n) {
        if (r.hook.function(n, r.hook.user)) return true;
        r.stopped = true;
        return false;
    });
    if (prefault) pool_prefault_end(m->pool);
    return finish(r);
}

int model_begins_with_header(bfile *f) {
    // A positioned read leaves the stream's own position and buffer as they are.
    uint8_t first[2];
    if (!f || !bfile_read_at(f, first, 2, 0)) return 0;
    return first[0] == (OPCODE_HEADER >> 8) && first[1] == (OPCODE_HEADER & 0xff);
}

void model_print_not_openflight(FILE *stream, const char *name) {
    std::fprintf(stream,
                 "Error: \"%s\" does not begin with an OpenFlight header record: it is not an OpenFlight file, or "
                 "its beginning is damaged.\n",
                 name);
}

}  // namespace modeldb
