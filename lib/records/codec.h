// The record codec: how the records of every type with methods go from a file, or from
// memory, into a node, and back.
//
// A record type is a `record_layout`: its opcode and name, its minimum length, its body,
// its field table (records/field_table.h), its messages, and hooks for the few rules that
// a table cannot say (the matrix is stored transposed, the colour palette's names follow
// their own lengths, a vertex list is a run of words, a vertex kind fills a `vertex`).
// One engine runs every layout:
//   - the framing checks, in this order, each with the layout's message: the opcode (when
//     the layout has a load guard), the minimum length, a record that would reach past the
//     end of the file;
//   - the body: one allocation (model_body_new: the model's pool or the heap) of
//     record_body_size bytes, or exactly length - 4 bytes for a layout with `exact_body`;
//     what the record does not fill is zeroed (a body that the caller put in place is left
//     alone there);
//   - the decoding, always from the record's bytes in memory: straight from the stream's
//     loaded block when the record lies whole in it (the common case, compiled with each
//     layout by record_load_of in records/codec_engine.h), else from a copy. A record that
//     covers every field of its table takes the code generated from the table; a shorter
//     one the walk over the table, field by field;
//   - the encoding, into memory, then one write;
//   - the fill of a vertex from a vertex kind's body.
//
// Decoding one record from a memory view into a node (a loader that has the file's bytes
// in memory, or a part of them):
//     const record_layout *l = record_layout_find(opcode);   // null: not run by the codec
//     node *n = model_node_new(m);
//     uint32_t taken = record_decode(*l, n, m, bytes, available);
// `bytes` points at the record's first byte (its opcode); `available` counts the bytes
// from there to the end of the file (at least 4). The result is the number of bytes the
// record takes (its length, or 4 for a record shorter than its header), after which the
// next record starts; 0 when the record fails a check or no body could be had, with the
// type's message posted, as its load method would. The node then holds opcode, length
// and body (from the model's pool, flagged NODE_POOLED, or the heap), exactly as the load
// method reading the same bytes from a `bfile` leaves it. Records of types without
// layout are kept raw by the loader; the vertex palette, which pulls the vertex records
// behind it into its own block, has vertex_palette_decode (records/vertex.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "field_table.h"

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

// Which numbers fill a message's text.
enum record_args : uint8_t {
    ARGS_SLOT,           // the slot's own number: the opcode for guards, else the length
    ARGS_OPCODE_LENGTH,  // the opcode, then the length
    ARGS_NAME_LENGTH,    // the layout's name, then the length
};

// A diagnostic of a record type: its level and text (texts without a conversion ignore
// the numbers).
struct record_message {
    int level = 0;
    const char *text = nullptr;
    record_args args = ARGS_SLOT;
};

struct record_layout;

// What a layout's type does beyond its field table; null hooks are the table's rules.
struct record_hooks {
    // Decodes `length` - 4 bytes at `from` (the record from file offset 4 on) into a body
    // of record_body_size bytes (zeroed beforehand when the codec allocated it).
    void (*decode)(const record_layout &l, const uint8_t *from, uint16_t length, uint8_t *body) = nullptr;
    // Encodes the record behind its header into `to` (room for the record's length, its
    // 4 header bytes already written) from the body, or from nothing (null: a hand-made
    // node); returns the bytes of the whole record to write.
    uint32_t (*encode)(const record_layout &l, const uint8_t *body, uint16_t length, uint8_t *to) = nullptr;
    // Fills `out` from a body (null: none) of a record of `length` bytes.
    void (*fill)(const record_layout &l, uint16_t length, const uint8_t *body, void *out) = nullptr;
};

// Members default to zero, so that a layout names only what its record type has.
struct record_layout {
    uint16_t opcode = 0;
    const char *name = nullptr;  // the registered name
    uint16_t min_length = 0;     // shorter records are refused (0: any length)
    // The save refuses records below min_length too, with the too_short message (a vertex
    // kind's fixed fields would lie outside the body of such a record).
    bool save_checks_length = false;
    // The body is exactly the record's bytes behind the header, decoded where they lie:
    // no padding, nothing behind (the vertex palette keeps such bodies at their palette
    // offsets). Else it is record_body_size bytes.
    bool exact_body = false;
    uint32_t body_size = 0;         // the body struct: room for every decoded field
    uint32_t extra = 0;             // private bytes of the type behind the body
    const field *fields = nullptr;  // null for records decoded by hooks
    size_t field_count = 0;
    // Non-zero: the table describes one entry, repeated every entry_size bytes as far as
    // the length reaches (the next entry is decoded only once its predecessor is complete);
    // the body is then rounded up to whole entries.
    uint32_t entry_size = 0;
    record_message load_guard = {};  // text null: the load does not compare the opcode
    record_message too_short = {};
    record_message past_end = {6, "%s node reaches beyond the end of the file (%d bytes)", ARGS_NAME_LENGTH};
    record_message no_memory = {};
    record_message save_guard = {};
    record_message fill_guard = {};  // text null: the fill does not compare the opcode
    record_hooks hooks = {};
    // Set by record_layout_of; left empty (and with repeated entries), every record takes
    // the walk over the table.
    field_plan plan = {};
};

// A layout of the fields of TABLE, with the table's whole-record plan.
template <const auto &TABLE>
constexpr record_layout record_layout_of(record_layout l) {
    l.fields = std::data(TABLE);
    l.field_count = std::size(TABLE);
    if (!l.entry_size) l.plan = field_plan_of<TABLE>();
    return l;
}

// Bytes of the body of a record of `length` bytes: the body struct (or the entries it
// touches), or the decoded part with the raw remainder behind it when that is longer;
// rounded up to a multiple of 4, then the layout's private bytes. length - 4 for a layout
// with exact_body.
uint32_t record_body_size(const record_layout &l, uint16_t length);

// The load and save methods of a layout's type (a type's own load method is
// record_load_of<its layout>, the same load compiled for it).
int record_load(const record_layout &l, node *n, state *s, bfile *f);
int record_save(const record_layout &l, node *n, bfile *f);

// The load from memory (see above): the checks, the body from model `m` (or the heap when
// null), the decoding; the bytes the record takes, or 0.
uint32_t record_decode(const record_layout &l, node *n, model *m, const uint8_t *bytes, uint64_t available);
// Decodes a record of `length` bytes whose bytes from file offset 4 on already lie at its
// body's place (a layout with fields, without repeated entries, and with an exact body);
// 0, with the too_short message, for a record shorter than the layout's minimum.
int record_decode_in_place(const record_layout &l, uint8_t *body, uint16_t length);
// Encodes node `n` whole into `to` (room for its length, and at least 4 bytes); the bytes
// to write.
uint32_t record_encode(const record_layout &l, const node *n, uint8_t *to);
// Fills `out` from the body of a record of the layout's type (the fill guard compares
// `opcode`); 1, or 0 when the guard refused it.
int record_fill(const record_layout &l, uint16_t opcode, uint16_t length, const void *body, void *out);

// Says whether the node is of the method's type; posts the method's message when not.
bool record_check_type(const node *n, uint16_t opcode, record_message guard);

// The layout of an opcode whose load and save methods the codec runs, or null.
const record_layout *record_layout_find(uint16_t opcode);

}  // namespace modeldb
