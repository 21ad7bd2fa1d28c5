// Field tables: the fixed fields of a record type, and the code generated from them.
//
// Most OpenFlight records that the library decodes are a run of fixed fields. The body is
// a plain struct holding them with their file widths, in host byte order; a field is
// decoded only when the record's length covers all of it. Behind the decoded fields the
// body holds every further byte of the record raw, in file order, so that a record of a
// later format revision, or one cut in the middle of a field, is written back byte for
// byte. Fields that the length does not reach read as zero. The record codec
// (records/codec.h) runs these tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace modeldb {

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
#define MODELDB_FIELD(body_type, member, type, file_offset)                                                       \
    ::modeldb::field {                                                                                            \
        (uint16_t)(file_offset), (uint16_t)offsetof(body_type, member), type, (uint16_t)sizeof(body_type::member) \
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

// The whole-record form of a table, worked out at compile time. A record whose length
// covers every field is decoded from its bytes in memory by code generated from the table:
// each run of byte fields one copy, each numeric element one load, byte swap and store, at
// offsets fixed at compile time; encoding is the same the other way round. Only records
// shorter than `file_end` take the walk over the table field by field.
using field_decode = void (*)(const uint8_t *from, uint8_t *body);
using field_encode = void (*)(const uint8_t *body, uint8_t *to);

// A stretch of the body that no field fills (padding before an aligned member).
struct field_gap {
    uint16_t body;
    uint16_t size;
};
enum : uint32_t { FIELD_PLAN_GAPS = 4, FIELD_PLAN_MAX_END = 512 };

struct field_plan {
    uint16_t file_end = 0;  // behind the last field; 0: the table has no whole-record form
    uint16_t body_end = 0;  // behind the last field in the body: where the raw remainder goes
    uint8_t gaps = 0;
    field_gap gap[FIELD_PLAN_GAPS] = {};
    // `from` holds the record's bytes from file offset 4 on (file_end - 4 of them); `to`
    // receives file_end bytes from file offset 0, of which the caller writes the first 4
    // (the record header).
    field_decode decode = nullptr;
    field_encode encode = nullptr;
    // Decodes the record's bytes from file offset 4 on where they lie: at the body's place
    // (the vertex palette reads its records into its block before decoding them).
    void (*decode_in_place)(uint8_t *body) = nullptr;
};

namespace field_detail {

// The generated code turns file order into host order by reversing bytes.
static_assert(std::endian::native == std::endian::little, "host byte order is little-endian");

// One step of the generated code: `size` bytes copied as they are (width 0), or one
// numeric element of `width` bytes swapped between file and host order.
struct op {
    uint16_t file;
    uint16_t body;
    uint16_t size;
    uint16_t width;
};

// The steps of a table in file order (byte fields that follow each other in both the
// record and the body are one copy); the count when `out` is null.
constexpr size_t ops_of(const field *table, size_t count, op *out) {
    size_t n = 0;
    op last{};
    for (size_t i = 0; i < count; i++) {
        const field &f = table[i];
        uint16_t width = f.type == FIELD_BYTES || f.type == FIELD_U8 ? 0 : field_width(f.type);
        if (width == 0) {
            if (n && last.width == 0 && last.file + last.size == f.file && last.body + last.size == f.body) {
                last.size = (uint16_t)(last.size + f.size);
            } else {
                if (n && out) out[n - 1] = last;
                last = {f.file, f.body, f.size, 0};
                n++;
            }
            continue;
        }
        for (uint16_t e = 0; e < f.size; e += width) {
            if (n && out) out[n - 1] = last;
            last = {(uint16_t)(f.file + e), (uint16_t)(f.body + e), width, width};
            n++;
        }
    }
    if (n && out) out[n - 1] = last;
    return n;
}

template <const auto &TABLE>
constexpr size_t OP_COUNT = ops_of(std::data(TABLE), std::size(TABLE), nullptr);

template <const auto &TABLE>
struct op_list {
    op at[OP_COUNT<TABLE> ? OP_COUNT<TABLE> : 1];
};

template <const auto &TABLE>
constexpr op_list<TABLE> make_ops() {
    op_list<TABLE> l{};
    ops_of(std::data(TABLE), std::size(TABLE), l.at);
    return l;
}

template <const auto &TABLE>
constexpr op_list<TABLE> OPS = make_ops<TABLE>();

template <unsigned WIDTH>
inline void swap_copy(uint8_t *to, const uint8_t *from) {
    if constexpr (WIDTH == 2) {
        uint16_t v;
        std::memcpy(&v, from, 2);
        v = __builtin_bswap16(v);
        std::memcpy(to, &v, 2);
    } else if constexpr (WIDTH == 4) {
        uint32_t v;
        std::memcpy(&v, from, 4);
        v = __builtin_bswap32(v);
        std::memcpy(to, &v, 4);
    } else {
        static_assert(WIDTH == 8);
        uint64_t v;
        std::memcpy(&v, from, 8);
        v = __builtin_bswap64(v);
        std::memcpy(to, &v, 8);
    }
}

template <const auto &TABLE, size_t I>
inline void decode_op(const uint8_t *from, uint8_t *body) {
    constexpr op o = OPS<TABLE>.at[I];
    if constexpr (o.width == 0)
        std::memcpy(body + o.body, from + (o.file - 4), o.size);
    else
        swap_copy<o.width>(body + o.body, from + (o.file - 4));
}

template <const auto &TABLE, size_t I>
inline void encode_op(const uint8_t *body, uint8_t *to) {
    constexpr op o = OPS<TABLE>.at[I];
    if constexpr (o.width == 0)
        std::memcpy(to + o.file, body + o.body, o.size);
    else
        swap_copy<o.width>(to + o.file, body + o.body);
}

template <const auto &TABLE, size_t... I>
void decode_all(const uint8_t *from, uint8_t *body, std::index_sequence<I...>) {
    (decode_op<TABLE, I>(from, body), ...);
}

template <const auto &TABLE, size_t... I>
void encode_all(const uint8_t *body, uint8_t *to, std::index_sequence<I...>) {
    (encode_op<TABLE, I>(body, to), ...);
}

template <const auto &TABLE>
void decode(const uint8_t *from, uint8_t *body) {
    decode_all<TABLE>(from, body, std::make_index_sequence<OP_COUNT<TABLE>>());
}

template <const auto &TABLE>
void encode(const uint8_t *body, uint8_t *to) {
    encode_all<TABLE>(body, to, std::make_index_sequence<OP_COUNT<TABLE>>());
}

template <const auto &TABLE, uint32_t FILE_END>
void decode_in_place(uint8_t *body) {
    constexpr uint32_t bytes = FILE_END > 4 ? FILE_END - 4 : 1;
    uint8_t record[bytes];
    std::memcpy(record, body, bytes);
    decode<TABLE>(record, body);
}

// Where the fields of a valid plan end on file.
constexpr uint32_t file_end_of(const field *table, size_t count) {
    return count ? table[count - 1].file + table[count - 1].size : 0;
}

}  // namespace field_detail

// The plan of a table (a constant array of fields): a table that runs unbroken on file
// from file offset 4, whose fields do not overlap in the body and end there no later than
// its last field, with at most FIELD_PLAN_GAPS stretches of padding; any other table gets
// a plan without whole-record form, and every record of it takes the walk.
template <const auto &TABLE>
constexpr field_plan field_plan_of() {
    constexpr size_t count = std::size(TABLE);
    field_plan p{};
    if (count == 0) return p;
    uint32_t at = 4;
    const field &last = TABLE[count - 1];
    uint32_t body_end = last.body + last.size;
    if (body_end > FIELD_PLAN_MAX_END) return p;
    bool filled[FIELD_PLAN_MAX_END] = {};
    for (size_t i = 0; i < count; i++) {
        const field &f = TABLE[i];
        if (f.file != at || f.size == 0 || f.body + f.size > body_end) return field_plan{};
        uint16_t width = f.type == FIELD_BYTES ? 1 : field_width(f.type);
        if (f.size % width != 0) return field_plan{};
        at += f.size;
        if (at > FIELD_PLAN_MAX_END) return field_plan{};
        for (uint32_t b = f.body; b < f.body + f.size; b++) {
            if (filled[b]) return field_plan{};
            filled[b] = true;
        }
    }
    for (uint32_t b = 0; b < body_end;) {
        if (filled[b]) {
            b++;
            continue;
        }
        uint32_t e = b;
        while (e < body_end && !filled[e]) e++;
        if (p.gaps == FIELD_PLAN_GAPS) return field_plan{};
        p.gap[p.gaps++] = {(uint16_t)b, (uint16_t)(e - b)};
        b = e;
    }
    p.file_end = (uint16_t)at;
    p.body_end = (uint16_t)body_end;
    p.decode = field_detail::decode<TABLE>;
    p.encode = field_detail::encode<TABLE>;
    p.decode_in_place = field_detail::decode_in_place<TABLE, field_detail::file_end_of(std::data(TABLE), count)>;
    return p;
}

// How far a record's decoded part reaches: the file offset and the body offset behind the
// decoded fields (where the raw remainder starts in each). The body offset is the end of
// the decoded field that lies furthest into the body, which for a table in body order is
// its last one, and for the vertex kinds (coordinates first in the body) keeps everything
// behind the fixed fields at body offset file offset - 4.
struct field_reach {
    uint32_t file;
    uint32_t body;
};

// Where decoding a record of `length` bytes with `table` stops, the table moved `base`
// bytes further into both the record and the body (for repeated entries): behind the last
// field (or element) that the length fully covers; at the first field when none is.
field_reach fields_reach(const field *table, size_t count, uint32_t length, uint32_t base = 0);
// Decodes those fields from `from` (the record's bytes from file offset 4 on) into the body.
field_reach fields_decode(const uint8_t *from, uint8_t *body, const field *table, size_t count, uint32_t length,
                          uint32_t base = 0);
// Encodes what fields_decode decodes for this length from the body (zeros without one)
// into `record` at the fields' file offsets.
field_reach fields_encode(const uint8_t *body, uint8_t *record, const field *table, size_t count, uint32_t length,
                          uint32_t base = 0);

}  // namespace modeldb
