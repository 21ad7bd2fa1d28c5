// Record layouts as tables: one loader and one saver for the records that follow the
// common pattern.
//
// Most OpenFlight records that the library decodes are a run of fixed fields. The body is
// a plain struct holding them in file order, with their file widths, in host byte order;
// a field is decoded only when the record's length covers all of it. Behind the last
// decoded field the body holds every further byte of the record raw, in file order, so
// that a record of a later format revision, or one cut in the middle of a field, is
// written back byte for byte. Fields that the length does not reach read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/nodeinfo.h"

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

enum field_type : uint8_t {
    FIELD_BYTES,  // characters or reserved bytes, copied as they are
    FIELD_U8,
    FIELD_I16,
    FIELD_U16,
    FIELD_I32,
    FIELD_U32,
    FIELD_F32,
    FIELD_F64,
};

constexpr uint16_t field_width(field_type t) {
    switch (t) {
        case FIELD_U8: return 1;
        case FIELD_I16:
        case FIELD_U16: return 2;
        case FIELD_I32:
        case FIELD_U32:
        case FIELD_F32: return 4;
        case FIELD_F64: return 8;
        case FIELD_BYTES: break;
    }
    return 0;
}

// One field: its offset in the record on file, its offset in the body, its type and its
// size in bytes. A numeric field larger than its type (a row of reserved words) is decoded
// element by element, each only when the length covers it; a byte field is decoded whole
// or not at all. Body and file offsets differ by 4 (the record header) plus whatever
// padding the struct puts before an aligned member.
struct field {
    uint16_t file;
    uint16_t body;
    field_type type;
    uint16_t size;
};

// The table entry of a body member at a file offset; offset and size in the body follow
// from the struct.
#define MODELDB_FIELD(body_type, member, type, file_offset)                                        \
    ::modeldb::field {                                                                             \
        (uint16_t)(file_offset), (uint16_t)offsetof(body_type, member), type,                      \
            (uint16_t)sizeof(body_type::member)                                                    \
    }

// The file offset behind the last field when the table is one unbroken run on file from
// file offset `start` and its body offsets keep the file order without overlapping, or 0
// when not (a gap, an overlap, a numeric field whose size is no multiple of its width).
template <size_t N>
constexpr uint32_t fields_end(const field (&table)[N], uint32_t start = 4) {
    uint32_t at = start, body = 0;
    for (const field &f : table) {
        if (f.file != at || f.body < body || f.size == 0) return 0;
        if (f.type != FIELD_BYTES && f.size % field_width(f.type) != 0) return 0;
        at += f.size;
        body = f.body + f.size;
    }
    return at;
}

// Whether every field sits at body offset file offset - 4 (a body without padding).
template <size_t N>
constexpr bool fields_unpadded(const field (&table)[N]) {
    for (const field &f : table)
        if (f.body + 4 != f.file) return false;
    return true;
}

// How far a record's decoded part reaches: the file offset and the body offset behind the
// last decoded field (where the raw remainder starts in each).
struct field_reach {
    uint32_t file;
    uint32_t body;
};

// Where decoding a record of `length` bytes with `table` stops, the table moved `base`
// bytes further into both the record and the body (for repeated entries): behind the last
// field (or element) that the length fully covers; at the first field when none is.
field_reach fields_reach(const field *table, size_t count, uint32_t length, uint32_t base = 0);
// Decodes those fields from the stream into the body, in order.
field_reach fields_read(bfile *f, uint8_t *body, const field *table, size_t count, uint32_t length,
                        uint32_t base = 0);
// Writes what fields_read decodes for this length, from the body (zeros without one).
field_reach fields_write(bfile *f, const uint8_t *body, const field *table, size_t count, uint32_t length,
                         uint32_t base = 0);

// A diagnostic of a record type: the level and the text, filled with one number (the
// opcode or the length; texts without a conversion ignore it).
struct record_message {
    int level;
    const char *text;
};

// Members default to zero, so that a layout names only what its record type has.
struct record_layout {
    uint16_t opcode = 0;
    const char *name = nullptr;  // the registered name
    uint16_t min_length = 0;     // shorter records are refused (0: any length)
    uint32_t body_size = 0;      // the body struct: room for every decoded field
    const field *fields = nullptr;  // null for records with hand-written decoding
    size_t field_count = 0;
    // Non-zero: the table describes one entry, repeated every entry_size bytes as far as
    // the length reaches (the next entry is decoded only once its predecessor is complete);
    // the body is then rounded up to whole entries.
    uint32_t entry_size = 0;
    record_message load_guard = {};  // text null: the load does not compare the opcode
    record_message too_short = {};
    record_message no_memory = {};
    record_message save_guard = {};
};

// Bytes of the body of a record of `length` bytes: the body struct (or the entries it
// touches), or the decoded part with the raw remainder behind it when that is longer;
// rounded up to a multiple of 4, then `extra` private bytes of the record type.
uint32_t record_body_size(const record_layout &l, uint16_t length, uint32_t extra = 0);

// The first steps of every load: reads the opcode (refused unless it is the layout's),
// the length (refused below the minimum, or when the record would reach past the end of
// the file) and gives the node a zero-filled body of record_body_size() bytes when the
// length exceeds 4 and it has none (a body that the caller put in place must be as
// large). On failure the message is posted, the stream is back at the record's first byte
// and the result is 0, with no body allocated.
int record_begin(const record_layout &l, node *n, state *s, bfile *f, uint32_t extra = 0);
// Memory for a body of node `n`: from the pool of model `m` when it has one (the node is
// then flagged NODE_POOLED), else the heap (also when `m` is null); zero-filled. Null when
// none can be had.
void *record_alloc(node *n, model *m, uint32_t size);

// Where the load of a record of `length` bytes stops decoding (repeated entries included).
field_reach record_reach(const record_layout &l, uint32_t length);

// The table-driven load and save of a record.
int record_load(const record_layout &l, node *n, state *s, bfile *f);
int record_save(const record_layout &l, node *n, bfile *f);

// The raw remainder: the record's bytes from file offset `at.file` to its end, at body
// offset `at.body`. Without a body (a hand-made node) the save writes zeros, which keeps
// the record framing of the output intact.
void record_read_rest(node *n, bfile *f, field_reach at);
void record_write_rest(const node *n, bfile *f, field_reach at);

// Registers the record type of a layout under its opcode and name.
void record_register(const record_layout &l, uint16_t flags, nodeinfo_load load, nodeinfo_save save,
                     nodeinfo_state entry = nullptr, nodeinfo_state exit = nullptr, nodeinfo_clone clone = nullptr);

// Says whether the node is of the method's type; posts the method's message when not.
bool record_check_type(const node *n, uint16_t opcode, record_message guard);

}  // namespace modeldb
