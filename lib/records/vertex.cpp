// The vertex palette and the six vertex record kinds.
//
// The kinds differ only in which fields follow the fixed ones: each is a layout of the
// record codec (records/codec.h) whose hook fills a `vertex`. The palette pulls the vertex
// records that follow it into one block addressed by palette offsets, where each kind's
// body is decoded in place.
#include "records/vertex.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/array.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// The decoded bodies (see vertex.h): the coordinates first, then the fields in file order.
struct color_body {
    double x, y, z;
    uint16_t color, flags;
    uint32_t packed_color, color_index;
};
struct normal_body {
    double x, y, z;
    uint16_t color, flags;
    float normal[3];
    uint32_t packed_color, color_index;
};
struct normal_texture_body {
    double x, y, z;
    uint16_t color, flags;
    float normal[3];
    float u, v;
    uint32_t packed_color, color_index;
};
struct texture_body_v {
    double x, y, z;
    uint16_t color, flags;
    float u, v;
    uint32_t packed_color, color_index;
};
struct obs_body {
    uint32_t x, y, z;
};

// A field of a vertex kind and the member of `vertex` it fills (of the same name).
struct vertex_field {
    field f;
    uint16_t to;
};

#define VF(body, member, type, file_offset) \
    vertex_field { MODELDB_FIELD(body, member, type, file_offset), (uint16_t)offsetof(vertex, member) }
// The fields of every current kind come first on file, the coordinates first in memory.
#define FIXED(body)                                                                          \
    VF(body, color, FIELD_U16, 4), VF(body, flags, FIELD_U16, 6), VF(body, x, FIELD_F64, 8), \
        VF(body, y, FIELD_F64, 16), VF(body, z, FIELD_F64, 24)

constexpr vertex_field COLOR_FIELDS[] = {FIXED(color_body), VF(color_body, packed_color, FIELD_U32, 32),
                                         VF(color_body, color_index, FIELD_U32, 36)};
constexpr vertex_field NORMAL_FIELDS[] = {FIXED(normal_body), VF(normal_body, normal, FIELD_F32, 32),
                                          VF(normal_body, packed_color, FIELD_U32, 44),
                                          VF(normal_body, color_index, FIELD_U32, 48)};
constexpr vertex_field NORMAL_TEXTURE_FIELDS[] = {FIXED(normal_texture_body),
                                                  VF(normal_texture_body, normal, FIELD_F32, 32),
                                                  VF(normal_texture_body, u, FIELD_F32, 44),
                                                  VF(normal_texture_body, v, FIELD_F32, 48),
                                                  VF(normal_texture_body, packed_color, FIELD_U32, 52),
                                                  VF(normal_texture_body, color_index, FIELD_U32, 56)};
constexpr vertex_field TEXTURE_FIELDS[] = {FIXED(texture_body_v), VF(texture_body_v, u, FIELD_F32, 32),
                                           VF(texture_body_v, v, FIELD_F32, 36),
                                           VF(texture_body_v, packed_color, FIELD_U32, 40),
                                           VF(texture_body_v, color_index, FIELD_U32, 44)};
// The obsolete kinds store unsigned integer coordinates only, and may stop after any of them.
constexpr vertex_field OBS_FIELDS[] = {VF(obs_body, x, FIELD_U32, 4), VF(obs_body, y, FIELD_U32, 8),
                                       VF(obs_body, z, FIELD_U32, 12)};
#undef FIXED
#undef VF

// The fields of a kind as the codec's table.
template <const auto &FIELDS>
constexpr std::array<field, std::size(FIELDS)> table_of() {
    std::array<field, std::size(FIELDS)> t{};
    for (size_t i = 0; i < t.size(); i++) t[i] = FIELDS[i].f;
    return t;
}
template <const auto &FIELDS>
constexpr std::array<field, std::size(FIELDS)> TABLE = table_of<FIELDS>();

// One element of a field, from the body into the vertex.
inline void store(const vertex_field &f, uint16_t element, uint16_t width, const uint8_t *body, vertex *v) {
    const uint8_t *from = body + f.f.body + element;
    uint8_t *to = (uint8_t *)v + f.to + element;
    if (f.f.type == FIELD_U32 && f.to < offsetof(vertex, color)) {
        uint32_t c;  // an obsolete coordinate
        std::memcpy(&c, from, 4);
        double d = c;
        std::memcpy(to, &d, 8);
    } else {
        std::memcpy(to, from, width);
    }
    if (f.to + element == offsetof(vertex, normal) + 8) v->has_normal = 1;
    if (f.to + element == offsetof(vertex, v)) v->has_uv = 1;
}

// Fills from a body that holds every field of the kind: the stores worked out at compile
// time.
template <const auto &FIELDS, size_t... I>
void fill_fields(const uint8_t *body, vertex *v, std::index_sequence<I...>) {
    auto field_of = [&](const vertex_field &f) {
        uint16_t width = field_width(f.f.type);
        for (uint16_t e = 0; e < f.f.size; e += width) store(f, e, width, body, v);
    };
    (field_of(FIELDS[I]), ...);
}

// The fill hook. A record that ends before the kind's last field fills the fields it holds
// whole that lie inside its body (a current kind shorter than its fixed fields has some of
// them outside); fields it does not hold keep what the vertex held.
template <const auto &FIELDS>
void fill(const record_layout &l, uint16_t length, const uint8_t *body, void *out) {
    vertex *v = (vertex *)out;
    if (body && length >= l.plan.file_end) {
        fill_fields<FIELDS>(body, v, std::make_index_sequence<std::size(FIELDS)>());
        return;
    }
    int body_size = body ? length - 4 : 0;
    for (const vertex_field &f : FIELDS) {
        uint16_t width = field_width(f.f.type);
        for (uint16_t e = 0; e < f.f.size; e += width) {
            if (f.f.file + e + width > length) return;
            if (f.f.body + e + width <= body_size) store(f, e, width, body, v);
        }
    }
}

// A kind's layout: its table with the whole-record plan, a body exactly as long as the
// record, the fill hook. Every kind keeps what follows its fields at body offset = file
// offset - 4, as a shorter record of it does.
template <const auto &FIELDS>
constexpr record_layout kind_layout(record_layout l) {
    l = record_layout_of<TABLE<FIELDS>>(l);
    l.exact_body = true;
    l.hooks.fill = fill<FIELDS>;
    return l;
}

constexpr record_message NO_MEMORY = {9, "memory allocation problem (returned NULL)"};
constexpr record_message PAST_END = {6, "vertex record (%d) of length %d runs past the end of the file.",
                                     ARGS_OPCODE_LENGTH};

}  // namespace

constexpr record_layout VERTEX_COLOR_LAYOUT = kind_layout<COLOR_FIELDS>({
    .opcode = VERTEX_COLOR_OPCODE,
    .name = "Vertex with Color",
    .min_length = VERTEX_MIN_LENGTH,
    .save_checks_length = true,
    .load_guard = {9, "tried vertex with color load method for node of type %d."},
    .too_short = {6, "vertex (%d) so short (%d bytes) it is not supported.", ARGS_OPCODE_LENGTH},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with color save method on node of type %d."},
    .fill_guard = {9, "fill vertex with color from node of type %d"},
});
constexpr record_layout VERTEX_NORMAL_LAYOUT = kind_layout<NORMAL_FIELDS>({
    .opcode = VERTEX_NORMAL_OPCODE,
    .name = "Vertex with Color and Normal",
    .min_length = VERTEX_MIN_LENGTH,
    .save_checks_length = true,
    .load_guard = {9, "tried vertex with normal load method for node of type %d"},
    .too_short = {6, "vertex with normal node to short (%d bytes, not supported)."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with normal save method on node of type %d"},
    .fill_guard = {9, "vertex with normal: fill from illegal node type (%d)."},
});
constexpr record_layout VERTEX_NORMAL_TEXTURE_LAYOUT = kind_layout<NORMAL_TEXTURE_FIELDS>({
    .opcode = VERTEX_NORMAL_TEXTURE_OPCODE,
    .name = "Vertex with Color, Normal, and UV",
    .min_length = VERTEX_MIN_LENGTH,
    .save_checks_length = true,
    .load_guard = {9, "tried vertex with normal and texture load method on node of type %d"},
    .too_short = {6, "vertex with normal and texture too short (%d bytes)."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with normal and texture save method on node of type %d."},
    .fill_guard = {9, "fill vertex with normal and texture from node of type %d"},
});
constexpr record_layout VERTEX_TEXTURE_LAYOUT = kind_layout<TEXTURE_FIELDS>({
    .opcode = VERTEX_TEXTURE_OPCODE,
    .name = "Vertex with Texture",
    .min_length = VERTEX_MIN_LENGTH,
    .save_checks_length = true,
    .load_guard = {9, "tried vertex with texture load method for node of type %d"},
    .too_short = {6, "vertex with texture too short (%d bytes) - not supported"},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with texture save method for node of type %d."},
    .fill_guard = {9, "vertex with texture: fill from node of type %d."},
});
constexpr record_layout VERTEX_COLOR_OBS_LAYOUT = kind_layout<OBS_FIELDS>({
    .opcode = VERTEX_COLOR_OBS_OPCODE,
    .name = "Vertex with Color (obsolete)",
    .load_guard = {9, "tried vertex with color (obs) load method for node of type %d."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with color (obs) save method for node of type %d."},
});
constexpr record_layout VERTEX_NORMAL_OBS_LAYOUT = kind_layout<OBS_FIELDS>({
    .opcode = VERTEX_NORMAL_OBS_OPCODE,
    .name = "Vertex with Color and Normal (obsolete)",
    .load_guard = {9, "tried vertex with normal (obs) load method for node of type %d."},
    .past_end = PAST_END,
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried vertex with normal (obs) save method for node of type %d."},
});
constexpr record_layout VERTEX_PALETTE_LAYOUT = {.opcode = VERTEX_PALETTE_OPCODE, .name = "Vertex Palette"};

static_assert(VERTEX_COLOR_LAYOUT.plan.file_end == 40 && VERTEX_NORMAL_LAYOUT.plan.file_end == 52 &&
              VERTEX_NORMAL_TEXTURE_LAYOUT.plan.file_end == 60 && VERTEX_TEXTURE_LAYOUT.plan.file_end == 48 &&
              VERTEX_COLOR_OBS_LAYOUT.plan.file_end == 16);
static_assert(VERTEX_COLOR_LAYOUT.plan.body_end == 36 && VERTEX_NORMAL_LAYOUT.plan.body_end == 48 &&
              VERTEX_NORMAL_TEXTURE_LAYOUT.plan.body_end == 56 && VERTEX_TEXTURE_LAYOUT.plan.body_end == 44 &&
              VERTEX_COLOR_OBS_LAYOUT.plan.body_end == 12);

namespace {

const record_layout *const KINDS[] = {&VERTEX_COLOR_LAYOUT,   &VERTEX_NORMAL_LAYOUT,    &VERTEX_NORMAL_TEXTURE_LAYOUT,
                                      &VERTEX_TEXTURE_LAYOUT, &VERTEX_COLOR_OBS_LAYOUT, &VERTEX_NORMAL_OBS_LAYOUT};

const record_layout *find_kind(uint16_t opcode) {
    for (const record_layout *k : KINDS)
        if (k->opcode == opcode) return k;
    return nullptr;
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
void save_records(const uint8_t *block, uint32_t off, uint32_t end, state *s, bfile *f) {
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
        if (const record_layout *k = find_kind(opcode)) {
            if (d && d->save)
                d->save(&t, s, f);
            else
                record_save(*k, &t, f);
        } else if (d && d->save && !d->load) {
            d->save(&t, s, f);
        } else {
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
    const record_layout *k = find_kind(opcode);
    return !k ? 0 : k->min_length ? k->min_length : 4;
}

int vertex_color_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_COLOR_LAYOUT>(n, s, f); }
int vertex_color_save(node *n, state *, bfile *f) { return record_save(VERTEX_COLOR_LAYOUT, n, f); }
int vertex_normal_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_NORMAL_LAYOUT>(n, s, f); }
int vertex_normal_save(node *n, state *, bfile *f) { return record_save(VERTEX_NORMAL_LAYOUT, n, f); }
int vertex_normal_texture_load(node *n, state *s, bfile *f) {
    return record_load_of<VERTEX_NORMAL_TEXTURE_LAYOUT>(n, s, f);
}
int vertex_normal_texture_save(node *n, state *, bfile *f) { return record_save(VERTEX_NORMAL_TEXTURE_LAYOUT, n, f); }
int vertex_texture_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_TEXTURE_LAYOUT>(n, s, f); }
int vertex_texture_save(node *n, state *, bfile *f) { return record_save(VERTEX_TEXTURE_LAYOUT, n, f); }
int vertex_color_obs_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_COLOR_OBS_LAYOUT>(n, s, f); }
int vertex_color_obs_save(node *n, state *, bfile *f) { return record_save(VERTEX_COLOR_OBS_LAYOUT, n, f); }
int vertex_normal_obs_load(node *n, state *s, bfile *f) { return record_load_of<VERTEX_NORMAL_OBS_LAYOUT>(n, s, f); }
int vertex_normal_obs_save(node *n, state *, bfile *f) { return record_save(VERTEX_NORMAL_OBS_LAYOUT, n, f); }

void vertex_clear(vertex *v) { std::memset(v, 0, sizeof *v); }

void vertex_color_fill(const node *n, vertex *v) { record_fill(VERTEX_COLOR_LAYOUT, n->opcode, n->length, n->body, v); }
void vertex_normal_fill(const node *n, vertex *v) {
    record_fill(VERTEX_NORMAL_LAYOUT, n->opcode, n->length, n->body, v);
}
void vertex_normal_texture_fill(const node *n, vertex *v) {
    record_fill(VERTEX_NORMAL_TEXTURE_LAYOUT, n->opcode, n->length, n->body, v);
}
void vertex_texture_fill(const node *n, vertex *v) {
    record_fill(VERTEX_TEXTURE_LAYOUT, n->opcode, n->length, n->body, v);
}
void vertex_obs_fill(const node *n, vertex *v) {
    record_fill(VERTEX_COLOR_OBS_LAYOUT, n->opcode, n->length, n->body, v);
}

int vertex_fill(const node *n, vertex *v) {
    const record_layout *k = find_kind(n->opcode);
    if (!k) return 0;
    record_fill(*k, n->opcode, n->length, n->body, v);
    return 1;
}

// The palette record is 8 bytes whatever its length field says; the vertex records that
// follow it, up to the palette size, are read into the block at their palette offsets.
// The palette must end exactly at its size on a record boundary and inside the file:
// otherwise its size or a record length is wrong, and taking it as it is would read
// other records as vertices (or zeros past the end). Such a palette fails to load, with
// the stream back at its first byte, and so does one whose vertex record fails.
namespace {

// A record of the palette must be at least its own header long and end within the palette
// size; otherwise the palette cannot be read (the message names where it went wrong).
bool record_fits(uint32_t off, uint16_t opcode, uint16_t length, uint32_t end, int32_t size) {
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

// The checks of the palette record's own 8 bytes, read as far as `have` bytes allow; the
// bytes a failing load steps back over (0 when they pass).
uint32_t palette_header_fails(const uint8_t *h, uint64_t have, int32_t *size) {
    uint16_t opcode = (uint16_t)(h[0] << 8 | h[1]);
    if (opcode != VERTEX_PALETTE_OPCODE) {
        diag_error(9, "tried vertex palette load method on node of type %d.", opcode);
        return 2;
    }
    if (have < 8) {
        diag_error(8, "vertex palette record cut short by the end of the file.");
        return 2;
    }
    *size = (int32_t)((uint32_t)h[4] << 24 | (uint32_t)h[5] << 16 | (uint32_t)h[6] << 8 | h[7]);
    if (records_end(*size) - PALETTE_RECORDS > have - 8) {
        diag_error(8, "vertex palette size %d runs past the end of the file.", *size);
        return 8;
    }
    return 0;
}

// The block of the palette: the body that the caller put in place, or one of model `m`;
// its first 8 bytes hold the size and zeros. A palette of size 8 or less holds no record;
// it still gets the 8 bytes, so that everything reading the size from the block finds it.
uint8_t *palette_block(node *n, model *m, int32_t size, bool *allocated) {
    *allocated = !n->body;
    if (*allocated) n->body = model_body_new(m, n, records_end(size));
    uint8_t *block = (uint8_t *)n->body;
    if (!block) {
        diag_error(9, "memory allocation problem (returned NULL)");
        return nullptr;
    }
    std::memcpy(block, &size, 4);
    std::memset(block + 4, 0, 4);
    return block;
}

// Decodes the records of a block that holds the palette's bytes where they lie: each
// vertex kind in place, any other record kept as it is, every header in host order.
// `behind(to, count)` gives the bytes behind the palette, which complete a record header
// that the palette size cuts (its length then always fails the checks).
template <typename Behind>
bool palette_records(uint8_t *block, uint32_t end, int32_t size, Behind behind) {
    for (uint32_t off = PALETTE_RECORDS; off < end;) {
        uint8_t *r = block + off;
        uint8_t header[4] = {};
        if (end - off >= 4) {
            std::memcpy(header, r, 4);
        } else {
            std::memcpy(header, r, end - off);
            behind(header + (end - off), 4 - (end - off));
        }
        uint16_t opcode = (uint16_t)(header[0] << 8 | header[1]);
        uint16_t length = (uint16_t)(header[2] << 8 | header[3]);
        if (!record_fits(off, opcode, length, end, size)) return false;
        if (const record_layout *k = find_kind(opcode)) {
            if (!record_decode_in_place(*k, r + 4, length)) {
                diag_error(6, "vertex palette: vertex record at palette offset %u failed to load.", off);
                return false;
            }
        }
        put_header(r, opcode, length);
        off += length;
    }
    return true;
}

void palette_release(node *n, bool allocated) {
    if (!allocated) return;
    if (!(n->flags & NODE_POOLED)) std::free(n->body);
    n->body = nullptr;
}

}  // namespace

int vertex_palette_load(node *n, state *s, bfile *f) {
    uint64_t start = bfile_get_position(f);
    uint8_t h[8] = {};
    uint64_t have = bfile_get_remaining(f);
    bfile_read_bytes(f, h, 2);
    n->opcode = (uint16_t)(h[0] << 8 | h[1]);
    if (n->opcode == VERTEX_PALETTE_OPCODE && have >= 8) {
        bfile_read_bytes(f, h + 2, 6);
        n->length = (uint16_t)(h[2] << 8 | h[3]);
    }
    int32_t size = 0;
    if (uint32_t back = palette_header_fails(h, have, &size)) {
        bfile_rewind(f, back);
        return 0;
    }
    bool allocated;
    uint8_t *block = palette_block(n, s ? s->model : nullptr, size, &allocated);
    if (!block) {
        bfile_rewind(f, 8);
        return 0;
    }
    // The size was checked against the file: every record that fits the palette is whole.
    uint32_t end = records_end(size);
    bfile_read_bytes(f, block + PALETTE_RECORDS, end - PALETTE_RECORDS);
    if (palette_records(block, end, size, [&](uint8_t *to, uint32_t count) { bfile_read_bytes(f, to, count); }))
        return 1;
    bfile_rewind(f, (uint32_t)(bfile_get_position(f) - start));
    palette_release(n, allocated);
    return 0;
}

uint32_t vertex_palette_decode_read(node *n, model *m, const uint8_t *header, uint64_t available,
                                    vertex_palette_reader read, void *context) {
    n->opcode = (uint16_t)(header[0] << 8 | header[1]);
    int32_t size = 0;
    if (n->opcode == VERTEX_PALETTE_OPCODE && available >= 8) n->length = (uint16_t)(header[2] << 8 | header[3]);
    if (palette_header_fails(header, available, &size)) return 0;
    bool allocated;
    uint8_t *block = palette_block(n, m, size, &allocated);
    if (!block) return 0;
    uint32_t end = records_end(size);
    // The bytes behind the palette that complete a record header it cuts: three at most.
    uint8_t tail[4] = {};
    uint64_t tail_count = available - end < sizeof tail ? available - end : sizeof tail;
    if (!read(block + PALETTE_RECORDS, PALETTE_RECORDS, end - PALETTE_RECORDS, context) ||
        !read(tail, end, tail_count, context)) {
        palette_release(n, allocated);
        return 0;
    }
    // Bytes past the end of the file read as zeros (tail is zero-filled).
    auto behind = [&](uint8_t *to, uint32_t count) {
        std::memcpy(to, tail, count < sizeof tail ? count : sizeof tail);
    };
    if (palette_records(block, end, size, behind)) return end;
    palette_release(n, allocated);
    return 0;
}

uint32_t vertex_palette_decode(node *n, model *m, const uint8_t *bytes, uint64_t available) {
    return vertex_palette_decode_read(
        n, m, bytes, available,
        [](uint8_t *to, uint64_t offset, uint64_t count, void *from) {
            if (count) std::memcpy(to, (const uint8_t *)from + offset, count);
            return true;
        },
        (void *)bytes);
}

int vertex_palette_save(node *n, state *s, bfile *f) {
    model *m = s ? s->model : nullptr;
    int32_t size = vertex_palette_get_size(n);
    // Computed before any record is written: a save method that a caller replaced does
    // not change it.
    bfile_write_uint16(f, n->opcode);
    bfile_write_int16(f, (int16_t)n->length);
    bfile_write_int32(f, total_size(size, m));
    if (n->body) save_records((const uint8_t *)n->body, PALETTE_RECORDS, records_end(size), s, f);
    if (has_extras(m))
        for (int i = 0; i < array_count(m->extras); i++)
            save_records((const uint8_t *)m->extras[i]->data, 0, m->extras[i]->length, s, f);
    return 1;
}

uint64_t vertex_palette_extent(const uint8_t *record, uint64_t available) {
    if (available < 8) return 0;
    int32_t size =
        (int32_t)((uint32_t)record[4] << 24 | (uint32_t)record[5] << 16 | (uint32_t)record[6] << 8 | record[7]);
    uint64_t end = size > 8 ? (uint64_t)size : 8;
    return end <= available ? end : 0;
}

uint64_t vertex_palette_taken(const node *n) {
    if (!n->body) return n->length < 4 ? 4 : n->length;
    int32_t size = vertex_palette_get_size(n);
    return size > 8 ? (uint64_t)size : 8;
}

const nodeinfo_block VERTEX_PALETTE_BLOCK = {vertex_palette_extent,   vertex_palette_taken, vertex_palette_decode_read,
                                             vertex_palette_get_size, vertex_palette_cut,   vertex_palette_save_part,
                                             vertex_palette_save};

int vertex_palette_cut(const node *n, int parts, uint32_t *cuts) {
    if (parts < 1 || !n->body) return 0;
    uint32_t end = records_end(vertex_palette_get_size(n));
    const uint8_t *block = (const uint8_t *)n->body;
    // The offsets where save_records would stop, then cuts at record boundaries near even
    // shares of the records' bytes.
    uint32_t off = PALETTE_RECORDS;
    int made = 1;
    cuts[0] = PALETTE_RECORDS;
    uint64_t share = (end - PALETTE_RECORDS) / (uint32_t)parts + 1;
    while (end - off >= 4) {
        uint16_t length;
        std::memcpy(&length, block + off + 2, 2);
        if (length < 4 || length > end - off) break;
        off += length;
        if (made < parts && off - PALETTE_RECORDS >= share * (uint32_t)made) cuts[made++] = off;
    }
    while (made <= parts) cuts[made++] = off;
    return 1;
}

int vertex_palette_save_part(node *n, state *s, bfile *f, int part, int parts, const uint32_t *cuts) {
    model *m = s ? s->model : nullptr;
    if (part == 0) {
        bfile_write_uint16(f, n->opcode);
        bfile_write_int16(f, (int16_t)n->length);
        bfile_write_int32(f, total_size(vertex_palette_get_size(n), m));
    }
    if (n->body) save_records((const uint8_t *)n->body, cuts[part], cuts[part + 1], s, f);
    if (part == parts - 1 && has_extras(m))
        for (int i = 0; i < array_count(m->extras); i++)
            save_records((const uint8_t *)m->extras[i]->data, 0, m->extras[i]->length, s, f);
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
    node *c = model_node_new(target);
    if (!c) {
        diag_error(9, "memory allocation problem (returned NULL)");
        return nullptr;
    }
    c->opcode = n->opcode;
    c->length = n->length;
    int32_t size = vertex_palette_get_size(n);
    uint32_t end = records_end(size);
    uint64_t block_size = end + (has_extras(source) ? extras_length(source) : 0);
    uint8_t *block = block_size <= 0x7FFFFFF0 ? (uint8_t *)model_body_new(target, c, (uint32_t)block_size) : nullptr;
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
    c->body = block;
    return c;
}

int vertex_lookup(model *m, uint32_t offset, vertex *v) {
    return vertex_lookup_in(m, m ? m->vertex_palette : nullptr, offset, v);
}

int vertex_lookup_in(const model *m, const node *palette, uint32_t offset, vertex *v) {
    if (!m || !palette || !palette->body) return 0;
    const uint8_t *block = (const uint8_t *)palette->body;
    uint32_t bound = records_end(vertex_palette_get_size(palette));
    if (offset >= bound) {
        offset -= bound;
        int i = 0, count = m->extras ? array_count(m->extras) : 0;
        while (i < count && offset >= m->extras[i]->length) offset -= m->extras[i++]->length;
        if (i == count) return 0;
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
    const record_layout *k = find_kind(opcode);
    if (!k || length < 4 || length > bound - offset || length < k->min_length) return 0;
    record_fill(*k, opcode, length, length == 4 ? nullptr : block + offset + 4, v);
    return 1;
}

}  // namespace modeldb
