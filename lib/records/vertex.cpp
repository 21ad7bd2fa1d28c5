// The vertex palette and the six vertex record kinds.
//
// The kinds differ only in which fields follow the fixed ones, so each is described once
// as a table of fields (file offset, body offset, type) that one loader, saver and filler
// walk. The palette is hand-written: it pulls the vertex records that follow it into one
// block addressed by palette offsets.
#include "records/vertex.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "records/field_table.h"
#include "support/array.h"
#include "support/diag.h"
#include "support/pool.h"

namespace modeldb {

namespace {

enum vertex_type : uint8_t { F_U16, F_U32, F_FLOAT, F_DOUBLE };
// Where a decoded field goes in a `vertex`.
// clang-format off
enum field_target : uint8_t { T_X, T_Y, T_Z, T_COLOR, T_FLAGS, T_NI, T_NJ, T_NK, T_U, T_V, T_PACKED, T_INDEX };
// clang-format on

struct vertex_field {
    uint8_t file_offset;
    uint8_t body_offset;
    vertex_type type;
    field_target target;
};

constexpr int width(vertex_type t) { return t == F_U16 ? 2 : t == F_DOUBLE ? 8 : 4; }
constexpr int end_of(const vertex_field &f) { return f.file_offset + width(f.type); }

// clang-format off
// The fields of every current kind come first on file, the coordinates first in memory.
#define FIXED_FIELDS \
    {4, 24, F_U16, T_COLOR}, {6, 26, F_U16, T_FLAGS}, \
    {8, 0, F_DOUBLE, T_X}, {16, 8, F_DOUBLE, T_Y}, {24, 16, F_DOUBLE, T_Z}

constexpr vertex_field color_fields[] = {FIXED_FIELDS,
    {32, 28, F_U32, T_PACKED}, {36, 32, F_U32, T_INDEX}};
constexpr vertex_field normal_fields[] = {FIXED_FIELDS,
    {32, 28, F_FLOAT, T_NI}, {36, 32, F_FLOAT, T_NJ}, {40, 36, F_FLOAT, T_NK},
    {44, 40, F_U32, T_PACKED}, {48, 44, F_U32, T_INDEX}};
constexpr vertex_field normal_texture_fields[] = {FIXED_FIELDS,
    {32, 28, F_FLOAT, T_NI}, {36, 32, F_FLOAT, T_NJ}, {40, 36, F_FLOAT, T_NK},
    {44, 40, F_FLOAT, T_U}, {48, 44, F_FLOAT, T_V},
    {52, 48, F_U32, T_PACKED}, {56, 52, F_U32, T_INDEX}};
constexpr vertex_field texture_fields[] = {FIXED_FIELDS,
    {32, 28, F_FLOAT, T_U}, {36, 32, F_FLOAT, T_V},
    {40, 36, F_U32, T_PACKED}, {44, 40, F_U32, T_INDEX}};
// The obsolete kinds store integer coordinates only, and may stop after any of them.
constexpr vertex_field obs_fields[] = {{4, 0, F_U32, T_X}, {8, 4, F_U32, T_Y}, {12, 8, F_U32, T_Z}};
// clang-format on
#undef FIXED_FIELDS

// The same fields as a record table, for the code that decodes and encodes whole records.
constexpr field_type table_type(vertex_type t) {
    return t == F_U16 ? FIELD_U16 : t == F_U32 ? FIELD_U32 : t == F_FLOAT ? FIELD_F32 : FIELD_F64;
}
template <const auto &FIELDS>
constexpr std::array<field, std::size(FIELDS)> table_of() {
    std::array<field, std::size(FIELDS)> t{};
    for (size_t i = 0; i < t.size(); i++) {
        const vertex_field &f = FIELDS[i];
        t[i] = {f.file_offset, f.body_offset, table_type(f.type), (uint16_t)width(f.type)};
    }
    return t;
}
template <const auto &FIELDS>
constexpr std::array<field, std::size(FIELDS)> TABLE = table_of<FIELDS>();
// Every kind runs unbroken from file offset 4 and keeps what follows its fields at body
// offset = file offset - 4, as the loader of short records does.
template <const auto &FIELDS>
constexpr field_plan plan_of() {
    constexpr field_plan p = field_plan_of<TABLE<FIELDS>>();
    static_assert(p.file_end == end_of(FIELDS[std::size(FIELDS) - 1]) && p.body_end == p.file_end - 4);
    return p;
}

inline void store(vertex *v, const vertex_field &fd, const uint8_t *p) {
    uint16_t u16;
    uint32_t u32 = 0;
    float fl = 0;
    double d = 0;
    switch (fd.type) {
        case F_U16:
            std::memcpy(&u16, p, 2);
            u32 = u16;
            break;
        case F_U32:
            std::memcpy(&u32, p, 4);
            d = (double)u32;  // obsolete coordinates are unsigned
            break;
        case F_FLOAT: std::memcpy(&fl, p, 4); break;
        case F_DOUBLE: std::memcpy(&d, p, 8); break;
    }
    // clang-format off
    switch (fd.target) {
        case T_X: v->x = d; break;
        case T_Y: v->y = d; break;
        case T_Z: v->z = d; break;
        case T_COLOR: v->color = (uint16_t)u32; break;
        case T_FLAGS: v->flags = (uint16_t)u32; break;
        case T_NI: v->normal[0] = fl; break;
        case T_NJ: v->normal[1] = fl; break;
        case T_NK: v->normal[2] = fl, v->has_normal = 1; break;
        case T_U: v->u = fl; break;
        case T_V: v->v = fl, v->has_uv = 1; break;
        case T_PACKED: v->packed_color = u32; break;
        case T_INDEX: v->color_index = u32; break;
    }
    // clang-format on
}

// Fills a vertex from a body that holds every field of the kind: one store per field,
// worked out at compile time.
template <const auto &FIELDS, size_t... I>
void fill_fields(const uint8_t *body, vertex *v, std::index_sequence<I...>) {
    (store(v, FIELDS[I], body + FIELDS[I].body_offset), ...);
}
template <const auto &FIELDS>
void fill_all(const uint8_t *body, vertex *v) {
    fill_fields<FIELDS>(body, v, std::make_index_sequence<std::size(FIELDS)>());
}

struct vertex_kind {
    uint16_t opcode;
    bool obsolete;  // no minimum length, integer coordinates
    const vertex_field *fields;
    int field_count;
    field_plan plan;  // for records that hold every field
    void (*fill_all)(const uint8_t *body, vertex *v);
    int (*save)(node *, state *, bfile *);  // the kind's own save method
    const char *load_guard;
    const char *short_record;  // kind 68 names its opcode too
    const char *save_guard;
    const char *fill_guard;
    const char *stores_only;
    const char *larger_than;
};

#define FIELDS(a) a, (int)(sizeof a / sizeof a[0]), plan_of<a>(), fill_all<a>
const vertex_kind kinds[] = {
    {VERTEX_COLOR_OPCODE, false, FIELDS(color_fields), vertex_color_save,
     "tried vertex with color load method for node of type %d.", "vertex (%d) so short (%d bytes) it is not supported.",
     "tried vertex with color save method on node of type %d.", "fill vertex with color from node of type %d",
     "stores only %d bytes in vertex with color", "vertex with color is larger than %d bytes (%d)"},
    {VERTEX_NORMAL_OPCODE, false, FIELDS(normal_fields), vertex_normal_save,
     "tried vertex with normal load method for node of type %d",
     "vertex with normal node to short (%d bytes, not supported).",
     "tried vertex with normal save method on node of type %d", "vertex with normal: fill from illegal node type (%d).",
     "stores only %d bytes in vertex with normal", "vertex with normal is larger than %d bytes (%d)"},
    {VERTEX_NORMAL_TEXTURE_OPCODE, false, FIELDS(normal_texture_fields), vertex_normal_texture_save,
     "tried vertex with normal and texture load method on node of type %d",
     "vertex with normal and texture too short (%d bytes).",
     "tried vertex with normal and texture save method on node of type %d.",
     "fill vertex with normal and texture from node of type %d",
     "stores only %d bytes in vertex with normal and texture",
     "vertex with normal and texture is larger than %d bytes (%d)"},
    {VERTEX_TEXTURE_OPCODE, false, FIELDS(texture_fields), vertex_texture_save,
     "tried vertex with texture load method for node of type %d",
     "vertex with texture too short (%d bytes) - not supported",
     "tried vertex with texture save method for node of type %d.", "vertex with texture: fill from node of type %d.",
     "stores only %d bytes in vertex with texture", "vertex with texture is larger than %d bytes (%d)"},
    {VERTEX_COLOR_OBS_OPCODE, true, FIELDS(obs_fields), vertex_color_obs_save,
     "tried vertex with color (obs) load method for node of type %d.", nullptr,
     "tried vertex with color (obs) save method for node of type %d.", nullptr, nullptr, nullptr},
    {VERTEX_NORMAL_OBS_OPCODE, true, FIELDS(obs_fields), vertex_normal_obs_save,
     "tried vertex with normal (obs) load method for node of type %d.", nullptr,
     "tried vertex with normal (obs) save method for node of type %d.", nullptr, nullptr, nullptr},
};
#undef FIELDS

const vertex_kind &KIND_COLOR = kinds[0];
const vertex_kind &KIND_NORMAL = kinds[1];
const vertex_kind &KIND_NORMAL_TEXTURE = kinds[2];
const vertex_kind &KIND_TEXTURE = kinds[3];
const vertex_kind &KIND_COLOR_OBS = kinds[4];
const vertex_kind &KIND_NORMAL_OBS = kinds[5];

const vertex_kind *find_kind(uint16_t opcode) {
    for (const vertex_kind &k : kinds)
        if (k.opcode == opcode) return &k;
    return nullptr;
}

// Bodies of a pooled model come from its pool, as the loader's nodes do.
void *body_alloc(node *n, state *s, int size) {
    model *m = s ? s->model : nullptr;
    if (m && m->pool) {
        void *p = pool_alloc(m->pool, size);
        if (p) n->flags |= NODE_POOLED;
        return p;
    }
    return std::malloc(size > 0 ? (size_t)size : 1);
}

// A record whose length claims more bytes than the file holds would be filled up with
// the zeros that reads past the end yield, and saved longer than it was.
bool runs_past_end(const node *n, bfile *f) { return n->length > 4 && n->length - 4u > bfile_get_remaining(f); }

void short_record(const vertex_kind &k, uint16_t opcode, uint16_t length) {
    if (k.opcode == VERTEX_COLOR_OPCODE)
        diag_error(6, k.short_record, opcode, length);
    else
        diag_error(6, k.short_record, length);
}
void short_record(const vertex_kind &k, const node *n) { short_record(k, n->opcode, n->length); }

void read_field(bfile *f, const vertex_field &fd, uint8_t *body) {
    uint8_t *p = body + fd.body_offset;
    switch (fd.type) {
        case F_U16: {
            uint16_t v = bfile_read_uint16(f);
            std::memcpy(p, &v, 2);
            break;
        }
        case F_U32: {
            uint32_t v = bfile_read_uint32(f);
            std::memcpy(p, &v, 4);
            break;
        }
        case F_FLOAT: {
            float v = bfile_read_float32(f);
            std::memcpy(p, &v, 4);
            break;
        }
        case F_DOUBLE: {
            double v = bfile_read_float64(f);
            std::memcpy(p, &v, 8);
            break;
        }
    }
}

void write_field(bfile *f, const vertex_field &fd, const uint8_t *body) {
    const uint8_t *p = body + fd.body_offset;
    switch (fd.type) {
        case F_U16: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            bfile_write_uint16(f, v);
            break;
        }
        case F_U32: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            bfile_write_uint32(f, v);
            break;
        }
        case F_FLOAT: {
            float v;
            std::memcpy(&v, p, 4);
            bfile_write_float32(f, v);
            break;
        }
        case F_DOUBLE: {
            double v;
            std::memcpy(&v, p, 8);
            bfile_write_float64(f, v);
            break;
        }
    }
}

// File offset just behind the last field that a record of this length holds whole.
int covered(const vertex_kind &k, int length) {
    int c = 4;
    for (int i = 0; i < k.field_count && end_of(k.fields[i]) <= length; i++) c = end_of(k.fields[i]);
    return c;
}

int kind_load(const vertex_kind &k, node *n, state *s, bfile *f) {
    // The common case: a record that holds every field and lies whole in the loaded block
    // (and so inside the file), decoded from the block. Anything else takes the steps
    // below, which post the messages.
    if (const uint8_t *h = bfile_view(f, 4)) {
        uint16_t opcode = (uint16_t)(h[0] << 8 | h[1]), length = (uint16_t)(h[2] << 8 | h[3]);
        const uint8_t *v;
        if (opcode == k.opcode && length >= k.plan.file_end && (v = bfile_view(f, length))) {
            n->opcode = opcode;
            n->length = length;
            if (!n->body) {
                n->body = body_alloc(n, s, length - 4);
                if (!n->body) {
                    diag_error(9, "memory allocation problem (returned NULL)");
                    return 0;
                }
            }
            uint8_t *body = (uint8_t *)n->body;
            k.plan.decode(v + 4, body);
            if (length > k.plan.file_end)
                std::memcpy(body + k.plan.body_end, v + k.plan.file_end, length - (uint32_t)k.plan.file_end);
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
    if (!k.obsolete && n->length < VERTEX_MIN_LENGTH) {
        short_record(k, n);
        bfile_rewind(f, 4);
        return 0;
    }
    if (runs_past_end(n, f)) {
        diag_error(6, "vertex record (%d) of length %d runs past the end of the file.", n->opcode, n->length);
        bfile_rewind(f, 4);
        return 0;
    }
    if (!n->body && n->length > 4) {
        n->body = body_alloc(n, s, n->length - 4);
        if (!n->body) {
            diag_error(9, "memory allocation problem (returned NULL)");
            bfile_rewind(f, 4);
            return 0;
        }
    }
    uint8_t *body = (uint8_t *)n->body;
    int c = covered(k, n->length);
    for (int i = 0; i < k.field_count && end_of(k.fields[i]) <= c; i++) read_field(f, k.fields[i], body);
    if (c < n->length) bfile_read_bytes(f, body + c - 4, n->length - (uint32_t)c);
    return 1;
}

// Decodes a vertex record of `length` bytes whose bytes from file offset 4 on lie at its
// body's place, as kind_load decodes them from the stream.
void decode_in_place(const vertex_kind &k, uint8_t *body, uint16_t length) {
    if (length >= k.plan.file_end) return k.plan.decode_in_place(body);
    int c = covered(k, length);
    uint8_t record[FIELD_PLAN_MAX_END];
    std::memcpy(record, body, (size_t)(c - 4));
    for (int i = 0; i < k.field_count && end_of(k.fields[i]) <= c; i++) {
        const vertex_field &fd = k.fields[i];
        const uint8_t *from = record + fd.file_offset - 4;
        uint64_t v = 0;
        for (int b = 0; b < width(fd.type); b++) v = v << 8 | from[b];
        uint8_t *to = body + fd.body_offset;
        if (fd.type == F_U16) {
            uint16_t w = (uint16_t)v;
            std::memcpy(to, &w, 2);
        } else if (fd.type == F_DOUBLE) {
            std::memcpy(to, &v, 8);
        } else {
            uint32_t w = (uint32_t)v;
            std::memcpy(to, &w, 4);
        }
    }
}

int kind_save(const vertex_kind &k, node *n, bfile *f) {
    if (n->opcode != k.opcode) {
        diag_error(9, k.save_guard, n->opcode);
        return 0;
    }
    // Such a record never loads; its fixed fields would lie outside its body.
    if (!k.obsolete && n->length < VERTEX_MIN_LENGTH) {
        short_record(k, n);
        return 0;
    }
    const uint8_t *body = (const uint8_t *)n->body;
    const field_plan &p = k.plan;
    if (body && n->length >= p.file_end) {
        uint8_t record[FIELD_PLAN_MAX_END];
        record[0] = (uint8_t)(n->opcode >> 8);
        record[1] = (uint8_t)n->opcode;
        record[2] = (uint8_t)(n->length >> 8);
        record[3] = (uint8_t)n->length;
        p.encode(body, record);
        bfile_write_bytes(f, record, p.file_end);
        if (n->length > p.file_end) bfile_write_bytes(f, body + p.body_end, n->length - (uint32_t)p.file_end);
        return 1;
    }
    bfile_write_uint16(f, n->opcode);
    bfile_write_uint16(f, n->length);
    if (!body) {
        // A hand-made node without body: zeros, as the table-driven records write them,
        // so that the output keeps its record framing.
        static constexpr uint8_t zeros[256] = {};
        for (uint32_t left = n->length > 4 ? n->length - 4u : 0; left;) {
            uint32_t piece = left < sizeof zeros ? left : (uint32_t)sizeof zeros;
            bfile_write_bytes(f, zeros, piece);
            left -= piece;
        }
        return 1;
    }
    int c = covered(k, n->length);
    for (int i = 0; i < k.field_count && end_of(k.fields[i]) <= c; i++) write_field(f, k.fields[i], body);
    if (c < n->length) bfile_write_bytes(f, body + c - 4, n->length - (uint32_t)c);
    return 1;
}

void kind_fill(const vertex_kind &k, uint16_t opcode, uint16_t length, const uint8_t *body, vertex *v) {
    if (k.fill_guard && opcode != k.opcode) {
        diag_error(9, k.fill_guard, opcode);
        return;
    }
    int last = end_of(k.fields[k.field_count - 1]);
    if (body && length >= last) {
        // Every field lies in the body (its length - 4 bytes reach behind the last one).
        k.fill_all(body, v);
        if (k.stores_only && length > last) diag_debug(1, k.larger_than, last, length);
        return;
    }
    int body_size = body ? length - 4 : 0;
    int c = 4;
    for (int i = 0; i < k.field_count; i++) {
        const vertex_field &fd = k.fields[i];
        if (end_of(fd) > length) break;
        c = end_of(fd);
        // A current kind shorter than its fixed fields has them outside its body.
        if (fd.body_offset + width(fd.type) <= body_size) store(v, fd, body + fd.body_offset);
    }
    if (!k.stores_only) return;
    if (c < last) diag_debug(1, k.stores_only, c);
    if (length > last) diag_debug(1, k.larger_than, c, length);
}

void kind_fill(const vertex_kind &k, const node *n, vertex *v) {
    kind_fill(k, n->opcode, n->length, (const uint8_t *)n->body, v);
}

// Block offset of the first record, and the end of the palette's own records.
enum : uint32_t { PALETTE_RECORDS = 8 };
uint32_t records_end(int32_t size) { return size > (int32_t)PALETTE_RECORDS ? (uint32_t)size : PALETTE_RECORDS; }

void put_header(uint8_t *p, uint16_t opcode, uint16_t length) {
    std::memcpy(p, &opcode, 2);
    std::memcpy(p + 2, &length, 2);
}

// Writes the records of a block from `off` to `end`. Vertex kinds go through their type's
// live save method (a caller such as the record stripper may have replaced it); other
// records are the file's bytes and are written as such, unless their type reads raw bytes
// anyway (no load method) and has been given a save method.
void save_records(const uint8_t *block, uint32_t off, uint32_t end, state *s, bfile *f, const char *note) {
    while (end - off >= 4) {
        uint16_t opcode, length;
        std::memcpy(&opcode, block + off, 2);
        std::memcpy(&length, block + off + 2, 2);
        // Only a block that did not come from a load can hold such a record: stop
        // rather than loop on it or read past the block.
        if (length < 4 || length > end - off) break;
        node t;
        node_init(&t);
        t.opcode = opcode;
        t.length = length;
        t.body = length > 4 ? (void *)(block + off + 4) : nullptr;
        const nodeinfo *d = nodeinfo_find(opcode);
        if (const vertex_kind *k = find_kind(opcode)) {
            (d && d->save ? d->save : k->save)(&t, s, f);
        } else if (d && d->save && !d->load) {
            d->save(&t, s, f);
        } else {
            diag_debug(1, note, opcode);
            bfile_write_uint16(f, opcode);
            bfile_write_uint16(f, length);
            if (length > 4) bfile_write_bytes(f, block + off + 4, length - 4u);
        }
        off += length;
    }
}

uint64_t extras_length(const model *m) {
    uint64_t total = 0;
    if (m && m->extras)
        for (int i = 0; i < array_count(m->extras); i++) total += m->extras[i]->length;
    return total;
}

bool has_extras(const model *m) { return m && m->extras && array_count(m->extras) > 0; }

// The palette size a saved or cloned palette states: its own records and every extra.
// Extras continue the palette right behind its records, so a palette that states a size
// of 8 or less (it holds no record) is continued at offset 8.
int32_t total_size(int32_t size, const model *m) {
    if (!has_extras(m)) return size;
    return (int32_t)(records_end(size) + extras_length(m));
}

}  // namespace

int32_t vertex_palette_get_size(const node *palette) {
    int32_t size = 0;
    if (palette && palette->body) std::memcpy(&size, palette->body, 4);
    return size;
}

uint16_t vertex_kind_min_length(uint16_t opcode) {
    const vertex_kind *k = find_kind(opcode);
    return !k ? 0 : k->obsolete ? 4 : VERTEX_MIN_LENGTH;
}

int vertex_color_load(node *n, state *s, bfile *f) { return kind_load(KIND_COLOR, n, s, f); }
int vertex_color_save(node *n, state *, bfile *f) { return kind_save(KIND_COLOR, n, f); }
int vertex_normal_load(node *n, state *s, bfile *f) { return kind_load(KIND_NORMAL, n, s, f); }
int vertex_normal_save(node *n, state *, bfile *f) { return kind_save(KIND_NORMAL, n, f); }
int vertex_normal_texture_load(node *n, state *s, bfile *f) { return kind_load(KIND_NORMAL_TEXTURE, n, s, f); }
int vertex_normal_texture_save(node *n, state *, bfile *f) { return kind_save(KIND_NORMAL_TEXTURE, n, f); }
int vertex_texture_load(node *n, state *s, bfile *f) { return kind_load(KIND_TEXTURE, n, s, f); }
int vertex_texture_save(node *n, state *, bfile *f) { return kind_save(KIND_TEXTURE, n, f); }
int vertex_color_obs_load(node *n, state *s, bfile *f) { return kind_load(KIND_COLOR_OBS, n, s, f); }
int vertex_color_obs_save(node *n, state *, bfile *f) { return kind_save(KIND_COLOR_OBS, n, f); }
int vertex_normal_obs_load(node *n, state *s, bfile *f) { return kind_load(KIND_NORMAL_OBS, n, s, f); }
int vertex_normal_obs_save(node *n, state *, bfile *f) { return kind_save(KIND_NORMAL_OBS, n, f); }

void vertex_clear(vertex *v) { std::memset(v, 0, sizeof *v); }

void vertex_color_fill(const node *n, vertex *v) { kind_fill(KIND_COLOR, n, v); }
void vertex_normal_fill(const node *n, vertex *v) { kind_fill(KIND_NORMAL, n, v); }
void vertex_normal_texture_fill(const node *n, vertex *v) { kind_fill(KIND_NORMAL_TEXTURE, n, v); }
void vertex_texture_fill(const node *n, vertex *v) { kind_fill(KIND_TEXTURE, n, v); }
void vertex_obs_fill(const node *n, vertex *v) { kind_fill(KIND_COLOR_OBS, n, v); }

int vertex_fill(const node *n, vertex *v) {
    const vertex_kind *k = find_kind(n->opcode);
    if (!k) return 0;
    kind_fill(*k, n, v);
    return 1;
}

// The palette record is 8 bytes whatever its length field says; the vertex records that
// follow it, up to the palette size, are read into the block at their palette offsets.
// The palette must end exactly at its size on a record boundary and inside the file:
// otherwise its size or a record length is wrong, and taking it as it is would read
// other records as vertices (or zeros past the end). Such a palette fails to load, with
// the stream back at its first byte, and so does one whose vertex record fails.
// A record of the palette must be at least its own header long and end within the palette
// size; otherwise the palette cannot be read (the message names where it went wrong).
static bool record_fits(uint32_t off, uint16_t opcode, uint16_t length, uint32_t end, int32_t size) {
    if (length < 4) {
        diag_error(8, "vertex palette: record at palette offset %u has length %d.", off, length);
        return false;
    }
    if (length > end - off) {
        diag_error(8,
                   "vertex palette: record at palette offset %u (opcode %d, length %d) runs past the palette size %d.",
                   off, opcode, length, size);
        return false;
    }
    return true;
}

int vertex_palette_load(node *n, state *s, bfile *f) {
    uint64_t start = bfile_get_position(f);
    n->opcode = bfile_read_uint16(f);
    if (n->opcode != VERTEX_PALETTE_OPCODE) {
        diag_error(9, "tried vertex palette load method on node of type %d.", n->opcode);
        bfile_rewind(f, 2);
        return 0;
    }
    if (bfile_get_remaining(f) < 6) {
        diag_error(8, "vertex palette record cut short by the end of the file.");
        bfile_rewind(f, 2);
        return 0;
    }
    n->length = bfile_read_uint16(f);
    int32_t size = bfile_read_int32(f);
    uint32_t end = records_end(size);
    if (end - PALETTE_RECORDS > bfile_get_remaining(f)) {
        diag_error(8, "vertex palette size %d runs past the end of the file.", size);
        bfile_rewind(f, 8);
        return 0;
    }
    // A palette of size 8 or less holds no record; it still gets the 8 bytes that keep
    // its size, so that everything reading the size from the block finds it.
    uint8_t *allocated = nullptr;
    if (!n->body) {
        n->body = allocated = (uint8_t *)body_alloc(n, s, (int)end);
        if (!n->body) {
            diag_error(9, "memory allocation problem (returned NULL)");
            bfile_rewind(f, 8);
            return 0;
        }
    }
    uint8_t *block = (uint8_t *)n->body;
    std::memcpy(block, &size, 4);
    std::memset(block + 4, 0, 4);

    // The size was checked against the file: every record that fits the palette is whole.
    uint32_t off = PALETTE_RECORDS;
    if (allocated) {
        // The block is the load's own: the records' bytes are read into it in one go and
        // decoded where they lie. A palette that fails leaves nothing behind, so what the
        // read put into the block beyond the failing record does not matter.
        bfile_read_bytes(f, block + off, end - off);
        while (off < end) {
            uint8_t *r = block + off;
            uint8_t header[4] = {};
            if (end - off >= 4) {
                std::memcpy(header, r, 4);
            } else {
                // A header cut by the palette size is completed from the bytes behind the
                // palette (zeros past the end of the file), as the record-by-record load
                // reads them; its length then always runs past the size.
                std::memcpy(header, r, end - off);
                bfile_read_bytes(f, header + (end - off), 4 - (end - off));
            }
            uint16_t opcode = (uint16_t)(header[0] << 8 | header[1]);
            uint16_t length = (uint16_t)(header[2] << 8 | header[3]);
            if (!record_fits(off, opcode, length, end, size)) goto fail;
            if (const vertex_kind *k = find_kind(opcode)) {
                if (!k->obsolete && length < VERTEX_MIN_LENGTH) {
                    short_record(*k, opcode, length);
                    diag_error(6, "vertex palette: vertex record at palette offset %u failed to load.", off);
                    goto fail;
                }
                decode_in_place(*k, r + 4, length);
            }
            put_header(r, opcode, length);
            off += length;
        }
        return 1;
    }
    while (off < end) {
        uint16_t opcode = bfile_read_uint16(f);
        uint16_t length = bfile_read_uint16(f);
        bfile_rewind(f, 4);
        if (!record_fits(off, opcode, length, end, size)) goto fail;
        // Only the vertex kinds are decoded here: their bodies are exactly as long as on
        // file, so they fit their place in the block. Any other record keeps its bytes.
        if (const vertex_kind *k = find_kind(opcode)) {
            node t;
            node_init(&t);
            t.body = block + off + 4;
            if (!kind_load(*k, &t, s, f)) {
                diag_error(6, "vertex palette: vertex record at palette offset %u failed to load.", off);
                goto fail;
            }
        } else {
            bfile_read_uint16(f);
            bfile_read_uint16(f);
            if (length > 4) bfile_read_bytes(f, block + off + 4, length - 4u);
        }
        put_header(block + off, opcode, length);
        off += length;
    }
    return 1;

fail:
    bfile_rewind(f, (uint32_t)(bfile_get_position(f) - start));
    if (allocated) {
        if (!(n->flags & NODE_POOLED)) std::free(allocated);
        n->body = nullptr;
    }
    return 0;
}

int vertex_palette_save(node *n, state *s, bfile *f) {
    model *m = s ? s->model : nullptr;
    int32_t size = vertex_palette_get_size(n);
    // Computed before any record is written: a save method that a caller replaced does
    // not change it.
    bfile_write_uint16(f, n->opcode);
    bfile_write_int16(f, (int16_t)n->length);
    bfile_write_int32(f, total_size(size, m));
    if (n->body)
        save_records((const uint8_t *)n->body, PALETTE_RECORDS, records_end(size), s, f, "saving node of type %d");
    if (has_extras(m))
        for (int i = 0; i < array_count(m->extras); i++)
            save_records((const uint8_t *)m->extras[i]->data, 0, m->extras[i]->length, s, f,
                         "saving extra node of type %d");
    return 1;
}

void vertex_palette_entry(node *n, state *s) {
    if (n->opcode != VERTEX_PALETTE_OPCODE)
        return diag_error(9, "tried vertex palette entry state method for node of type %d.", n->opcode);
    // A later palette replaces an earlier one silently.
    s->vertex_palette = n;
    if (s->model) s->model->vertex_palette = n;
}

node *vertex_palette_clone(node *n, model *source, model *target) {
    node *c;
    if (target->pool) {
        c = (node *)pool_alloc(target->pool, (int)sizeof(node));
        if (c) {
            node_init(c);
            c->flags |= NODE_POOLED;
        }
    } else {
        c = node_new();
    }
    if (!c) {
        diag_error(9, "memory allocation problem (returned NULL)");
        return nullptr;
    }
    c->opcode = n->opcode;
    c->length = n->length;
    int32_t size = vertex_palette_get_size(n);
    uint32_t end = records_end(size);
    uint64_t block_size = end + (has_extras(source) ? extras_length(source) : 0);
    uint8_t *block = block_size <= 0x7FFFFFF0 ? (uint8_t *)model_alloc(target, (int)block_size) : nullptr;
    if (!block) {
        diag_error(9, "memory allocation problems (returned NULL)");
        if (!(c->flags & NODE_POOLED)) node_free(c);
        return nullptr;
    }
    int32_t total = total_size(size, source);
    std::memcpy(block, &total, 4);
    std::memset(block + 4, 0, 4);
    if (n->body)
        std::memcpy(block + PALETTE_RECORDS, (const uint8_t *)n->body + PALETTE_RECORDS, end - PALETTE_RECORDS);
    uint64_t at = end;
    if (has_extras(source))
        for (int i = 0; i < array_count(source->extras); i++) {
            std::memcpy(block + at, source->extras[i]->data, source->extras[i]->length);
            at += source->extras[i]->length;
        }
    if (has_extras(target)) diag_debug(1, "vertex palette: clone inserted into model with extras");
    c->body = block;
    return c;
}

int vertex_lookup(model *m, uint32_t offset, vertex *v) {
    node *palette = m ? m->vertex_palette : nullptr;
    if (!palette || !palette->body) {
        diag_debug(1, "model contains no vertex palette too look up in");
        return 0;
    }
    const uint8_t *block = (const uint8_t *)palette->body;
    uint32_t bound = records_end(vertex_palette_get_size(palette));
    if (offset >= bound) {
        offset -= bound;
        int i = 0, count = m->extras ? array_count(m->extras) : 0;
        while (i < count && offset >= m->extras[i]->length) offset -= m->extras[i++]->length;
        if (i == count) {
            diag_debug(1, "vertex palette lookup over vertex palette bounds");
            return 0;
        }
        block = (const uint8_t *)m->extras[i]->data;
        bound = m->extras[i]->length;
    } else if (offset < PALETTE_RECORDS) {
        // The palette record's own bytes: no vertex starts there.
        vertex_clear(v);
        return 0;
    }
    vertex_clear(v);
    // The offset is trusted to name a record start; what is checked is that a whole
    // record of a vertex kind lies there, so that nothing is read outside the block.
    if (bound - offset < 4) return 0;
    uint16_t opcode, length;
    std::memcpy(&opcode, block + offset, 2);
    std::memcpy(&length, block + offset + 2, 2);
    const vertex_kind *k = find_kind(opcode);
    if (!k) {
        diag_debug(1, "vertex lookup on unknown node type (%d)", opcode);
        return 0;
    }
    if (length < 4 || length > bound - offset || (!k->obsolete && length < VERTEX_MIN_LENGTH)) return 0;
    kind_fill(*k, opcode, length, length == 4 ? nullptr : block + offset + 4, v);
    return 1;
}

namespace {
void register_type(uint16_t opcode, uint16_t flags, const char *name, nodeinfo_load load, nodeinfo_save save,
                   nodeinfo_state entry = nullptr, nodeinfo_clone clone = nullptr) {
    nodeinfo t{.opcode = opcode,
               .flags = flags,
               .name = name,
               .load = load,
               .save = save,
               .entry_state = entry,
               .clone = clone};
    nodeinfo_register(&t);
}
}  // namespace

void vertex_palette_register() {
    register_type(VERTEX_PALETTE_OPCODE, NODEINFO_ANCILLARY, "Vertex Palette", vertex_palette_load, vertex_palette_save,
                  vertex_palette_entry, vertex_palette_clone);
}
void vertex_color_register() {
    register_type(VERTEX_COLOR_OPCODE, NODEINFO_VERTEX, "Vertex with Color", vertex_color_load, vertex_color_save);
}
void vertex_color_obsolete_register() {
    register_type(VERTEX_COLOR_OBS_OPCODE, NODEINFO_VERTEX | NODEINFO_OBSOLETE, "Vertex with Color (obsolete)",
                  vertex_color_obs_load, vertex_color_obs_save);
}
void vertex_color_normal_register() {
    register_type(VERTEX_NORMAL_OPCODE, NODEINFO_VERTEX, "Vertex with Color and Normal", vertex_normal_load,
                  vertex_normal_save);
}
void vertex_color_normal_obsolete_register() {
    register_type(VERTEX_NORMAL_OBS_OPCODE, NODEINFO_VERTEX | NODEINFO_OBSOLETE,
                  "Vertex with Color and Normal (obsolete)", vertex_normal_obs_load, vertex_normal_obs_save);
}
void vertex_color_normal_uv_register() {
    register_type(VERTEX_NORMAL_TEXTURE_OPCODE, NODEINFO_VERTEX, "Vertex with Color, Normal, and UV",
                  vertex_normal_texture_load, vertex_normal_texture_save);
}
void vertex_color_uv_register() {
    register_type(VERTEX_TEXTURE_OPCODE, NODEINFO_VERTEX, "Vertex with Texture", vertex_texture_load,
                  vertex_texture_save);
}

}  // namespace modeldb
