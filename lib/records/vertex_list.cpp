// Vertex List and Morph Vertex List records: arrays of 32-bit palette offsets.
#include "records/vertex_list.h"

#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "support/diag.h"
#include "support/pool.h"

namespace modeldb {

namespace {

struct list_kind {
    uint16_t opcode;
    const char *load_guard;
    const char *save_guard;
};

const list_kind vertex_list_kind = {VERTEX_LIST_OPCODE, "tried vertex list load method on node of type %d.",
                                    "tried vertex list save method on node of type %d."};
const list_kind morph_list_kind = {MORPH_VERTEX_LIST_OPCODE, "tried morph vertex list load method on node of type %d.",
                                   "tried morph vertex list save method on node of type %d."};

// A length whose body is not a whole number of words leaves 1 to 3 bytes behind the
// last word. They are kept raw behind the words and written back, so that the record is
// copied whole and the next record is read from its own first byte.
// Memory for the body of a list node: from the model's pool when it has one.
void *list_alloc(node *n, state *s, uint32_t bytes) {
    model *m = s ? s->model : nullptr;
    if (m && m->pool) {
        void *body = pool_alloc(m->pool, (int)bytes);
        if (body) n->flags |= NODE_POOLED;
        return body;
    }
    return std::malloc(bytes);
}

// The words of a list from file order to host order (or back), the bytes behind the last
// whole word copied as they are.
void swap_words(uint8_t *to, const uint8_t *from, uint32_t bytes) {
    uint32_t count = bytes / 4;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t w;
        std::memcpy(&w, from + 4 * i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(to + 4 * i, &w, 4);
    }
    if (bytes % 4) std::memcpy(to + 4 * count, from + 4 * count, bytes % 4);
}

int list_load(const list_kind &k, node *n, state *s, bfile *f) {
    // The common case: a record with a body that lies whole in the loaded block (and so
    // inside the file), decoded from the block. Anything else takes the steps below, which
    // post the messages.
    if (const uint8_t *h = bfile_view(f, 4)) {
        uint16_t opcode = (uint16_t)(h[0] << 8 | h[1]), length = (uint16_t)(h[2] << 8 | h[3]);
        const uint8_t *v;
        if (opcode == k.opcode && length > 4 && (v = bfile_view(f, length))) {
            n->opcode = opcode;
            n->length = length;
            uint32_t bytes = length - 4u;
            if (!n->body) {
                n->body = list_alloc(n, s, bytes);
                if (!n->body) {
                    diag_error(9, "memory allocation problem (returned NULL)");
                    return 0;
                }
            }
            swap_words((uint8_t *)n->body, v + 4, bytes);
            bfile_skip(f, length);
            return 1;
        }
    }
    n->opcode = bfile_read_uint16(f);
    if (n->opcode != k.opcode) {
        diag_error(9, k.load_guard, n->opcode);
        bfile_rewind(f, 2);
        return 0;
    }
    n->length = bfile_read_uint16(f);
    if (n->length <= 4) return 1;
    uint32_t bytes = n->length - 4u;
    // Reads past the end would invent zero offsets for a cut record.
    if (bytes > bfile_get_remaining(f)) {
        diag_error(6, "vertex list record (%d) of length %d runs past the end of the file.", n->opcode, n->length);
        bfile_rewind(f, 4);
        return 0;
    }
    if (!n->body) {
        n->body = list_alloc(n, s, bytes);
        if (!n->body) {
            diag_error(9, "memory allocation problem (returned NULL)");
            bfile_rewind(f, 4);
            return 0;
        }
    }
    uint32_t *words = (uint32_t *)n->body;
    uint32_t count = bytes / 4;
    for (uint32_t i = 0; i < count; i++) words[i] = bfile_read_uint32(f);
    if (bytes % 4) bfile_read_bytes(f, words + count, bytes % 4);
    return 1;
}

int list_save(const list_kind &k, node *n, bfile *f) {
    if (n->opcode != k.opcode) {
        diag_error(9, k.save_guard, n->opcode);
        return 0;
    }
    // The record goes out in pieces of a stack buffer: most lists (a face's few vertices)
    // in one.
    uint8_t out[1024];
    out[0] = (uint8_t)(n->opcode >> 8);
    out[1] = (uint8_t)n->opcode;
    out[2] = (uint8_t)(n->length >> 8);
    out[3] = (uint8_t)n->length;
    uint32_t at = 4;
    if (n->length > 4 && n->body) {
        const uint8_t *words = (const uint8_t *)n->body;
        uint32_t bytes = n->length - 4u;
        for (uint32_t done = 0; done < bytes;) {
            uint32_t piece = bytes - done < sizeof out - at ? bytes - done : (uint32_t)(sizeof out - at);
            swap_words(out + at, words + done, piece);
            bfile_write_bytes(f, out, at + piece);
            done += piece;
            at = 0;
        }
        return 1;
    }
    bfile_write_bytes(f, out, at);
    return 1;
}

}  // namespace

int vertex_list_load(node *n, state *s, bfile *f) { return list_load(vertex_list_kind, n, s, f); }
int vertex_list_save(node *n, state *, bfile *f) { return list_save(vertex_list_kind, n, f); }
int morph_vertex_list_load(node *n, state *s, bfile *f) { return list_load(morph_list_kind, n, s, f); }
int morph_vertex_list_save(node *n, state *, bfile *f) { return list_save(morph_list_kind, n, f); }

int vertex_list_get_count(const node *n) {
    if (n->opcode != VERTEX_LIST_OPCODE) {
        diag_error(9, "tried vertex_list_get_count() on node of type %d.", n->opcode);
        return 0;
    }
    return ((int)n->length - 4) / 4;
}

uint32_t *vertex_list_get_list_ptr(const node *n) {
    if (n->opcode != VERTEX_LIST_OPCODE) {
        diag_error(9, "tried vertex_list_get_list_ptr() on node of type %d.", n->opcode);
        return nullptr;
    }
    return (uint32_t *)n->body;
}

int morph_vertex_list_get_count(const node *n) { return ((int)n->length - 4) / 8; }
uint32_t *morph_vertex_list_get_list_ptr(const node *n) { return (uint32_t *)n->body; }

namespace {
void register_list(uint16_t opcode, const char *name, nodeinfo_load load, nodeinfo_save save) {
    nodeinfo t{.opcode = opcode, .flags = NODEINFO_PRIMARY, .name = name, .load = load, .save = save};
    nodeinfo_register(&t);
}
}  // namespace

void vertex_list_register() { register_list(VERTEX_LIST_OPCODE, "Vertex List", vertex_list_load, vertex_list_save); }
void morph_vertex_list_register() {
    register_list(MORPH_VERTEX_LIST_OPCODE, "Morph Vertex List", morph_vertex_list_load, morph_vertex_list_save);
}

}  // namespace modeldb
