// The synthetic terrain databases of the benchmarks (see terrain.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "terrain.h"

namespace terrain {

namespace {

using fixture::builder;

// Builds OpenFlight records in a memory buffer and passes them to a sink, which writes them to a
// file or merely counts their bytes. The tiled path starts in make_layout, which fixes the palette
// offsets ahead of time, and goes on to generate, which writes the palettes, the vertices and then
// one hierarchy per tile. The other shapes share a shape_out and go through generate_shape.
// Counting runs let the size functions turn megabytes into tiles or units before the real run.
// Vertex offsets are worked out by arithmetic, so vertex_length must agree with what vertex_record
// writes.
constexpr int TILE = 32;              // cells along a tile's side
constexpr int TILE_VERTS = TILE + 1;  // vertices along a tile's side (edges repeat in the next tile)
constexpr double SPACING = 10.0;      // metres between grid vertices
constexpr int SUBFACE_EVERY = 64;     // one face in so many carries a decal
constexpr int HIDDEN_EVERY = 1021;    // one face in so many is hidden
constexpr int TREES_PER_TILE = 2;
constexpr int16_t TREE_INSTANCE = 1;
constexpr int32_t FORMAT_REVISION = 1570;

// clang-format off
enum : uint16_t {
    OP_HEADER = 1, OP_GROUP = 2, OP_OBJECT = 4, OP_FACE = 5, OP_PUSH = 10, OP_POP = 11,
    OP_PUSH_SUBFACE = 19, OP_POP_SUBFACE = 20, OP_COLOR_PALETTE = 32, OP_LONG_ID = 33,
    OP_MATRIX = 49, OP_INSTANCE_REFERENCE = 61, OP_INSTANCE_DEFINITION = 62, OP_TEXTURE = 64,
    OP_VERTEX_PALETTE = 67, OP_VERTEX_COLOR = 68, OP_VERTEX_NORMAL = 69, OP_VERTEX_NORMAL_UV = 70,
    OP_VERTEX_UV = 71, OP_VERTEX_LIST = 72, OP_LOD = 73, OP_MATERIAL = 113,
};
// clang-format on

// Lengths of the four current vertex kinds as written here (every field present, padded).
uint16_t vertex_length(uint16_t kind) {
    switch (kind) {
        case OP_VERTEX_COLOR: return 40;
        case OP_VERTEX_NORMAL: return 56;
        case OP_VERTEX_NORMAL_UV: return 64;
        default: return 48;  // OP_VERTEX_UV
    }
}
uint16_t tile_kind(int tile) {
    static const uint16_t kinds[4] = {OP_VERTEX_COLOR, OP_VERTEX_NORMAL, OP_VERTEX_NORMAL_UV, OP_VERTEX_UV};
    return kinds[tile % 4];
}

// splitmix64: small, fast and the same everywhere.
struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and divides by 2 to the 53rd, so the result is exact in a double and
    // lies in [0, 1).
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    // n must not be 0. Each call advances the state, so adding, dropping or reordering draws
    // changes what follows from the same seed.
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

// Red sits in the lowest byte and the top byte is 255: (30, 90, 30) gives 0xFF1E5A1E. Channels
// must stay within 0 to 255, or they spill into their neighbours.
uint32_t packed_rgb(int r, int g, int b) { return 0xFF000000u | (uint32_t)b << 16 | (uint32_t)g << 8 | (uint32_t)r; }
// Colour reference of format revision 1500 and later: palette index times 128 plus intensity.
uint32_t color_ref(uint32_t index) { return index * 128 + 127; }

// Everything about a tiled database that must be known before its first byte is written. The other
// shapes make one with 0 tiles and use just its seed and phases.
struct layout {
    uint64_t seed;
    int tiles;
    int tiles_x;  // tiles per row
    double phase[4];
    std::vector<uint32_t> tile_base;  // palette offset of each tile's first vertex
    uint32_t tree_base;               // palette offset of the tree's first vertex
    int32_t palette_size;
};

constexpr int TREE_VERTS = 5;  // a four-sided pyramid: base square and top
constexpr int TREE_FACES = 4;

layout make_layout(uint64_t seed, int tiles) {
    layout l;
    l.seed = seed;
    l.tiles = tiles;
    // The smallest square that holds the tiles: 5 tiles give 3 per row, with the last row partly
    // filled.
    l.tiles_x = (int)std::ceil(std::sqrt((double)tiles));
    rng r{seed};
    for (double &p : l.phase) p = r.unit() * 6.283185307179586;
    // Offsets count from the start of the palette record, whose opcode, length and size field take
    // 8 bytes. Tile 0 therefore starts at 8 and tile 1 at 8 + 1089 * 40 = 43568.
    uint64_t off = 8;
    for (int t = 0; t < tiles; t++) {
        l.tile_base.push_back((uint32_t)off);
        off += (uint64_t)TILE_VERTS * TILE_VERTS * vertex_length(tile_kind(t));
    }
    l.tree_base = (uint32_t)off;
    off += (uint64_t)TREE_VERTS * vertex_length(OP_VERTEX_NORMAL_UV);
    // The sum is kept in 64 bits so that it cannot wrap before this test. Offsets narrowed in the
    // loop above do no harm, since an oversized layout ends the program here. The limit comes from
    // the signed 32-bit size field.
    if (off > 0x7FFFFFFF) {
        std::fprintf(stderr, "fltgen: %d tiles need a vertex palette larger than 2 GiB\n", tiles);
        std::exit(2);
    }
    l.palette_size = (int32_t)off;
    return l;
}

// Terrain height at a global grid point, on a 1/64 m raster so that it is exact in float.
double height(const layout &l, int gx, int gy) {
    double x = gx * SPACING, y = gy * SPACING;
    double h = 40.0 * std::sin(x * 0.0021 + l.phase[0]) * std::cos(y * 0.0017 + l.phase[1]) +
               6.0 * std::sin(x * 0.013 + y * 0.007 + l.phase[2]) + 1.5 * std::cos(x * 0.05 - y * 0.043 + l.phase[3]);
    return std::round(h * 64.0) / 64.0;
}

// Global grid coordinates of the tile's first corner. With 3 tiles per row, tile 4 starts at (32,
// 32). The layout needs at least one tile, because tiles_x is the divisor.
void tile_origin(const layout &l, int t, int *gx, int *gy) {
    *gx = (t % l.tiles_x) * TILE;
    *gy = (t / l.tiles_x) * TILE;
}

// ---- output --------------------------------------------------------------------------------

struct sink {
    FILE *file = nullptr;  // null: count only
    uint64_t written = 0;
    void flush(builder &b) {
        if (file && !b.bytes.empty() && std::fwrite(b.bytes.data(), 1, b.bytes.size(), file) != b.bytes.size()) {
            std::perror("fltgen: write");
            std::exit(2);
        }
        written += b.bytes.size();
        // Emptying the buffer sets its size back to 0. No flush may come inside header, which
        // measures its padding from the buffer size at its start.
        b.bytes.clear();
    }
};

// Zeros up to `offset` bytes into the record that starts at `start`.
void pad_to(builder &b, size_t start, size_t offset) {
    if (b.size() < start + offset) b.zeros(start + offset - b.size());
}

// The fields are written in order and the gaps filled to fixed offsets: 124 for the second group
// of fields and 324 for the end of the record. The date text is a constant, so it adds no
// difference between runs.
void header(builder &b) {
    size_t at = b.size();
    b.begin(OP_HEADER).text("db", 8).i32(FORMAT_REVISION).i32(1).text("Thu Jan  1 00:00:00 2026", 32);
    b.i16(1).i16(1).i16(1).i16(1);  // next group, LOD, object and face ids
    b.i16(1).u8(0).u8(0);           // unit multiplier, metres, texture white
    b.u32(0);
    pad_to(b, at, 124);
    b.i16(1).i16(1);  // next DOF id, double-precision vertices
    pad_to(b, at, 324);
    b.end();
}

void color_palette(builder &b, rng &r) {
    b.begin(OP_COLOR_PALETTE).zeros(128);
    for (int i = 0; i < 1024; i++) {
        // Green is 60 to 199 and the other two channels derive from it. Red reaches at most 99 +
        // 39 = 138, so no channel overflows its byte.
        int g = 60 + (int)r.below(140);
        b.u32(packed_rgb(g / 2 + (int)r.below(40), g, g / 3));
    }
    b.end();
}

// Faces refer to a material by this index, so it has to match the numbers used in their face_look.
// The callers pass shades from 0.6 to 0.9, which keeps the scaled colours below 1.
void material(builder &b, uint32_t index, float shade) {
    b.begin(OP_MATERIAL).u32(index).text("mat" + std::to_string(index), 12).u32(1);
    b.f32(0.2f * shade).f32(0.2f * shade).f32(0.2f * shade);  // ambient
    b.f32(shade).f32(shade * 0.9f).f32(shade * 0.8f);         // diffuse
    b.f32(0.1f).f32(0.1f).f32(0.1f);                          // specular
    b.f32(0).f32(0).f32(0);                                   // emissive
    b.f32(16.0f + 8.0f * (float)index).f32(1.0f).u32(0);      // shininess, alpha, spare
    b.end();
}

// The pattern number is what a face stores in its texture field.
void texture(builder &b, int32_t pattern, const char *name) {
    b.begin(OP_TEXTURE).text(name, 200).i32(pattern).i32(0).i32(0).end();
}

// Zero-terminated within its field.
void long_id(builder &b, const std::string &name) { b.begin(OP_LONG_ID).text(name, 20).end(); }

// clang-format off
void group(builder &b, const std::string &id) {
    b.begin(OP_GROUP).text(id, 8).i16(0).i16(0).u32(0).i16(0).i16(0).i16(0).u8(0).u8(0).i32(0).zeros(12).end();
}
// clang-format on

void object(builder &b, const std::string &id) {
    b.begin(OP_OBJECT).text(id, 8).u32(0).i16(0).u16(0).i16(0).i16(0).i16(0).i16(0).end();
}

// The centre is given in world coordinates, because the LOD stands above the object that carries
// the tile's matrix. The last field is the tile's side, 320 m.
void lod(builder &b, const std::string &id, double cx, double cy) {
    b.begin(OP_LOD).text(id, 8).i32(0).f64(20000.0).f64(0.0).i16(0).i16(0).i32(0);
    b.f64(cx).f64(cy).f64(0.0).f64(0.0).f64(TILE * SPACING).end();
}

// A translation, stored as OpenFlight does: row-major, translation in the fourth row.
void matrix(builder &b, double tx, double ty, double tz, float scale = 1.0f) {
    b.begin(OP_MATRIX);
    float m[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, (float)tx, (float)ty, (float)tz, 1};
    for (float v : m) b.f32(v);
    b.end();
}

void vertex_record(builder &b, uint16_t kind, double x, double y, double z, const float n[3], float u, float v,
                   uint16_t flags, uint32_t packed, uint32_t index) {
    // The 16-bit field holds a colour reference for indices up to 511 (511 * 128 + 127 = 65535).
    // The indices used here stay at 40 or below.
    b.begin(kind).u16((uint16_t)color_ref(index)).u16(flags).f64(x).f64(y).f64(z);
    // The optional parts must come in this order, normal before texture coordinates. Values that
    // the kind has no room for are ignored, so callers can pass them regardless.
    if (kind == OP_VERTEX_NORMAL || kind == OP_VERTEX_NORMAL_UV) b.f32(n[0]).f32(n[1]).f32(n[2]);
    if (kind == OP_VERTEX_NORMAL_UV || kind == OP_VERTEX_UV) b.f32(u).f32(v);
    b.u32(packed).u32(index);
    // Kinds 69 and 70 are padded to a multiple of 8 bytes, as most writers store them.
    if (kind == OP_VERTEX_NORMAL || kind == OP_VERTEX_NORMAL_UV) b.u32(0);
    b.end();
}

// Some looks are initialised by position, as in {40, 3, 2, 2, 0, 0}, so changing the order of the
// fields changes those faces without a compile error.
struct face_look {
    uint32_t color;    // palette index
    int16_t texture;   // -1: none
    int16_t material;  // -1: none
    uint8_t light_mode;
    uint32_t flags;
    uint32_t packed;
};

void face(builder &b, uint64_t number, const face_look &k) {
    char id[16];
    // An f and six digits leave room for the terminator in the 8-byte field. Ids repeat after a
    // million faces, so they do not identify a face.
    std::snprintf(id, sizeof id, "f%06llu", (unsigned long long)(number % 1000000));
    b.begin(OP_FACE).text(id, 8).i32(0).i16(0).u8(0).u8(0);
    // The palette colour is stored twice, here as a 16-bit reference and near the end of the
    // record in 32 bits. Both come from the same index and have to change together.
    b.u16((uint16_t)color_ref(k.color)).u16(0xFFFF).u8(0).u8(0).i16(-1);
    b.i16(k.texture).i16(k.material).i16(0).i16(0).i32(0).u16(0).u8(0).u8(0);
    b.u32(k.flags).u8(k.light_mode).u8(0).u16(0).u32(0);
    b.u32(k.packed).u32(0).i16(-1).i16(0).u32(color_ref(k.color)).u32(0xFFFFFFFFu).i16(0).i16(-1);
    b.end();
}

void vertex_list(builder &b, uint32_t a, uint32_t c, uint32_t d) { b.begin(OP_VERTEX_LIST).u32(a).u32(c).u32(d).end(); }

// ---- the palette -----------------------------------------------------------------------------

void tile_vertices(builder &b, const layout &l, int t) {
    uint16_t kind = tile_kind(t);
    int ox, oy;
    tile_origin(l, t, &ox, &oy);
    // Each tile has its own generator, so its colours do not depend on how many draws earlier
    // tiles made.
    rng r{l.seed ^ (0xA5A5A5A5ull * (uint64_t)(t + 1))};
    for (int ly = 0; ly < TILE_VERTS; ly++) {
        for (int lx = 0; lx < TILE_VERTS; lx++) {
            int gx = ox + lx, gy = oy + ly;
            double z = height(l, gx, gy);
            // The slope is taken across both neighbours, 20 m apart, even where they lie in the
            // next tile. Vertices on a shared edge thus get the same normal on both sides and the
            // shading shows no seam. Level ground gives (0, 0, 1).
            double dx = height(l, gx + 1, gy) - height(l, gx - 1, gy);
            double dy = height(l, gx, gy + 1) - height(l, gx, gy - 1);
            double len = std::sqrt(dx * dx + dy * dy + 4 * SPACING * SPACING);
            float n[3] = {(float)(-dx / len), (float)(-dy / len), (float)(2 * SPACING / len)};
            // The clamp keeps the shade between 50 and 150, so the channels made from it fit a
            // byte.
            int shade = 90 + (int)std::clamp(z, -40.0, 60.0);
            uint32_t packed = packed_rgb(shade / 2, shade, shade / 3 + (int)r.below(16));
            // Most vertices bring their own packed colour; a few take the face's.
            uint16_t flags = r.below(16) == 0 ? 0x2000 : 0x1000;
            // Positions are relative to the tile's corner, and the matrix on the tile's object
            // moves them into place. The loop order, row by row with x running fastest, is what
            // tile_hierarchy assumes when it computes offsets.
            vertex_record(b, kind, lx * SPACING, ly * SPACING, z, n, (float)lx / TILE, (float)ly / TILE, flags, packed,
                          1 + r.below(32));
        }
    }
}

void tree_vertices(builder &b) {
    // The four base corners go round in order and the top comes last. tree_definition relies on
    // both.
    const double p[TREE_VERTS][3] = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}, {0, 0, 9}};
    const float n[3] = {0, 0, 1};
    for (int i = 0; i < TREE_VERTS; i++)
        vertex_record(b, OP_VERTEX_NORMAL_UV, p[i][0], p[i][1], p[i][2], n, i < 4 ? (float)(i & 1) : 0.5f,
                      i < 4 ? (float)(i >> 1) : 1.0f, 0x1000, packed_rgb(30, 90 + 20 * i, 30), 40);
}

// ---- the hierarchy ---------------------------------------------------------------------------

void tree_definition(builder &b, const layout &l) {
    b.begin(OP_INSTANCE_DEFINITION).i16(0).i16(TREE_INSTANCE).end();
    b.push();
    object(b, "tree");
    b.push();
    uint32_t len = vertex_length(OP_VERTEX_NORMAL_UV);
    face_look k{40, 3, 2, 2, 0, 0};
    for (int i = 0; i < TREE_FACES; i++) {
        face(b, 9000000 + i, k);
        b.push();
        // Side i joins base corners i and i + 1 to the top. For the last side the remainder wraps
        // round to corner 0: offsets 192, 0 and 256 past tree_base.
        vertex_list(b, l.tree_base + i * len, l.tree_base + ((i + 1) % 4) * len, l.tree_base + 4 * len);
        b.pop();
    }
    b.pop();
    b.pop();
}

// What tile t looks like: its vertex kind decides light mode and texture, the seed the rest.
face_look tile_look(const layout &l, int t) {
    rng r{l.seed * 31 + (uint64_t)t};
    face_look k{};
    k.color = 1 + r.below(4);
    // Gives -1, 0 or 1, so about a third of the tiles have no material.
    k.material = (int16_t)((int)r.below(3) - 1);
    switch (tile_kind(t)) {
        case OP_VERTEX_COLOR:
            k.light_mode = 1;
            k.texture = -1;
            break;
        case OP_VERTEX_NORMAL:
            k.light_mode = 2;
            k.texture = -1;
            break;
        case OP_VERTEX_NORMAL_UV:
            k.light_mode = 3;
            k.texture = (int16_t)r.below(4);
            break;
        default:
            k.light_mode = 0;
            k.texture = (int16_t)r.below(4);
            break;
    }
    if (r.below(8) == 0) {
        k.flags = 0x10000000;  // packed face colour
        k.packed = packed_rgb(120, 100 + 20 * (int)r.below(4), 60);
    }
    return k;
}

// Nests a group, an LOD and then, side by side, the terrain object and the tree groups.
// face_number runs on across tiles and counts decals too; the return value is the number for the
// next tile's first face. Names have fixed widths and go into fixed fields, so the size is the
// same for each tile, which predicted_size needs.
uint64_t tile_hierarchy(builder &b, const layout &l, int t, uint64_t face_number) {
    char name[32];
    int ox, oy;
    tile_origin(l, t, &ox, &oy);
    std::snprintf(name, sizeof name, "g%06d", t % 1000000);
    group(b, name);
    std::snprintf(name, sizeof name, "tile_%07d_grp", t);
    long_id(b, name);
    b.push();
    std::snprintf(name, sizeof name, "l%06d", t % 1000000);
    lod(b, name, (ox + TILE / 2) * SPACING, (oy + TILE / 2) * SPACING);
    b.push();
    std::snprintf(name, sizeof name, "o%06d", t % 1000000);
    object(b, name);
    matrix(b, ox * SPACING, oy * SPACING, 0.0);
    std::snprintf(name, sizeof name, "tile_%07d_obj", t);
    long_id(b, name);
    b.push();
    face_look look = tile_look(l, t);
    face_look decal = look;
    decal.color = 20;
    decal.texture = -1;
    uint32_t len = vertex_length(tile_kind(t));
    uint32_t base = l.tile_base[t];
    // Vertex (1, 1) of tile 0 is number 33 + 1 = 34 and lies at 8 + 34 * 40 = 1368.
    auto at = [&](int lx, int ly) { return base + (uint32_t)(ly * TILE_VERTS + lx) * len; };
    int in_tile = 0;
    for (int cy = 0; cy < TILE; cy++) {
        for (int cx = 0; cx < TILE; cx++) {
            uint32_t a = at(cx, cy), c = at(cx + 1, cy), d = at(cx + 1, cy + 1), e = at(cx, cy + 1);
            // The cell is cut along the diagonal from a to d. Both triangles run counter-clockwise
            // seen from above, which agrees with the upward normals.
            const uint32_t tri[2][3] = {{a, c, d}, {a, d, e}};
            for (const auto &v : tri) {
                face_look k = look;
                // Faces 1020, 2041 and so on are hidden. The flag goes on a copy, so later faces
                // and the decal do not inherit it.
                if (face_number % HIDDEN_EVERY == HIDDEN_EVERY - 1) k.flags |= 0x04000000;
                face(b, face_number++, k);
                b.push();
                vertex_list(b, v[0], v[1], v[2]);
                b.pop();
                // Counts terrain triangles only: the 33rd, the 97th and so on get a decal, 32 in a
                // tile. generate works out the same number by formula, so the two must change
                // together.
                if (in_tile++ % SUBFACE_EVERY == SUBFACE_EVERY / 2) {
                    b.push_subface();
                    face(b, face_number++, decal);
                    b.push();
                    // The decal reuses the parent's three vertices and lies exactly on it, so it
                    // is stored as a subface of that face.
                    vertex_list(b, v[0], v[1], v[2]);
                    b.pop();
                    b.pop_subface();
                }
            }
        }
    }
    b.pop();
    // The trees hang beside the object, not below it, so the tile's matrix does not reach them and
    // they need world coordinates.
    rng r{l.seed ^ (0x5EEDull + (uint64_t)t)};
    for (int i = 0; i < TREES_PER_TILE; i++) {
        std::snprintf(name, sizeof name, "i%06d", (t * TREES_PER_TILE + i) % 1000000);
        group(b, name);
        // Draws 1 to 31, which keeps trees off the tile's edges. Standing on a grid vertex, a tree
        // takes the exact terrain height there.
        int lx = 1 + (int)r.below(TILE - 1), ly = 1 + (int)r.below(TILE - 1);
        matrix(b, (ox + lx) * SPACING, (oy + ly) * SPACING, height(l, ox + lx, oy + ly), 0.75f + 0.25f * i);
        b.push();
        b.begin(OP_INSTANCE_REFERENCE).i16(0).i16(TREE_INSTANCE).end();
        b.pop();
    }
    b.pop();
    b.pop();
    return face_number;
}

}  // namespace

// Writes the whole database (or only counts its bytes when the sink has no file).
static totals generate(const layout &l, sink &out) {
    builder b;
    totals n;
    header(b);
    rng r{l.seed ^ 0xC0102ull};
    color_palette(b, r);
    for (uint32_t i = 0; i < 4; i++) material(b, i, 0.6f + 0.1f * (float)i);
    static const char *textures[4] = {"grass.rgb", "rock.rgb", "sand.rgb", "field.rgb"};
    for (int i = 0; i < 4; i++) texture(b, i, textures[i]);
    // The record announces the size of the vertices that follow it. The tiles' vertices and the
    // tree's must add up to exactly that, less the 8 bytes of this record.
    b.begin(OP_VERTEX_PALETTE).i32(l.palette_size).end();
    out.flush(b);
    for (int t = 0; t < l.tiles; t++) {
        if (out.file)
            tile_vertices(b, l, t);
        else
            b.zeros((size_t)TILE_VERTS * TILE_VERTS * vertex_length(tile_kind(t)));
        // Flushing after each tile keeps memory use down to about one tile, whatever the size of
        // the file.
        out.flush(b);
    }
    tree_vertices(b);
    b.push();
    group(b, "world");
    long_id(b, "world_terrain");
    b.push();
    tree_definition(b, l);
    out.flush(b);
    uint64_t faces = 0;
    for (int t = 0; t < l.tiles; t++) {
        faces = tile_hierarchy(b, l, t, faces);
        out.flush(b);
    }
    b.pop();
    b.pop();
    out.flush(b);
    n.bytes = out.written;
    // Edge vertices are counted in each tile that repeats them: one tile gives 1089 + 5 = 1094.
    n.vertices = (uint64_t)l.tiles * TILE_VERTS * TILE_VERTS + TREE_VERTS;
    n.subfaces = (uint64_t)l.tiles * ((2 * TILE * TILE + SUBFACE_EVERY - 1 - SUBFACE_EVERY / 2) / SUBFACE_EVERY);
    // The four faces of the tree definition are not in this count, since face numbers start at 0
    // with the first tile.
    n.triangles = faces - n.subfaces;
    return n;
}

// The size of a database of `tiles` tiles, from the size of one tile's hierarchy (the same
// for every tile) and the palette's size.
static uint64_t predicted_size(uint64_t seed, int tiles) {
    layout one = make_layout(seed, 1);
    sink counter;
    uint64_t with_one = generate(one, counter).bytes;
    builder b;
    uint64_t per_tile_records = [&] {
        tile_hierarchy(b, one, 0, 0);
        return (uint64_t)b.size();
    }();
    layout l = make_layout(seed, tiles);
    // Takes the size of a one-tile database, swaps in the larger palette and adds the hierarchies
    // of the other tiles. No large database has to be generated.
    return with_one - (uint64_t)one.palette_size + (uint64_t)l.palette_size + (uint64_t)(tiles - 1) * per_tile_records;
}

// A tile has 2048 triangles, so a million give 488 tiles. Small requests still give one tile.
int tiles_for_triangles(double triangles) { return std::max(1, (int)std::lround(triangles / (2.0 * TILE * TILE))); }

int tiles_for_megabytes(uint64_t seed, double megabytes) {
    // The size grows linearly with the tile count. Tiles cycle through the four vertex
    // kinds: average over one cycle.
    double target = megabytes * 1e6;
    // The four tiles between the two sizes cover each vertex kind once, so a quarter of the
    // difference is the average tile.
    uint64_t one = predicted_size(seed, 1), five = predicted_size(seed, 5);
    double per_tile = (double)(five - one) / 4.0;
    return std::max(1, (int)std::lround((target - (double)one) / per_tile) + 1);
}

int write(const char *path, uint64_t seed, int tiles, totals *result) {
    // The layout comes first because it may end the program over an oversized palette, and an
    // existing output file is then left untouched.
    layout l = make_layout(seed, tiles);
    sink out;
    out.file = std::fopen(path, "wb");
    if (!out.file) return 0;
    std::setvbuf(out.file, nullptr, _IOFBF, 1 << 20);
    totals n = generate(l, out);
    // With a 1 MiB buffer the last bytes may reach the disk only here, so a failed close counts as
    // a failed write.
    if (std::fclose(out.file) != 0) return 0;
    if (result) *result = n;
    return 1;
}

// ---- other shapes ----------------------------------------------------------------------------

namespace {

constexpr int GRID_W = 1024;             // vertices in a row of a shape's grid
constexpr int DEEP_CHAIN = 65000;        // groups in one chain of the deep shape
constexpr int WIDE_OBJECT_EVERY = 1024;  // a small object among the wide group's faces
constexpr int SEGMENT_FACES = 32768;     // faces of one segment of the middle shape
constexpr size_t FLUSH_AT = 1 << 20;

// A grid of GRID_W vertices a row, one vertex kind, starting at palette offset `base`; the
// triangles of cell (cx, cy) are faces 2 (cy (GRID_W - 1) + cx) and the one after.
struct grid {
    uint32_t base;
    uint16_t kind;
    int rows;
    int gy;  // first row in the height field
    uint32_t at(int x, int y) const { return base + (uint32_t)(y * GRID_W + x) * vertex_length(kind); }
    // Even k is the lower triangle of a cell, odd k the upper. For k = 2047 the cell is 1023, the
    // first one in the second row of cells, and the corners are (0, 1), (1, 2) and (0, 2).
    void triangle(uint64_t k, uint32_t v[3]) const {
        uint64_t cell = k / 2;
        int cx = (int)(cell % (GRID_W - 1)), cy = (int)(cell / (GRID_W - 1));
        uint32_t a = at(cx, cy), c = at(cx + 1, cy), d = at(cx + 1, cy + 1), e = at(cx, cy + 1);
        v[0] = a;
        v[1] = k % 2 ? d : c;
        v[2] = k % 2 ? e : d;
    }
    uint64_t bytes() const { return (uint64_t)rows * GRID_W * vertex_length(kind); }
};

// A row of cells holds 2046 faces and needs a vertex row on either side: 2046 faces take 2 rows,
// and 2047 take 3.
int rows_for_faces(uint64_t faces) {
    uint64_t cells = (faces + 1) / 2;
    return (int)((cells + GRID_W - 2) / (GRID_W - 1)) + 1;
}

// What a shape function carries along: the buffer, the height field and the totals. The sink is
// held by reference and must outlive it.
struct shape_out {
    sink &out;
    builder b;
    layout l;
    shape_totals n;
    shape_out(sink &o, uint64_t seed) : out(o), l(make_layout(seed, 0)) {}
    // Called between records, so the buffer holds little more than 1 MiB at a time. What stays
    // behind goes out in the last flush of generate_shape.
    void maybe_flush() {
        if (b.size() >= FLUSH_AT) out.flush(b);
    }
};

void grid_row(shape_out &o, const grid &g, int y) {
    builder &b = o.b;
    // A counting run needs just the right number of bytes, so the costly heights and normals are
    // skipped.
    if (!o.out.file) {
        b.zeros((size_t)GRID_W * vertex_length(g.kind));
        return;
    }
    int gy = g.gy + y;
    rng r{o.l.seed ^ (0x6A09E667ull * (uint64_t)(gy + 1))};
    for (int x = 0; x < GRID_W; x++) {
        double z = height(o.l, x, gy);
        double dx = height(o.l, x + 1, gy) - height(o.l, x - 1, gy);
        double dy = height(o.l, x, gy + 1) - height(o.l, x, gy - 1);
        double len = std::sqrt(dx * dx + dy * dy + 4 * SPACING * SPACING);
        float nrm[3] = {(float)(-dx / len), (float)(-dy / len), (float)(2 * SPACING / len)};
        int shade = 90 + (int)std::clamp(z, -40.0, 60.0);
        // Unlike the tiles, these vertices carry world coordinates, as no matrix stands above the
        // grid.
        vertex_record(b, g.kind, x * SPACING, gy * SPACING, z, nrm, (float)x / (GRID_W - 1), (float)(gy % 1024) / 1023,
                      0x1000, packed_rgb(shade / 2, shade, shade / 3 + (int)r.below(16)), 1 + r.below(32));
    }
}

// A vertex palette record and the grid's vertices; `extra` bytes of further vertices follow
// (written by the caller).
void grid_palette(shape_out &o, const grid &g, uint64_t extra = 0) {
    // The announced size includes the extra bytes, so the caller must write exactly that many
    // straight afterwards. It also adds those vertices to the total itself.
    uint64_t size = 8 + g.bytes() + extra;
    if (size > 0x7FFFFFFF) {
        std::fprintf(stderr, "fltgen: the shape needs a vertex palette larger than 2 GiB\n");
        std::exit(2);
    }
    o.b.begin(OP_VERTEX_PALETTE).i32((int32_t)size).end();
    for (int y = 0; y < g.rows; y++) {
        grid_row(o, g, y);
        o.maybe_flush();
    }
    o.n.vertices += (uint64_t)g.rows * GRID_W;
    o.n.palettes++;
}

// A face and its vertex list one level down.
void triangle(shape_out &o, const face_look &k, const uint32_t v[3]) {
    // The running total doubles as the face's number, so it covers each face written through here.
    face(o.b, o.n.faces++, k);
    o.b.push();
    vertex_list(o.b, v[0], v[1], v[2]);
    o.b.pop();
    o.maybe_flush();
}

// Header, colour palette, materials and textures, as the tiled shape has them.
void prelude(shape_out &o, int materials, int textures) {
    header(o.b);
    rng r{o.l.seed ^ 0xC0102ull};
    color_palette(o.b, r);
    for (int i = 0; i < materials; i++) material(o.b, (uint32_t)i, 0.6f + 0.1f * (float)i);
    static const char *names[4] = {"grass.rgb", "rock.rgb", "sand.rgb", "field.rgb"};
    for (int i = 0; i < textures; i++) texture(o.b, i, names[i]);
}

face_look plain_look(uint64_t seed, uint64_t which) {
    // The which argument picks a separate random stream, so shapes or parts with different numbers
    // get their own looks from one seed.
    rng r{seed * 131 + which};
    face_look k{};
    k.color = 1 + r.below(8);
    k.material = (int16_t)r.below(4);
    k.texture = -1;
    k.light_mode = 2;
    return k;
}

void flat(shape_out &o, uint64_t faces) {
    // A converter's layout: header, colour palette, one material, the palette, and the faces
    // in the header's own list.
    prelude(o, 1, 0);
    grid g{8, OP_VERTEX_NORMAL, rows_for_faces(faces), 0};
    grid_palette(o, g);
    o.b.push();
    face_look k = plain_look(o.l.seed, 0);
    // Just one material was written, while plain_look may pick any of four.
    k.material = 0;
    uint32_t v[3];
    for (uint64_t i = 0; i < faces; i++) {
        g.triangle(i, v);
        triangle(o, k, v);
    }
    o.b.pop();
    o.n.depth = 2;
}

// Each group holds one triangle and the next group, so there are as many faces as groups. Past
// 65000 groups a new chain starts under the header: 200000 groups give three full chains and one
// of 5000.
void deep(shape_out &o, uint64_t groups) {
    prelude(o, 4, 4);
    grid g{8, OP_VERTEX_NORMAL, rows_for_faces(groups), 0};
    grid_palette(o, g);
    o.b.push();
    face_look k = plain_look(o.l.seed, 1);
    uint32_t v[3];
    char name[16];
    for (uint64_t done = 0; done < groups;) {
        uint64_t chain = std::min<uint64_t>(DEEP_CHAIN, groups - done);
        for (uint64_t i = 0; i < chain; i++) {
            std::snprintf(name, sizeof name, "d%06llu", (unsigned long long)((done + i) % 1000000));
            group(o.b, name);
            o.b.push();
            g.triangle(done + i, v);
            triangle(o, k, v);
        }
        // The whole chain is closed at once, one pop for each group opened above.
        for (uint64_t i = 0; i < chain; i++) {
            o.b.pop();
            o.maybe_flush();
        }
        // The two extra levels are the header's list and the one below a face. The last chain may
        // be shorter, hence the maximum.
        o.n.depth = std::max<uint64_t>(o.n.depth, chain + 2);
        done += chain;
    }
    o.b.pop();
}

void wide(shape_out &o, uint64_t faces) {
    prelude(o, 4, 4);
    grid g{8, OP_VERTEX_NORMAL, rows_for_faces(faces), 0};
    grid_palette(o, g);
    o.b.push();
    group(o.b, "wide");
    long_id(o.b, "wide_group");
    o.b.push();
    face_look k = plain_look(o.l.seed, 2);
    face_look other = plain_look(o.l.seed, 3);
    uint32_t v[3];
    char name[16];
    for (uint64_t i = 0; i < faces;) {
        // The first object comes at face 1023 and takes faces 1023 and 1024. The second test keeps
        // the pair from running past the requested count.
        if (i % WIDE_OBJECT_EVERY == WIDE_OBJECT_EVERY - 1 && i + 2 <= faces) {
            std::snprintf(name, sizeof name, "o%06llu", (unsigned long long)(i / WIDE_OBJECT_EVERY % 1000000));
            object(o.b, name);
            o.b.push();
            for (int j = 0; j < 2; j++, i++) {
                g.triangle(i, v);
                triangle(o, other, v);
            }
            o.b.pop();
            // The inner loop has already moved i on by two.
            continue;
        }
        g.triangle(i, v);
        triangle(o, k, v);
        i++;
    }
    o.b.pop();
    o.b.pop();
    o.n.depth = 4;
}

void big_palette(shape_out &o, uint64_t vertices) {
    prelude(o, 4, 4);
    // Rows cycle through the four vertex kinds; row y starts at offset(y).
    int rows = (int)std::max<uint64_t>(2, (vertices + GRID_W - 1) / GRID_W);
    static const uint16_t kinds[4] = {OP_VERTEX_COLOR, OP_VERTEX_NORMAL, OP_VERTEX_NORMAL_UV, OP_VERTEX_UV};
    uint64_t cycle = 0;
    for (uint16_t kind : kinds) cycle += (uint64_t)GRID_W * vertex_length(kind);
    // A full cycle of four rows takes 1024 * 208 = 212992 bytes, so row 5 starts at 8 + 212992 +
    // 40960 = 253960. For y equal to rows it gives the size of the whole palette.
    auto offset = [&](int y) {
        uint64_t off = 8 + (uint64_t)(y / 4) * cycle;
        for (int i = 0; i < y % 4; i++) off += (uint64_t)GRID_W * vertex_length(kinds[i]);
        return off;
    };
    uint64_t size = offset(rows);
    if (size > 0x7FFFFFFF) {
        std::fprintf(stderr, "fltgen: the shape needs a vertex palette larger than 2 GiB\n");
        std::exit(2);
    }
    o.b.begin(OP_VERTEX_PALETTE).i32((int32_t)size).end();
    for (int y = 0; y < rows; y++) {
        // A one-row grid is enough here: grid_row uses its kind and its place in the height field,
        // not its base.
        grid_row(o, grid{0, kinds[y % 4], 1, y}, 0);
        o.maybe_flush();
    }
    o.n.vertices = (uint64_t)rows * GRID_W;
    o.n.palettes = 1;
    o.b.push();
    group(o.b, "palette");
    o.b.push();
    // One triangle a row, between this row and the next, across the grid.
    for (int y = 0; y + 1 < rows; y++) {
        face_look k = plain_look(o.l.seed, 4 + (uint64_t)(y % 4));
        k.light_mode = (uint8_t)(y % 4);
        // The column moves on by 37 a row and wraps below 1023, so x + 1 is still a column of the
        // grid. Row 28 gives 1036 - 1023 = 13.
        int x = (int)((uint64_t)y * 37 % (GRID_W - 1));
        uint32_t len = vertex_length(kinds[y % 4]), next = vertex_length(kinds[(y + 1) % 4]);
        uint32_t v[3] = {(uint32_t)(offset(y) + (uint64_t)x * len), (uint32_t)(offset(y) + (uint64_t)(x + 1) * len),
                         (uint32_t)(offset(y + 1) + (uint64_t)(x + 1) * next)};
        triangle(o, k, v);
    }
    o.b.pop();
    o.b.pop();
    o.n.depth = 4;
}

// The middle shape's pyramid: four faces over five vertices at `base` (kind 70).
void pyramid_vertices(shape_out &o) {
    if (!o.out.file) {
        o.b.zeros((size_t)TREE_VERTS * vertex_length(OP_VERTEX_NORMAL_UV));
        return;
    }
    tree_vertices(o.b);
}

// Splits the faces into segments, each with its own texture, vertex palette and instance
// definition inside the hierarchy. Offsets restart at 8 in each segment, so they make sense only
// with that segment's palette. The pyramid's four faces per segment come on top of the requested
// number.
void middle(shape_out &o, uint64_t faces) {
    prelude(o, 4, 4);
    uint64_t segments = std::max<uint64_t>(1, (faces + SEGMENT_FACES - 1) / SEGMENT_FACES);
    // Definition numbers are signed 16-bit values that start at 1.
    if (segments > 32767) {
        std::fprintf(stderr, "fltgen: the shape needs more than 32767 instance definitions\n");
        std::exit(2);
    }
    o.b.push();
    group(o.b, "world");
    o.b.push();
    uint32_t v[3];
    char name[32];
    uint64_t face_at = 0;
    for (uint64_t s = 0; s < segments; s++) {
        // With 40000 faces the segments get 32768 and 7232. The inner minimum keeps the unsigned
        // subtraction from wrapping.
        uint64_t here = std::min<uint64_t>(SEGMENT_FACES, faces - std::min(faces, face_at));
        // Every segment's grid continues the height field below the one before.
        grid g{8, OP_VERTEX_NORMAL, rows_for_faces(std::max<uint64_t>(here, 2)),
               (int)(s * (SEGMENT_FACES / 2 / (GRID_W - 1) + 2))};
        uint32_t tree = (uint32_t)(8 + g.bytes());
        std::snprintf(name, sizeof name, "s%06llu", (unsigned long long)s);
        group(o.b, name);
        std::snprintf(name, sizeof name, "segment_%06llu.rgb", (unsigned long long)s);
        texture(o.b, 4 + (int32_t)s, name);
        grid_palette(o, g, (uint64_t)TREE_VERTS * vertex_length(OP_VERTEX_NORMAL_UV));
        pyramid_vertices(o);
        o.n.vertices += TREE_VERTS;
        o.b.push();
        int16_t number = (int16_t)(s + 1);
        o.b.begin(OP_INSTANCE_DEFINITION).i16(0).i16(number).end();
        o.b.push();
        object(o.b, "tree");
        o.b.push();
        uint32_t len = vertex_length(OP_VERTEX_NORMAL_UV);
        face_look t{40, (int16_t)(4 + s), 2, 3, 0, 0};
        for (int i = 0; i < TREE_FACES; i++) {
            uint32_t p[3] = {tree + i * len, tree + ((i + 1) % 4) * len, tree + 4 * len};
            triangle(o, t, p);
        }
        o.b.pop();
        o.b.pop();
        o.n.instances++;
        face_look k = plain_look(o.l.seed, 8 + s % 16);
        rng r{o.l.seed ^ (0xB5ull + s)};
        for (uint64_t i = 0; i < here; i++) {
            g.triangle(i, v);
            triangle(o, k, v);
            // Halfway through and after the last face, which in a segment of one or two faces is
            // the same moment and happens once.
            if (i == here / 2 || i + 1 == here) {
                // References to this segment's definition and to an earlier one.
                for (int16_t ref : {number, (int16_t)(1 + r.below((uint32_t)number))}) {
                    group(o.b, "ref");
                    matrix(o.b, r.below(GRID_W) * SPACING, (g.gy + r.below(16)) * SPACING, 0.0, 0.8f);
                    o.b.push();
                    o.b.begin(OP_INSTANCE_REFERENCE).i16(0).i16(ref).end();
                    o.b.pop();
                }
            }
        }
        o.b.pop();
        face_at += here;
    }
    o.b.pop();
    o.b.pop();
    o.n.depth = 6;
}

// A unit is a face for flat, wide and middle, a group for deep and a vertex for palette. The tiled
// shape produces nothing here, as it goes through write.
shape_totals generate_shape(shape s, uint64_t seed, uint64_t units, sink &out) {
    shape_out o(out, seed);
    switch (s) {
        case shape::flat: flat(o, units); break;
        case shape::deep: deep(o, units); break;
        case shape::wide: wide(o, units); break;
        case shape::palette: big_palette(o, units); break;
        case shape::middle: middle(o, units); break;
        case shape::tiled: break;
    }
    out.flush(o.b);
    o.n.bytes = out.written;
    return o.n;
}

// The position of a name is the value of its enumerator, because both lookups below convert by
// cast. A new shape also needs the loop count in shape_from_name raised.
const char *const SHAPE_NAMES[] = {"tiled", "flat", "deep", "wide", "palette", "middle"};

}  // namespace

int shape_from_name(const char *name, shape *result) {
    for (int i = 0; i < 6; i++) {
        if (std::strcmp(name, SHAPE_NAMES[i]) == 0) {
            *result = (shape)i;
            return 1;
        }
    }
    return 0;
}

const char *shape_name(shape s) { return SHAPE_NAMES[(int)s]; }

uint64_t units_for_megabytes(shape s, uint64_t seed, double megabytes) {
    if (s == shape::tiled) return (uint64_t)tiles_for_megabytes(seed, megabytes);
    // The size grows linearly with the units but for the rounding of grid rows and segments:
    // measure two counts and take the line through them.
    uint64_t u1 = 200000, u2 = 400000;
    // A vertex takes far fewer bytes than a face with its list, so this shape is measured at
    // larger counts.
    if (s == shape::palette) u1 *= 8, u2 *= 8;
    sink counter1, counter2;
    double s1 = (double)generate_shape(s, seed, u1, counter1).bytes;
    double s2 = (double)generate_shape(s, seed, u2, counter2).bytes;
    // If 200000 units took 20 MB and 400000 took 40 MB, a target of 50 MB would give 200000 + 30 *
    // 200000 / 20 = 500000. Targets too small for the line end up at one unit.
    double units = (double)u1 + (megabytes * 1e6 - s1) * (double)(u2 - u1) / (s2 - s1);
    return (uint64_t)std::max(1.0, std::round(units));
}

int write_shape(const char *path, shape s, uint64_t seed, uint64_t units, shape_totals *result) {
    sink out;
    out.file = std::fopen(path, "wb");
    if (!out.file) return 0;
    std::setvbuf(out.file, nullptr, _IOFBF, 1 << 20);
    shape_totals n = generate_shape(s, seed, units, out);
    if (std::fclose(out.file) != 0) return 0;
    // The totals are handed over only after a successful close, so on failure the caller's copy is
    // unchanged.
    if (result) *result = n;
    return 1;
}

}  // namespace terrain
