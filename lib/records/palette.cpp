// Palettes: colours, materials and textures, and the walk state's look-ups of them.
#include "records/palette.h"

#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/array.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// Entries 0 to 31: primaries and their mixes, greys and a few natural tones.
// clang-format off
constexpr uint32_t FIXED_COLORS[32] = {
    0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,  //
    0x007FFF, 0x00FF7F, 0x7F00FF, 0x7FFF00, 0xFF007F, 0xFF7F00, 0x7F7F7F, 0x3F3F3F,  //
    0x7F7F00, 0x7F007F, 0x007F7F, 0x7F0000, 0x007F00, 0x00007F, 0xBFBFBF, 0xDFDFDF,  //
    0x20DE5A, 0x2A2AA5, 0x00A5FF, 0x228B22, 0xEBCE87, 0x8CB4D2, 0x696969, 0x13458B,
};
// clang-format on

// Entries 32 to 1023: 31 groups of 32 shades of one hue each. The 30 hues go round the
// colour wheel in steps of 12 degrees, starting at the pure hue of the channel in bits
// 16-23 (entry 2) and passing through the channels in the order of entries 2, 3 and 4;
// group 31 repeats group 1. A shade has a strong level S and a weak level W, and each
// channel is W + (S - W) x its weight in the hue (1 for the hue's strongest channel, 0
// for a channel the hue lacks), rounded:
//   shades 0-7:   S rises from 0x34 to 0xF3, W = 0 (the hue at growing brightness);
//   shades 8-15:  S = 0xFF, W rises from 0x0F to 0xCD (towards white);
//   shades 16-31: S rises from 0xC1 to 0xFB while W falls from 0xA3 to 0x69 (from a
//                 greyish tint to a stronger one).
constexpr uint32_t hue_shade(int hue, int shade) {
    int s, w;
    if (shade < 8) {
        s = (52 * 7 + 191 * shade + 3) / 7;
        w = 0;
    } else if (shade < 16) {
        s = 255;
        w = (15 * 7 + 190 * (shade - 8) + 3) / 7;
    } else {
        s = (193 * 15 + 58 * (shade - 16) + 7) / 15;
        w = (163 * 15 - 58 * (shade - 16) + 7) / 15;
    }
    // Weights in fifths of the six 60-degree sectors: channel 2 (bits 16-23), 1 (8-15), 0 (0-7).
    int sector = hue / 5, q = hue % 5;
    int weight[3] = {0, 0, 0};  // by channel
    constexpr int primary[6] = {2, 1, 1, 0, 0, 2};
    constexpr int other[6] = {1, 2, 0, 1, 2, 0};
    constexpr bool rising[6] = {true, false, true, false, true, false};
    weight[primary[sector]] = 5;
    weight[other[sector]] = rising[sector] ? q : 5 - q;
    uint32_t c = 0;
    for (int ch = 0; ch < 3; ch++) c |= (uint32_t)((5 * w + (s - w) * weight[ch] + 2) / 5) << (8 * ch);
    return c;
}

constexpr std::array<uint32_t, COLOR_PALETTE_COLORS> build_default_palette() {
    std::array<uint32_t, COLOR_PALETTE_COLORS> t{};
    for (int i = 0; i < 32; i++) t[i] = 0xFF000000u | FIXED_COLORS[i];
    for (int g = 1; g <= 31; g++)
        for (int k = 0; k < 32; k++) t[32 * g + k] = 0xFF000000u | hue_shade(g == 31 ? 0 : g - 1, k);
    return t;
}

}  // namespace

constexpr std::array<uint32_t, COLOR_PALETTE_COLORS> default_color_palette = build_default_palette();

static_assert(default_color_palette[8] == 0xFF007FFF && default_color_palette[16] == 0xFF7F7F00 &&
              default_color_palette[24] == 0xFF20DE5A);
static_assert(default_color_palette[32] == 0xFF340000 && default_color_palette[33] == 0xFF4F0000 &&
              default_color_palette[34] == 0xFF6B0000 && default_color_palette[35] == 0xFF860000 &&
              default_color_palette[39] == 0xFFF30000 && default_color_palette[40] == 0xFFFF0F0F &&
              default_color_palette[47] == 0xFFFFCDCD && default_color_palette[48] == 0xFFC1A3A3 &&
              default_color_palette[63] == 0xFFFB6969 && default_color_palette[992] == default_color_palette[32] &&
              default_color_palette[1023] == default_color_palette[63]);

namespace {

constexpr size_t count_of(const auto &table) { return sizeof table / sizeof table[0]; }

constexpr record_message NO_MEMORY = {9, "memory allocation problem (returned NULL)"};

// --- Colour palette -------------------------------------------------------------------

static_assert(offsetof(color_palette_body, colors) == 132 - 4 && offsetof(color_palette_body, name_count) == 4228 - 4 &&
              sizeof(color_palette_body) == 4232 - 4 && sizeof(color_name_entry) == 8);

constexpr uint32_t RESERVED_END = 132;  // file offset behind the reserved bytes
constexpr uint32_t NAMES_START = 4232;  // file offset of the first name entry
static_assert(NAMES_START == sizeof(color_palette_body) + 4, "the name entries follow name_count");
constexpr uint32_t NAME_ENTRY_HEADER = 8;  // entry length and three words

// How many name entries the load decoded: the save cannot tell that from the body, where
// the first entry that did not fit lies raw in file order, its length maybe passing for
// one that fits once read in host order. The count is kept in a private word behind the
// body proper.
constexpr uint32_t NAMES_WORD = sizeof(uint32_t);
uint32_t *decoded_names(const record_layout &l, uint8_t *body, uint16_t length) {
    return (uint32_t *)(body + record_body_size(l, length) - NAMES_WORD);
}

uint32_t word_at(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_word(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
uint16_t half_at(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put_half(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8), p[1] = (uint8_t)v; }

// The colour count follows the length, and the name entries their own lengths. `from`
// holds the record from file offset 4 on; file offset `at` lies at from + at - 4, as it
// does in the body.
void color_palette_decode(const record_layout &l, const uint8_t *from, uint16_t length, uint8_t *b) {
    color_palette_body *p = (color_palette_body *)b;
    uint32_t at = 4, names = 0;
    if (length >= RESERVED_END) {
        std::memcpy(p->reserved, from, sizeof p->reserved);
        at = RESERVED_END;
        uint32_t i = 0;
        for (; i < COLOR_PALETTE_COLORS && at + 4 <= length; i++, at += 4) p->colors[i] = word_at(from + at - 4);
        if (i == COLOR_PALETTE_COLORS && at + 4 <= length) {
            p->name_count = word_at(from + at - 4);
            at += 4;
            // An entry shorter than its own 8-byte header cannot be read as one (and would
            // not move on); like an entry reaching past the record, it ends the list.
            while (names < p->name_count && at + NAME_ENTRY_HEADER <= length) {
                const uint8_t *entry = from + at - 4;
                uint16_t size = half_at(entry);
                if (size < NAME_ENTRY_HEADER || at + size > length) break;
                color_name_entry e;
                e.length = size;
                for (int w = 0; w < 3; w++) e.words[w] = half_at(entry + 2 + 2 * w);
                std::memcpy(b + at - 4, &e, sizeof e);
                std::memcpy(b + at - 4 + NAME_ENTRY_HEADER, entry + NAME_ENTRY_HEADER, size - NAME_ENTRY_HEADER);
                at += size;
                names++;
            }
        }
    }
    *decoded_names(l, b, length) = names;
    if (at < length) std::memcpy(b + at - 4, from + at - 4, length - at);
}

uint32_t color_palette_encode(const record_layout &l, const uint8_t *b, uint16_t length, uint8_t *to) {
    uint32_t at = 4;
    if (b && length >= RESERVED_END) {
        const color_palette_body *p = (const color_palette_body *)b;
        std::memcpy(to + 4, p->reserved, sizeof p->reserved);
        at = RESERVED_END;
        uint32_t colors = (length - RESERVED_END) / 4;
        if (colors > COLOR_PALETTE_COLORS) colors = COLOR_PALETTE_COLORS;
        for (uint32_t i = 0; i < colors; i++, at += 4) put_word(to + at, p->colors[i]);
        if (colors == COLOR_PALETTE_COLORS && at + 4 <= length) {
            put_word(to + at, p->name_count);
            at += 4;
            uint32_t names = *decoded_names(l, (uint8_t *)b, length);
            for (uint32_t j = 0; j < names && j < p->name_count && at + NAME_ENTRY_HEADER <= length; j++) {
                color_name_entry e;
                std::memcpy(&e, b + at - 4, sizeof e);
                if (e.length < NAME_ENTRY_HEADER || at + e.length > length) break;
                put_half(to + at, e.length);
                for (int w = 0; w < 3; w++) put_half(to + at + 2 + 2 * w, e.words[w]);
                std::memcpy(to + at + NAME_ENTRY_HEADER, b + at - 4 + NAME_ENTRY_HEADER, e.length - NAME_ENTRY_HEADER);
                at += e.length;
            }
        }
    }
    if (at < length) {
        if (b)
            std::memcpy(to + at, b + at - 4, length - at);
        else
            std::memset(to + at, 0, length - at);
    }
    return length > 4 ? length : 4;
}

// --- Material record, texture record, material palette ----------------------------------

#define F(member, type, file_offset) MODELDB_FIELD(material_body, member, type, file_offset)
// clang-format off
constexpr field MATERIAL_FIELDS[] = {
    F(index, FIELD_U32, 4),     F(name, FIELD_BYTES, 8),     F(flags, FIELD_U32, 20),
    F(ambient, FIELD_F32, 24),  F(diffuse, FIELD_F32, 36),   F(specular, FIELD_F32, 48),
    F(emissive, FIELD_F32, 60), F(shininess, FIELD_F32, 72), F(alpha, FIELD_F32, 76),
    F(spare, FIELD_U32, 80),
};
// clang-format on
#undef F
static_assert(fields_end(MATERIAL_FIELDS) == 84 && fields_unpadded(MATERIAL_FIELDS) && sizeof(material_body) == 80);
// The look-up hands out the body's first 76 bytes as a `material`.
static_assert(sizeof(material) == 76 && offsetof(material, flags) == offsetof(material_body, flags) &&
              offsetof(material, emissive) == offsetof(material_body, emissive) &&
              offsetof(material, alpha) == offsetof(material_body, alpha));

#define F(member, type, file_offset) MODELDB_FIELD(texture_body, member, type, file_offset)
constexpr field TEXTURE_FIELDS[] = {
    F(file_name, FIELD_BYTES, 4),
    F(pattern_index, FIELD_I32, 204),
    F(x, FIELD_I32, 208),
    F(y, FIELD_I32, 212),
};
#undef F
static_assert(fields_end(TEXTURE_FIELDS) == 216 && fields_unpadded(TEXTURE_FIELDS) && sizeof(texture_body) == 212);

#define F(member, type, file_offset) MODELDB_FIELD(material_palette_item, member, type, file_offset)
// clang-format off
constexpr field MATERIAL_PALETTE_FIELDS[] = {
    F(ambient, FIELD_F32, 4),    F(diffuse, FIELD_F32, 16), F(specular, FIELD_F32, 28),
    F(emissive, FIELD_F32, 40),  F(shininess, FIELD_F32, 52), F(alpha, FIELD_F32, 56),
    F(flags, FIELD_U32, 60),     F(name, FIELD_BYTES, 64),    F(spare, FIELD_U32, 76),
};
// clang-format on
#undef F
static_assert(fields_end(MATERIAL_PALETTE_FIELDS) == 4 + 184 && fields_unpadded(MATERIAL_PALETTE_FIELDS) &&
              sizeof(material_palette_item) == 184);

constexpr record_message COLOR_PALETTE_ENTRY_GUARD = {9, "color palette entry state method tried on node of type %d."};
constexpr record_message MATERIAL_ENTRY_GUARD = {9, "material entry state method tried on node of type %d."};
constexpr record_message TEXTURE_ENTRY_GUARD = {9, "texture entry state method tried on node of type %d."};
constexpr record_message MATERIAL_PALETTE_ENTRY_GUARD = {9, "tried material palette entry method on node of type %d."};

// File offset behind which the look-ups find a decoded field.
constexpr uint32_t MATERIAL_INDEX_END = 8;
constexpr uint32_t TEXTURE_PATTERN_INDEX_END = 208;

}  // namespace

// The colour palette is decoded by its hooks.
constexpr record_layout COLOR_PALETTE_LAYOUT = {
    .opcode = OPCODE_COLOR_PALETTE,
    .name = "Color Palette",
    .body_size = sizeof(color_palette_body),
    .extra = NAMES_WORD,
    .load_guard = {9, "tried color palette loader for other node type"},
    .no_memory = {6, "malloc returned NULL"},
    .save_guard = {3, "tried color palette save method on other node"},
    .hooks = {.decode = color_palette_decode, .encode = color_palette_encode},
};

constexpr record_layout MATERIAL_LAYOUT = record_layout_of<MATERIAL_FIELDS>({
    .opcode = OPCODE_MATERIAL,
    .name = "Material Record",
    .body_size = sizeof(material_body),
    .load_guard = {9, "tried to use material load method on node of type %d."},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried using material save method for node of type %d."},
});
static_assert(MATERIAL_LAYOUT.plan.file_end == 84);

constexpr record_layout TEXTURE_LAYOUT = record_layout_of<TEXTURE_FIELDS>({
    .opcode = OPCODE_TEXTURE,
    .name = "Texture Record",
    .body_size = sizeof(texture_body),
    .load_guard = {9, "tried to use texture load method on node of type %d."},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried using texture save method for node of type %d."},
});
static_assert(TEXTURE_LAYOUT.plan.file_end == 216);

constexpr record_layout MATERIAL_PALETTE_LAYOUT = {
    .opcode = OPCODE_MATERIAL_PALETTE,
    .name = "Material Palette",
    .body_size = sizeof(material_palette_item),
    .fields = MATERIAL_PALETTE_FIELDS,
    .field_count = count_of(MATERIAL_PALETTE_FIELDS),
    .entry_size = sizeof(material_palette_item),
    .load_guard = {9, "tried material palette load method for node of type %d."},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried material palette save method on node of type %d."},
};

int color_palette_load(node *n, state *s, bfile *f) { return record_load_of<COLOR_PALETTE_LAYOUT>(n, s, f); }
int color_palette_save(node *n, state *, bfile *f) { return record_save(COLOR_PALETTE_LAYOUT, n, f); }

void color_palette_entry(node *n, state *s) {
    if (!record_check_type(n, COLOR_PALETTE_LAYOUT.opcode, COLOR_PALETTE_ENTRY_GUARD)) return;
    if (s->color_palette && s->color_palette != n)
        return diag_error(9, "color palette entry: a color palette is already registered");
    s->color_palette = n;
}

int material_load(node *n, state *s, bfile *f) { return record_load_of<MATERIAL_LAYOUT>(n, s, f); }
int material_save(node *n, state *, bfile *f) { return record_save(MATERIAL_LAYOUT, n, f); }
int texture_load(node *n, state *s, bfile *f) { return record_load_of<TEXTURE_LAYOUT>(n, s, f); }
int texture_save(node *n, state *, bfile *f) { return record_save(TEXTURE_LAYOUT, n, f); }
int material_palette_load(node *n, state *s, bfile *f) { return record_load_of<MATERIAL_PALETTE_LAYOUT>(n, s, f); }
int material_palette_save(node *n, state *, bfile *f) { return record_save(MATERIAL_PALETTE_LAYOUT, n, f); }

// Records are listed as met, without comparison: the look-ups take the first match.
void material_entry(node *n, state *s) {
    if (!record_check_type(n, MATERIAL_LAYOUT.opcode, MATERIAL_ENTRY_GUARD)) return;
    s->materials = array_append_ptr(s->materials, n);
}

void texture_entry(node *n, state *s) {
    if (!record_check_type(n, TEXTURE_LAYOUT.opcode, TEXTURE_ENTRY_GUARD)) return;
    s->textures = array_append_ptr(s->textures, n);
}

void material_palette_entry(node *n, state *s) {
    if (!record_check_type(n, MATERIAL_PALETTE_LAYOUT.opcode, MATERIAL_PALETTE_ENTRY_GUARD)) return;
    if (s->material_palette && s->material_palette != n)
        return diag_error(9, "material palette entry: already registered a material palette");
    s->material_palette = n;
}

uint32_t state_get_color(state *s, uint32_t index) {
    if (index >= COLOR_PALETTE_COLORS) return default_color_palette[0];
    uint32_t c = default_color_palette[index];
    const node *p = s->color_palette;
    // Signed: a palette shorter than its reserved bytes holds no colour at all.
    if (p && p->body && (int64_t)index < ((int)p->length - (int)RESERVED_END) / 4)
        c = ((const color_palette_body *)p->body)->colors[index];
    return (c >> 24) == 0xFF ? c : default_color_palette[index];
}

int state_get_material(state *s, int32_t index, material *out) {
    if (index < 0) return 0;
    if (const node *p = s->material_palette) {
        // Entry k counts when the length reaches 184 (k + 1): its converted fields lie
        // well inside the record, and the body holds whole entries.
        if ((uint32_t)index >= p->length / sizeof(material_palette_item) || !p->body) return 0;
        const material_palette_item *e = (const material_palette_item *)p->body + index;
        out->index = (uint32_t)index;
        std::memcpy(out->name, e->name, sizeof out->name);
        out->flags = e->flags;
        // The fourteen floats, ambient to alpha, lie in the same order in both forms.
        std::memcpy(out->ambient, e->ambient, offsetof(material, alpha) + 4 - offsetof(material, ambient));
        return 1;
    }
    for (int i = 0; i < array_count(s->materials); i++) {
        const node *m = s->materials[i];
        if (!m->body || m->length < MATERIAL_INDEX_END) continue;
        if (((const material_body *)m->body)->index == (uint32_t)index) {
            std::memcpy(out, m->body, sizeof *out);
            return 1;
        }
    }
    return 0;
}

int state_get_texture(state *s, int32_t pattern_index, texture_body *out) {
    for (int i = 0; i < array_count(s->textures); i++) {
        const node *t = s->textures[i];
        if (!t->body || t->length < TEXTURE_PATTERN_INDEX_END) continue;
        if (((const texture_body *)t->body)->pattern_index == pattern_index) {
            std::memcpy(out, t->body, sizeof *out);
            return 1;
        }
    }
    return 0;
}

}  // namespace modeldb
