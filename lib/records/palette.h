// Palettes: colour palette (32), material record (113), texture record (64) and the
// obsolete material palette (66), with the walk state's look-ups of colours, materials
// and textures.
//
// Faces refer to colours, materials and textures by index; these records define them
// near the top of a file and register themselves in the walk state when a walk enters
// them. Bodies hold the fields that the record's length covers in host byte order at body
// offset = file offset - 4, and every further byte raw at its place; fields beyond the
// record's length read as zero.
#pragma once

#include <array>
#include <cstdint>

namespace modeldb {

struct node;
struct state;
struct bfile;

enum : uint32_t { COLOR_PALETTE_COLORS = 1024 };

// The colour palette body (length - 4 bytes, and never less than this struct). Colour i
// is decoded when the length reaches 136 + 4i, name_count only when all 1024 colours are
// present and the length reaches 4232. The colour name entries follow at body offset
// 4228, each a color_name_entry with its words in host order and its name raw behind it,
// as long as they lie wholly in the record; entries may start at odd offsets, so copy
// them out rather than point at them. The first entry that does not fit, and everything
// after it, is held raw.
struct color_palette_body {
    uint8_t reserved[128];
    uint32_t colors[COLOR_PALETTE_COLORS];  // packed: red bits 0-7, green 8-15, blue 16-23
    uint32_t name_count;
};

struct color_name_entry {
    uint16_t length;  // of the whole entry, these 8 bytes included; the name is length - 8 bytes
    uint16_t words[3];
};

// One material as the look-up hands it out: the first 76 bytes of a material record's
// body, or an entry of the obsolete material palette converted to this form.
struct material {
    uint32_t index;
    char name[12];
    uint32_t flags;
    float ambient[3];
    float diffuse[3];
    float specular[3];
    float emissive[3];
    float shininess;
    float alpha;
};

// The material record body: the fields of `material`, then a spare word; the raw
// remainder follows at body offset 80.
struct material_body {
    uint32_t index;  // the number that faces use
    char name[12];
    uint32_t flags;
    float ambient[3];
    float diffuse[3];
    float specular[3];
    float emissive[3];
    float shininess;
    float alpha;
    uint32_t spare;
};

// The texture record body; the raw remainder follows at body offset 212.
struct texture_body {
    char file_name[200];
    int32_t pattern_index;  // the number that faces use
    int32_t x;
    int32_t y;
};

// One entry of the obsolete material palette; the body is an array of them, entry k at
// body offset 184k, as many as the length reaches (rounded up to whole entries, the part
// the length does not cover zero).
struct material_palette_item {
    float ambient[3];
    float diffuse[3];
    float specular[3];
    float emissive[3];
    float shininess;
    float alpha;
    uint32_t flags;
    char name[12];
    uint32_t spare[28];
};

// The colours used when no colour palette is registered, or when a palette's colour lacks
// the 0xFF top byte that marks it as set; every entry has the top byte 0xFF.
extern const std::array<uint32_t, COLOR_PALETTE_COLORS> default_color_palette;

int color_palette_load(node *n, state *s, bfile *f);
int color_palette_save(node *n, state *s, bfile *f);
void color_palette_entry(node *n, state *s);
int material_load(node *n, state *s, bfile *f);
int material_save(node *n, state *s, bfile *f);
void material_entry(node *n, state *s);
int texture_load(node *n, state *s, bfile *f);
int texture_save(node *n, state *s, bfile *f);
void texture_entry(node *n, state *s);
int material_palette_load(node *n, state *s, bfile *f);
int material_palette_save(node *n, state *s, bfile *f);
void material_palette_entry(node *n, state *s);

// The packed colour of a palette index: the registered palette's colour when it holds
// one with the top byte 0xFF, else the default palette's. Indices of 1024 and more name
// no colour and give white, default entry 0.
uint32_t state_get_color(state *s, uint32_t index);
// The material of an index: from the obsolete material palette when one is registered,
// else the first registered material record with that index. 1 found, 0 not (also for
// negative indices: faces say -1 for none).
int state_get_material(state *s, int32_t index, material *out);
// The first registered texture record with that pattern index: 1 found, 0 not.
int state_get_texture(state *s, int32_t pattern_index, texture_body *out);

}  // namespace modeldb
