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

// Builds a terrain database as a stream of records whose content follows from a seed and a tile
// count. A layout pass first fixes the palette offset of each tile's vertices, so the vertex
// lists, written after the palette, can refer to them without a lookup. The generator then emits
// attributes, vertices and hierarchy through a byte builder that is flushed to a sink, which
// writes the bytes or only counts them. Record lengths do not depend on random values, and the
// size prediction that turns megabytes into tiles rests on this.
constexpr int TILE = 32;              // cells along a tile's side
constexpr int TILE_VERTS = TILE + 1;  // vertices along a tile's side (edges repeat in the next tile)
constexpr double SPACING = 10.0;      // metres between grid vertices
constexpr int SUBFACE_EVERY = 64;     // one face in so many carries a decal
constexpr int HIDDEN_EVERY = 1021;    // one face in so many is hidden
constexpr int TREES_PER_TILE = 2;
// Links the tree's definition to the references in the tiles; both sides must use the same number.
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
// Tiles cycle through the four kinds, so tile 5 has the kind of tile 1. Palette layout, vertices
// and face look all ask here and therefore agree.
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
    // The top 53 bits over 2 to the 53rd: an exact double in [0, 1).
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    // n must not be zero. The remainder favours low values slightly, which does not matter for the
    // small ranges used here.
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

// Red is in the lowest byte and the top byte is fixed at 255: (30, 90, 30) gives 0xFF1E5A1E.
// Components must be within 0 to 255, or they spill into their neighbours.
uint32_t packed_rgb(int r, int g, int b) { return 0xFF000000u | (uint32_t)b << 16 | (uint32_t)g << 8 | (uint32_t)r; }
// Colour reference of format revision 1500 and later: palette index times 128 plus intensity.
uint32_t color_ref(uint32_t index) { return index * 128 + 127; }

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
    // Rounded up so that the grid is about square: 5 tiles make rows of 3, the last one partly
    // filled.
    l.tiles_x = (int)std::ceil(std::sqrt((double)tiles));
    rng r{seed};
    // Four random angles in [0, 2 pi) shift the waves in height, which is how the seed changes the
    // shape of the terrain.
    for (double &p : l.phase) p = r.unit() * 6.283185307179586;
    // Offsets count from the start of the palette record, whose header and size field take 8
    // bytes, so the first vertex is at 8. With 33 * 33 vertices of 40 bytes in tile 0, tile 1
    // starts at 43568.
    uint64_t off = 8;
    for (int t = 0; t < tiles; t++) {
        l.tile_base.push_back((uint32_t)off);
        off += (uint64_t)TILE_VERTS * TILE_VERTS * vertex_length(tile_kind(t));
    }
    l.tree_base = (uint32_t)off;
    off += (uint64_t)TREE_VERTS * vertex_length(OP_VERTEX_NORMAL_UV);
    // The sum is kept in 64 bits so that it cannot wrap before this test. The size field is a
    // signed 32-bit number, and leaving here means that no truncated offset is ever used.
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

// Global grid position of a tile's first corner, row by row: with 3 tiles per row, tile 4 starts
// at (32, 32).
void tile_origin(const layout &l, int t, int *gx, int *gy) {
    *gx = (t % l.tiles_x) * TILE;
    *gy = (t / l.tiles_x) * TILE;
}

// ---- output --------------------------------------------------------------------------------

struct sink {
    FILE *file = nullptr;  // null: count only
    uint64_t written = 0;
    // Hands over the builder's bytes and empties it, so buffer positions taken earlier no longer
    // hold. Call it between records only. The bytes are counted with or without a file, which lets
    // one generator serve for writing and for measuring; a short write ends the program.
    void flush(builder &b) {
        if (file && !b.bytes.empty() && std::fwrite(b.bytes.data(), 1, b.bytes.size(), file) != b.bytes.size()) {
            std::perror("fltgen: write");
            std::exit(2);
        }
        written += b.bytes.size();
        b.bytes.clear();
    }
};

// Zeros up to `offset` bytes into the record that starts at `start`.
void pad_to(builder &b, size_t start, size_t offset) {
    if (b.size() < start + offset) b.zeros(start + offset - b.size());
}

void header(builder &b) {
    size_t at = b.size();
    // The time stamp is fixed text, so equal arguments give files that are equal byte for byte.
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
        int g = 60 + (int)r.below(140);
        // Red reaches at most 99 + 39 = 138 and blue 66, so packed_rgb's limits hold for the whole
        // range of g, 60 to 199.
        b.u32(packed_rgb(g / 2 + (int)r.below(40), g, g / 3));
    }
    b.end();
}

void material(builder &b, uint32_t index, float shade) {
    b.begin(OP_MATERIAL).u32(index).text("mat" + std::to_string(index), 12).u32(1);
    b.f32(0.2f * shade).f32(0.2f * shade).f32(0.2f * shade);  // ambient
    b.f32(shade).f32(shade * 0.9f).f32(shade * 0.8f);         // diffuse
    b.f32(0.1f).f32(0.1f).f32(0.1f);                          // specular
    b.f32(0).f32(0).f32(0);                                   // emissive
    b.f32(16.0f + 8.0f * (float)index).f32(1.0f).u32(0);      // shininess, alpha, spare
    b.end();
}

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

void lod(builder &b, const std::string &id, double cx, double cy) {
    // The two distances make the tile visible from 0 to 20000 metres.
    b.begin(OP_LOD).text(id, 8).i32(0).f64(20000.0).f64(0.0).i16(0).i16(0).i32(0);
    // cx and cy are world coordinates in metres, as the LOD stands above the object whose matrix
    // moves the tile.
    b.f64(cx).f64(cy).f64(0.0).f64(0.0).f64(TILE * SPACING).end();
}

// A translation, stored as OpenFlight does: row-major, translation in the fourth row.
void matrix(builder &b, double tx, double ty, double tz, float scale = 1.0f) {
    // Ancillary to the record before it: callers emit it right after the object or group that it
    // is to move.
    b.begin(OP_MATRIX);
    float m[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, (float)tx, (float)ty, (float)tz, 1};
    for (float v : m) b.f32(v);
    b.end();
}

void vertex_record(builder &b, uint16_t kind, double x, double y, double z, const float n[3], float u, float v,
                   uint16_t flags, uint32_t packed, uint32_t index) {
    // The order of the optional fields is fixed: normal, then texture coordinates, then the
    // colours. A kind without one of them ignores that argument, so callers may pass all of them.
    b.begin(kind).u16((uint16_t)color_ref(index)).u16(flags).f64(x).f64(y).f64(z);
    if (kind == OP_VERTEX_NORMAL || kind == OP_VERTEX_NORMAL_UV) b.f32(n[0]).f32(n[1]).f32(n[2]);
    if (kind == OP_VERTEX_NORMAL_UV || kind == OP_VERTEX_UV) b.f32(u).f32(v);
    b.u32(packed).u32(index);
    // Kinds 69 and 70 are padded to a multiple of 8 bytes, as most writers store them.
    if (kind == OP_VERTEX_NORMAL || kind == OP_VERTEX_NORMAL_UV) b.u32(0);
    b.end();
}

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
    // Six digits and the letter leave room for a terminator in the 8-byte field. Numbers wrap at a
    // million, so names can repeat: the tree's face 9000000 is also f000000.
    std::snprintf(id, sizeof id, "f%06llu", (unsigned long long)(number % 1000000));
    b.begin(OP_FACE).text(id, 8).i32(0).i16(0).u8(0).u8(0);
    b.u16((uint16_t)color_ref(k.color)).u16(0xFFFF).u8(0).u8(0).i16(-1);
    b.i16(k.texture).i16(k.material).i16(0).i16(0).i32(0).u16(0).u8(0).u8(0);
    b.u32(k.flags).u8(k.light_mode).u8(0).u16(0).u32(0);
    // The colour reference is stored a second time in 32 bits, beside the 16-bit one above; both
    // come from the same palette index.
    b.u32(k.packed).u32(0).i16(-1).i16(0).u32(color_ref(k.color)).u32(0xFFFFFFFFu).i16(0).i16(-1);
    b.end();
}

void vertex_list(builder &b, uint32_t a, uint32_t c, uint32_t d) { b.begin(OP_VERTEX_LIST).u32(a).u32(c).u32(d).end(); }

// ---- the palette -----------------------------------------------------------------------------

void tile_vertices(builder &b, const layout &l, int t) {
    uint16_t kind = tile_kind(t);
    int ox, oy;
    tile_origin(l, t, &ox, &oy);
    // Each tile has its own generator, so its vertices do not depend on which tiles were written
    // before. With t + 1, tile 0 does not start from the bare seed, which already drives the
    // phases.
    rng r{l.seed ^ (0xA5A5A5A5ull * (uint64_t)(t + 1))};
    // Row by row, x fastest. The offset formula in tile_hierarchy assumes this order.
    for (int ly = 0; ly < TILE_VERTS; ly++) {
        for (int lx = 0; lx < TILE_VERTS; lx++) {
            int gx = ox + lx, gy = oy + ly;
            double z = height(l, gx, gy);
            // Height differences across two cells give the slope. The normal is (-dx, -dy, 20)
            // divided by its length; on flat ground that is (0, 0, 1), and the length is never
            // below 20, so the division is always defined.
            double dx = height(l, gx + 1, gy) - height(l, gx - 1, gy);
            double dy = height(l, gx, gy + 1) - height(l, gx, gy - 1);
            double len = std::sqrt(dx * dx + dy * dy + 4 * SPACING * SPACING);
            float n[3] = {(float)(-dx / len), (float)(-dy / len), (float)(2 * SPACING / len)};
            // Higher ground is lighter: the clamp keeps shade between 50 and 150, and so all three
            // components within a byte.
            int shade = 90 + (int)std::clamp(z, -40.0, 60.0);
            uint32_t packed = packed_rgb(shade / 2, shade, shade / 3 + (int)r.below(16));
            // Most vertices bring their own packed colour; a few take the face's.
            uint16_t flags = r.below(16) == 0 ? 0x2000 : 0x1000;
            // x and y are relative to the tile, because the object's matrix adds its origin; z is
            // already the final height. Texture coordinates run from 0 to 1 across the tile.
            vertex_record(b, kind, lx * SPACING, ly * SPACING, z, n, (float)lx / TILE, (float)ly / TILE, flags, packed,
                          1 + r.below(32));
        }
    }
}

void tree_vertices(builder &b) {
    const double p[TREE_VERTS][3] = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}, {0, 0, 9}};
    const float n[3] = {0, 0, 1};
    // The base corners go round the square and get the texture corners (0,0), (1,0), (0,1), (1,1);
    // the top takes the middle of the upper edge. Green rises from 90 to 170.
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
        // Two neighbouring base corners and the top. The remainder closes the ring: the last side
        // joins corners 3 and 0.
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
    // About one tile in eight has a packed face colour. The flag and the value are set together,
    // as packed is zero otherwise.
    if (r.below(8) == 0) {
        k.flags = 0x10000000;  // packed face colour
        k.packed = packed_rgb(120, 100 + 20 * (int)r.below(4), 60);
    }
    return k;
}

// Writes one tile as group, LOD and object with its faces, followed by its trees, and returns the
// next free face number for the following tile. Names are padded to a fixed width and counts do
// not vary, so each tile's records take the same space.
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
    // Copied before the hidden flag can be added, so a decal is never hidden, even when its own
    // number would be due.
    face_look decal = look;
    decal.color = 20;
    decal.texture = -1;
    uint32_t len = vertex_length(tile_kind(t));
    uint32_t base = l.tile_base[t];
    // Offset of a vertex from its place in the tile: at(1, 0) is one record after the base, at(0,
    // 1) is 33 records after it.
    auto at = [&](int lx, int ly) { return base + (uint32_t)(ly * TILE_VERTS + lx) * len; };
    int in_tile = 0;
    for (int cy = 0; cy < TILE; cy++) {
        for (int cx = 0; cx < TILE; cx++) {
            // The cell's corners counter-clockwise from the lower left; both triangles share the
            // diagonal from a to d and keep that winding.
            uint32_t a = at(cx, cy), c = at(cx + 1, cy), d = at(cx + 1, cy + 1), e = at(cx, cy + 1);
            const uint32_t tri[2][3] = {{a, c, d}, {a, d, e}};
            for (const auto &v : tri) {
                face_look k = look;
                // Faces 1020, 2041 and so on; decals use up numbers too.
                if (face_number % HIDDEN_EVERY == HIDDEN_EVERY - 1) k.flags |= 0x04000000;
                face(b, face_number++, k);
                b.push();
                vertex_list(b, v[0], v[1], v[2]);
                b.pop();
                // Hits triangles 32, 96, up to 2016: 32 decals per tile. The counter skips decals
                // and restarts with each tile, which keeps this number constant for the size
                // prediction and the totals.
                if (in_tile++ % SUBFACE_EVERY == SUBFACE_EVERY / 2) {
                    // The decal reuses the triangle's three vertices and sits in a subface level
                    // directly after the face it belongs to.
                    b.push_subface();
                    face(b, face_number++, decal);
                    b.push();
                    vertex_list(b, v[0], v[1], v[2]);
                    b.pop();
                    b.pop_subface();
                }
            }
        }
    }
    // Leaves the object's level but stays below the LOD, so the tree groups are siblings of the
    // object and switch with it.
    b.pop();
    rng r{l.seed ^ (0x5EEDull + (uint64_t)t)};
    for (int i = 0; i < TREES_PER_TILE; i++) {
        std::snprintf(name, sizeof name, "i%06d", (t * TREES_PER_TILE + i) % 1000000);
        group(b, name);
        // From 1 to 31, so a tree never stands on a tile's edge.
        int lx = 1 + (int)r.below(TILE - 1), ly = 1 + (int)r.below(TILE - 1);
        // Outside the object, hence world coordinates, with the ground height as z. The first tree
        // is scaled by 0.75 and the second by 1.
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
    // A generator of its own keeps the palette colours independent of the draws made for the
    // terrain.
    rng r{l.seed ^ 0xC0102ull};
    color_palette(b, r);
    for (uint32_t i = 0; i < 4; i++) material(b, i, 0.6f + 0.1f * (float)i);
    static const char *textures[4] = {"grass.rgb", "rock.rgb", "sand.rgb", "field.rgb"};
    for (int i = 0; i < 4; i++) texture(b, i, textures[i]);
    // Announces the size computed by make_layout; the vertex records that follow must add up to it
    // exactly.
    b.begin(OP_VERTEX_PALETTE).i32(l.palette_size).end();
    out.flush(b);
    for (int t = 0; t < l.tiles; t++) {
        // When only counting, zeros of the right length replace the vertices and spare the height
        // calculations. Flushing per tile keeps the buffer to about one tile's size.
        if (out.file)
            tile_vertices(b, l, t);
        else
            b.zeros((size_t)TILE_VERTS * TILE_VERTS * vertex_length(tile_kind(t)));
        out.flush(b);
    }
    // Comes last in the palette, where make_layout put tree_base.
    tree_vertices(b);
    b.push();
    group(b, "world");
    long_id(b, "world_terrain");
    b.push();
    // The definition comes before the tiles, ahead of the first reference to it.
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
    n.vertices = (uint64_t)l.tiles * TILE_VERTS * TILE_VERTS + TREE_VERTS;
    // Counts the triangles whose number leaves remainder 32 when divided by 64: (2048 + 63 - 32) /
    // 64 = 32 per tile. It must change together with the test in tile_hierarchy.
    n.subfaces = (uint64_t)l.tiles * ((2 * TILE * TILE + SUBFACE_EVERY - 1 - SUBFACE_EVERY / 2) / SUBFACE_EVERY);
    // Decals are subtracted, and the tree definition's four faces were never in the running
    // number.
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
    // Swaps the one-tile palette for the real one and adds the records of the other tiles. Only a
    // single tile is ever generated, whatever the count.
    return with_one - (uint64_t)one.palette_size + (uint64_t)l.palette_size + (uint64_t)(tiles - 1) * per_tile_records;
}

// A tile has 2048 triangles, decals not counted: a million gives 488.28 and so 488 tiles. The
// result is at least 1.
int tiles_for_triangles(double triangles) { return std::max(1, (int)std::lround(triangles / (2.0 * TILE * TILE))); }

int tiles_for_megabytes(uint64_t seed, double megabytes) {
    // The size grows linearly with the tile count. Tiles cycle through the four vertex
    // kinds: average over one cycle.
    double target = megabytes * 1e6;
    // Going from one tile to five adds tiles 1 to 4, one of each kind, so a quarter of the
    // difference is the average tile.
    uint64_t one = predicted_size(seed, 1), five = predicted_size(seed, 5);
    double per_tile = (double)(five - one) / 4.0;
    // The 1 added is the tile already contained in one. Targets below that size would give zero or
    // less and are raised to a single tile.
    return std::max(1, (int)std::lround((target - (double)one) / per_tile) + 1);
}

int write(const char *path, uint64_t seed, int tiles, totals *result) {
    // Done before the file is opened, so a tile count that is too large ends the program without
    // touching an existing file.
    layout l = make_layout(seed, tiles);
    sink out;
    out.file = std::fopen(path, "wb");
    if (!out.file) return 0;
    // Has to come before the first write to the stream.
    std::setvbuf(out.file, nullptr, _IOFBF, 1 << 20);
    totals n = generate(l, out);
    // Closing flushes the last buffered bytes, so a full disk may show only here. On failure
    // result stays untouched.
    if (std::fclose(out.file) != 0) return 0;
    if (result) *result = n;
    return 1;
}

}  // namespace terrain
