#include "model/loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/salvage.h"
#include "model/state.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/memory.h"
#include "support/pool.h"
#include "support/progress.h"
#include "support/threads.h"

namespace modeldb {

namespace {

enum : uint16_t {
    OPCODE_POP_LEVEL = 11,
    OPCODE_CONTINUATION = 23,
    OPCODE_POP_LEVEL_SWAPPED = 0x0B00,
};

// Opcodes that mark the end of the real records: zero fill, and two patterns that
// some writers leave behind after the last record.
constexpr uint64_t PREFAULT_FROM = 32u << 20;
constexpr int PREFAULT_HELPERS = 3;

bool is_suspect(uint16_t opcode) { return opcode == 0 || opcode == 0xA000 || opcode == 0x3230; }

// The level lists of one load: list 0 collects the records of the outermost level,
// list k + 1 the children of the record that owns it (the last record of list k when it
// was opened). A list is a working array that is reused for every owner at its depth:
// while it is the owner's, the owner's children reference points at it (and is updated
// when it grows), and when the next owner takes that depth, or the load ends, the owner
// receives an array of exactly its children. A record that is no longer the last of its
// level can get no more children, so its array is final then.
// A loaded tree thus holds no spare capacity, however many records pass through a list,
// and a parent's children reference never points at a list that has since moved.
struct level_lists {
    node ***lists;
    node **owners;

    level_lists() {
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
                node **exact = array_create<node *>(n);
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

    // A record that already has children takes more. Its list is still the working list
    // of `level` (see close); should it have been settled, its array becomes the working
    // list again.
    void reopen(int level, node *owner) {
        if (owners[level] == owner) return;
        open(level, owner);
        node **own = owner->children;
        int n = array_count(own);
        for (int i = 0; i < n; i++) lists[level] = array_append_ptr(lists[level], own[i]);
        array_free(own);
        owner->children = lists[level];
    }

    void append(int level, node *n) {
        lists[level] = array_append_ptr(lists[level], n);
        node *owner = owners[level];
        n->parent = owner;
        if (owner) owner->children = lists[level];
    }

    // A pop record closed `level + 1`: its list belongs to the last record of `level`.
    // The list stays the owner's working list: while the owner is the last record of its
    // level a further push or ancillary record may add to it (the subfaces after a face's
    // vertex list, or push after push below one group), and settling it now would copy it
    // back each time. It is settled when the next owner takes this depth.
    void close(int level) {
        node *p = last(level);
        int inner = level + 1;
        node **list = lists[inner];
        if (p && owners[inner] != p && !p->children) {
            node *old = owners[inner];
            if (old && old->children == list) old->children = nullptr;
            owners[inner] = p;
            p->children = list;
            for (int i = 0; i < array_count(list); i++) list[i]->parent = p;
        }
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

// The length field of the record at the stream's position, with 4 bytes there.
uint16_t peek_length(bfile *f) {
    bfile_read_uint16(f);
    uint16_t length = bfile_read_uint16(f);
    bfile_rewind(f, 4);
    return length;
}

// Where and why a kept load stopped. A record that could not be read left the stream at
// its first byte; a second root was read whole and is described by its node.
void describe_stop(model_salvage *keep, bfile *f, int stop, uint64_t start, const node *loose) {
    keep->stop = stop;
    keep->kept = stop == SALVAGE_END ? bfile_get_position(f) : start;
    keep->opcode = keep->length = 0;
    if (stop == SALVAGE_SECOND_ROOT) {
        keep->opcode = loose->opcode;
        keep->length = loose->length;
    } else if (stop != SALVAGE_END && stop != SALVAGE_SHORT_HEADER) {
        keep->opcode = bfile_read_uint16(f);
        keep->length = bfile_read_uint16(f);
        bfile_rewind(f, 4);
        // A record that its type's load refused, or that could not be read raw, and that
        // claims more than the rest of the file is cut.
        if ((stop == SALVAGE_REFUSED || stop == SALVAGE_NO_MEMORY) && keep->length > bfile_get_remaining(f))
            keep->stop = SALVAGE_CUT;
    }
}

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
    diag_debug(6, "dumping node data");
    bfile_dump(f, stderr, length);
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
    if (n->length > bfile_get_remaining(f) + 4) {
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

int model_load_with_hook(model *m, bfile *f, model_load_hook hook) { return model_load_keeping(m, f, hook, nullptr); }

int model_load_keeping(model *m, bfile *f, model_load_hook hook, model_salvage *keep) {
    state *s = state_new();
    if (!s) {
        diag_error(9, "memory allocation error (returned NULL)");
        return 0;
    }
    s->model = m;
    level_lists levels;
    int level = 0;
    bool trailing_garbage = false;
    bool failed = false;
    bool read_failed = false;     // the file shrank (or could not be read) while it was loaded
    bool header_missing = false;  // the read error struck at a record's header
    bool stopped = false;         // the hook asked to stop
    uint64_t start = 0;           // where the record being read begins
    node *loose = nullptr;        // a node taken but not placed when the load fails
    uint32_t records = 0;
    // Kept loads only: why the load stopped, and the push records of the open levels.
    int stop = SALVAGE_END;
    uint16_t *open = keep ? array_create<uint16_t>(8) : nullptr;
    // A large database fills hundreds of megabytes of fresh pool memory: helpers clear its
    // pages beside the loop.
    bool prefault = m->pool && threads_count() > 1 && bfile_get_remaining(f) >= PREFAULT_FROM;
    if (prefault)
        pool_prefault_begin(m->pool, threads_count() - 1 < PREFAULT_HELPERS ? threads_count() - 1 : PREFAULT_HELPERS);

    while (!bfile_at_end(f)) {
        // Every 4096 records: the position for the progress line of a program that shows one.
        if ((records++ & 4095) == 0) progress_update(bfile_get_position(f));
        if (trailing_garbage) break;
        start = bfile_get_position(f);
        if (bfile_get_remaining(f) < 4) {
            if (!keep) diag_error(6, "would reach EOF before reading node header.");
            stop = SALVAGE_SHORT_HEADER;
            failed = true;
            break;
        }
        node *n = model_node_new(m);
        if (!n) {
            diag_error(6, "could not allocate memory for new node.");
            stop = SALVAGE_NO_MEMORY;
            failed = true;
            break;
        }
        n->opcode = bfile_peek_uint16(f);
        if (bfile_get_read_error(f)) {
            // Not even the record header came: there is no record to name.
            loose = n;
            failed = read_failed = header_missing = true;
            break;
        }
        if (n->opcode == OPCODE_CONTINUATION) diag_error(1, "detected continuation (>= 15.7) - unsupported");
        if (is_suspect(n->opcode) || (n->opcode == OPCODE_POP_LEVEL && level == 0)) {
            diag_error(1, "bogus node opcode 0x%04x at level %d, location %lld/%lld", n->opcode, level,
                       (long long)bfile_get_position(f), (long long)bfile_get_size(f));
            if (level == 0) {
                trailing_garbage = true;
                if (!(n->flags & NODE_POOLED)) node_free(n);
                continue;
            }
            diag_error(1, "since level != 0, can't assume trailing garbage");
        }
        if (n->opcode == OPCODE_POP_LEVEL_SWAPPED) {
            // A Pop Level header written little-endian: swap each 16-bit half back.
            uint32_t v = bfile_read_uint32(f);
            v = (v & 0xFF00FF00u) >> 8 | (v & 0x00FF00FFu) << 8;
            bfile_unread_uint32(f, v);
            n->opcode = bfile_peek_uint16(f);
        }
        const nodeinfo *d = nodeinfo_find(n->opcode);
        // A length below 4 frames no record: taking it as a bare header would be a guess.
        if (keep) {
            uint16_t length = peek_length(f);
            if (bfile_get_read_error(f)) {
                loose = n;
                failed = read_failed = true;
                break;
            }
            if (length < 4) {
                loose = n;
                stop = SALVAGE_SHORT_LENGTH;
                failed = true;
                break;
            }
        }
        if (d && d->load) {
            s->current = n;
            if (!d->load(n, s, f)) {
                loose = n;
                stop = SALVAGE_REFUSED;
                failed = true;
                break;
            }
            diag_debug(1, "node loaded: \"%s\"", d->name);
        } else {
            if (!read_raw(m, n, f)) {
                loose = n;
                stop = SALVAGE_NO_MEMORY;  // unless the record is cut (describe_stop)
                failed = true;
                break;
            }
            diag_debug(1, "node loaded: opcode %d, length %d", n->opcode, n->length);
        }
        // Bytes that never came were read as zeros: the record must not pass for read.
        if (bfile_get_read_error(f)) {
            loose = n;
            failed = read_failed = true;
            break;
        }

        // Records without descriptor are plain members of the current level. A push or
        // ancillary record with no record before it, and a pop record with no level to
        // close, have nothing to attach to: they too become plain members.
        uint16_t flags = d ? d->flags : 0;
        node *p = levels.last(level);
        if (!p) flags &= ~(NODEINFO_PUSH | NODEINFO_ANCILLARY);
        if (level == 0) flags &= ~NODEINFO_POP;
        if (keep) {
            if (level == 0 && !(flags & (NODEINFO_ANCILLARY | NODEINFO_PUSH)) && p) {
                loose = n;
                stop = SALVAGE_SECOND_ROOT;
                failed = true;
                break;
            }
            if (flags & NODEINFO_PUSH) open = array_append(open, n->opcode);
            if (flags & NODEINFO_POP) array_set_count(open, array_count(open) - 1);
        }
        if (flags & (NODEINFO_ANCILLARY | NODEINFO_PUSH)) {
            if (!p->children)
                levels.open(level + 1, p);
            else
                levels.reopen(level + 1, p);
        }
        if (flags & NODEINFO_PUSH) level++;
        if (flags & NODEINFO_ANCILLARY)
            levels.append(level + 1, n);
        else
            levels.append(level, n);
        if (!hook.function(n, hook.user)) {
            stopped = true;
            break;
        }
        if (flags & NODEINFO_POP) {
            level--;
            levels.close(level);
        }
    }

    if (prefault) pool_prefault_end(m->pool);
    // The file stops where a record ends, but inside open levels: most likely it was cut.
    // (A kept load hands the open levels to its caller instead.)
    if (!keep && !failed && !stopped && level > 0)
        diag_error(1, "file ends with %d levels still open (cut short?)", level);
    // A read error that struck after the last record began (the file shrank behind it).
    if (!failed && !stopped && bfile_get_read_error(f)) failed = read_failed = true;
    state_free(s);
    levels.settle_all();
    node **top = levels.lists[0];
    int result = 0;
    if (keep) keep->open = open;
    if (read_failed) {
        // A file that shrank is no cut file to salvage either: what it held is unknown.
        report_read_failure(f, header_missing ? nullptr : loose, start);
        if (keep) {
            keep->stop = SALVAGE_READ_ERROR;
            keep->kept = start;
        }
    } else if (keep) {
        // A kept load stops before a second record at the outermost level: this one is the root.
        describe_stop(keep, f, failed ? stop : trailing_garbage ? SALVAGE_TRAILING : SALVAGE_END, start, loose);
        if (array_count(top) == 1) {
            m->root = top[0];
            result = 1;
        }
    } else if (failed) {
        report_failure(f);
    } else if (stopped) {
        // The hook has what it wanted; the model stays empty.
    } else if (array_count(top) != 1) {
        diag_error(8, "model got multiple %d root nodes", array_count(top));
    } else {
        m->root = top[0];
        result = 1;
    }
    if (!result)
        for (int i = 0; i < array_count(top); i++) free_subtree(top[i]);
    if (loose && !(loose->flags & NODE_POOLED)) node_free(loose);
    array_free(top);
    return result;
}

}  // namespace modeldb
