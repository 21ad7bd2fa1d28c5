// Vertex List and Morph Vertex List records: arrays of 32-bit palette offsets.
#include "records/vertex_list.h"

#include <cstring>

#include "model/node.h"
#include "records/layouts.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// The words of a list from file order to host order (or back), the 1 to 3 bytes behind
// the last whole word (a length whose body is not a whole number of words) copied as they
// are, so that the record is copied whole and the next record is read from its own first
// byte.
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

void list_decode(const record_layout &, const uint8_t *from, uint16_t length, uint8_t *body) {
    swap_words(body, from, length - 4u);
}

// A hand-made list without body is written as its header alone.
uint32_t list_encode(const record_layout &, const uint8_t *body, uint16_t length, uint8_t *to) {
    if (length <= 4 || !body) return 4;
    swap_words(to + 4, body, length - 4u);
    return length;
}

constexpr record_message NO_MEMORY = {9, "memory allocation problem (returned NULL)"};
constexpr record_message PAST_END = {6, "vertex list record (%d) of length %d runs past the end of the file.",
                                     ARGS_OPCODE_LENGTH};

}  // namespace

constexpr record_layout VERTEX_LIST_LAYOUT = {
    .opcode = VERTEX_LIST_OPCODE,
    .name = "Vertex List",
    .exact_body = true,
    .load_guard = {9, "tried vertex list load method on node of type %d."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex list save method on node of type %d."},
    .hooks = {.decode = list_decode, .encode = list_encode},
};

constexpr record_layout MORPH_VERTEX_LIST_LAYOUT = {
    .opcode = MORPH_VERTEX_LIST_OPCODE,
    .name = "Morph Vertex List",
    .exact_body = true,
    .load_guard = {9, "tried morph vertex list load method on node of type %d."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried morph vertex list save method on node of type %d."},
    .hooks = {.decode = list_decode, .encode = list_encode},
};

int vertex_list_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_LIST_LAYOUT>(n, s, f); }
int vertex_list_save(node *n, state *, bfile *f) { return record_save(VERTEX_LIST_LAYOUT, n, f); }
int morph_vertex_list_load(node *n, state *s, bfile *f) { return record_load_of<MORPH_VERTEX_LIST_LAYOUT>(n, s, f); }
int morph_vertex_list_save(node *n, state *, bfile *f) { return record_save(MORPH_VERTEX_LIST_LAYOUT, n, f); }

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

}  // namespace modeldb
