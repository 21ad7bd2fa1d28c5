// The vertex palette and the vertex records it holds.
//
// An OpenFlight database keeps its vertices in one run of vertex records that follows the
// Vertex Palette record; faces name them by their byte offset from the palette record's
// first byte (a palette offset). The palette node's body is one block in which every
// record sits at its palette offset:
//   [0] int32 palette size (host order)   [4] unused   [8 ..] the records, each with its
//   opcode and length as uint16 (host order), then its body: the decoded form below for
//   the six vertex kinds, the file's bytes for anything else.
// Further blocks laid out the same way from their offset 0 (the model's extras) continue
// the palette at the offsets behind it.
#pragma once

#include <cstdint>

#include "../model/nodeinfo.h"
#include "../model/opcodes.h"

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

// One decoded vertex, filled by the fill operations and vertex_lookup.
struct vertex {
    double x, y, z;
    uint16_t color;  // colour word: palette index and intensity
    uint16_t flags;  // 0x2000: no colour (take the face's); 0x1000: use packed_color
    float normal[3];
    float u, v;
    uint32_t packed_color;
    uint32_t color_index;
    uint32_t has_normal;  // 1 once the normal was filled
    uint32_t has_uv;      // 1 once u and v were filled
};

// The opcodes by their names of earlier releases (model/opcodes.h has them all).
enum : uint16_t {
    VERTEX_PALETTE_OPCODE = OPCODE_VERTEX_PALETTE,
    VERTEX_COLOR_OPCODE = OPCODE_VERTEX_COLOR,
    VERTEX_NORMAL_OPCODE = OPCODE_VERTEX_NORMAL,
    VERTEX_NORMAL_TEXTURE_OPCODE = OPCODE_VERTEX_NORMAL_TEXTURE,
    VERTEX_TEXTURE_OPCODE = OPCODE_VERTEX_TEXTURE,
    VERTEX_COLOR_OBS_OPCODE = OPCODE_VERTEX_COLOR_OBS,
    VERTEX_NORMAL_OBS_OPCODE = OPCODE_VERTEX_NORMAL_OBS,
};

// Vertex flags read by the converter.
enum : uint16_t {
    VERTEX_NO_COLOR = 0x2000,      // no colour of its own: the face's
    VERTEX_PACKED_COLOR = 0x1000,  // the packed colour, not the colour reference
};

// Decoded bodies (host order; body offset = file offset - 4 for everything behind the
// fixed fields). Current kinds, at least 32 bytes long on file:
//   [0] double x  [8] double y  [16] double z  [24] uint16 color  [26] uint16 flags
//   68: [28] packed_color [32] color_index
//   69: [28] float normal i, j, k  [40] packed_color [44] color_index
//   70: [28] float normal i, j, k  [40] float u [44] float v  [48] packed_color [52] color_index
//   71: [28] float u [32] float v  [36] packed_color [40] color_index
// Obsolete kinds 8 and 9: [0] uint32 x [4] uint32 y [8] uint32 z.
// A field is decoded only when the record's length covers it; every byte behind the last
// decoded field stays raw at its body offset.
enum : uint16_t { VERTEX_MIN_LENGTH = 32 };

// Record methods.
int vertex_palette_load(node *n, state *s, bfile *f);
int vertex_palette_save(node *n, state *s, bfile *f);
void vertex_palette_entry(node *n, state *s);
node *vertex_palette_clone(node *n, model *source, model *target);
// The palette load from memory: `bytes` at the palette record's first byte, `available`
// bytes from there to the end of the file (at least 4). The bytes the palette takes with
// its records (what a load consumes), or 0 with the load's message; see records/codec.h.
uint32_t vertex_palette_decode(node *n, model *m, const uint8_t *bytes, uint64_t available);
// The same with the palette's records read straight into its block: `header` holds the
// record's first 8 bytes (all there are when `available` is less), and read(to, offset,
// count, context) fills `to` with `count` bytes of the file from `offset` bytes behind the
// record's start (false: the file could not give them, and the load fails without a
// message). A palette of hundreds of megabytes then needs no copy of its bytes beside it.
using vertex_palette_reader = nodeinfo_reader;
uint32_t vertex_palette_decode_read(node *n, model *m, const uint8_t *header, uint64_t available,
                                    vertex_palette_reader read, void *context);
// The palette's save in parts, for a writer that makes them on several threads: the parts
// 0 .. parts - 1, written one after the other, are what vertex_palette_save writes.
// vertex_palette_cut fills cuts[0 .. parts] with palette offsets at record boundaries
// (0 for a palette without body, which is saved whole).
int vertex_palette_cut(const node *n, int parts, uint32_t *cuts);
int vertex_palette_save_part(node *n, state *s, bfile *f, int part, int parts, const uint32_t *cuts);
// The bytes a palette takes in the file with its records: from its first 8 bytes (fewer when
// `available` is less: 0) the size, at least the 8 of the header; 0 when that passes
// `available`. For a loaded palette node the same from its block (a node without block
// takes its length, at least 4).
uint64_t vertex_palette_extent(const uint8_t *record, uint64_t available);
uint64_t vertex_palette_taken(const node *n);
// What the threads use to load a palette alone and to save it in parts (see model/nodeinfo.h).
extern const nodeinfo_block VERTEX_PALETTE_BLOCK;

int vertex_color_load(node *n, state *s, bfile *f);
int vertex_color_save(node *n, state *s, bfile *f);
int vertex_normal_load(node *n, state *s, bfile *f);
int vertex_normal_save(node *n, state *s, bfile *f);
int vertex_normal_texture_load(node *n, state *s, bfile *f);
int vertex_normal_texture_save(node *n, state *s, bfile *f);
int vertex_texture_load(node *n, state *s, bfile *f);
int vertex_texture_save(node *n, state *s, bfile *f);
int vertex_color_obs_load(node *n, state *s, bfile *f);
int vertex_color_obs_save(node *n, state *s, bfile *f);
int vertex_normal_obs_load(node *n, state *s, bfile *f);
int vertex_normal_obs_save(node *n, state *s, bfile *f);

// The palette size stored in a palette node's block (0 for a node without block).
int32_t vertex_palette_get_size(const node *palette);
// The shortest record of a vertex kind that a palette load takes: the fixed fields of a
// current kind, a bare header for an obsolete one; 0 for an opcode that is no vertex kind.
uint16_t vertex_kind_min_length(uint16_t opcode);

// Vertex access.
void vertex_clear(vertex *v);
// 1 when the node is a vertex record (opcode 8, 9, 68 to 71) and was decoded into v; 0
// otherwise, v untouched. Fields the record does not hold keep what v held.
int vertex_fill(const node *n, vertex *v);
void vertex_color_fill(const node *n, vertex *v);
void vertex_normal_fill(const node *n, vertex *v);
void vertex_normal_texture_fill(const node *n, vertex *v);
void vertex_texture_fill(const node *n, vertex *v);
void vertex_obs_fill(const node *n, vertex *v);
// Decodes the vertex record that starts at a palette offset of the model's registered
// palette (or of the extras behind it). 0 when there is no palette, when the offset lies
// behind the palette and its extras, or when no whole vertex record starts there.
int vertex_lookup(model *m, uint32_t offset, vertex *v);
// The same look-up in a given palette (a walk's: the one its state registered so far; the
// model's is whatever the last walk met last), with the model's extras behind it.
int vertex_lookup_in(const model *m, const node *palette, uint32_t offset, vertex *v);

}  // namespace modeldb
