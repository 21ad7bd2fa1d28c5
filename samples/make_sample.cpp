// Writes the sample database that the project ships: a small village on a meadow.
//
// Everything is computed from constants, so the file is the same byte for byte on every
// run: `make_sample samples/sample.flt` regenerates it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct point {
    double x, y, z;
};

enum vertex_kind : uint16_t { WITH_COLOR = 68, WITH_NORMAL = 69, WITH_NORMAL_UV = 70, WITH_UV = 71 };

struct vertex_spec {
    vertex_kind kind;
    point p;
    float nx, ny, nz, u, v;
    uint32_t packed;
};

// Colour palette indices used by the faces.
enum : uint32_t { MEADOW = 1, WALL = 2, TRUNK = 3, LEAVES = 4, PATH = 5 };

// Colour words of OpenFlight 15 and later: palette index times 128 plus intensity.
uint32_t color_word(uint32_t index) { return index * 128 + 127; }

uint32_t packed(int r, int g, int b) { return 0xFF000000u | (uint32_t)b << 16 | (uint32_t)g << 8 | (uint32_t)r; }

class sample {
   public:
    std::vector<vertex_spec> vertices;

    // Vertices come first in the file (in the palette); faces refer to their offsets.
    int32_t add(vertex_spec v) {
        vertices.push_back(v);
        return -1;  // resolved when the palette is laid out
    }
};

struct face_spec {
    std::vector<int> vertices;  // indices into the vertex list
    uint32_t color;             // palette index, or a packed colour with `use_packed`
    bool use_packed = false;
    uint8_t light_mode = 0;
    int16_t material = -1;
    uint16_t transparency = 0;
};

uint16_t vertex_length(vertex_kind k) {
    switch (k) {
        case WITH_COLOR: return 40;
        case WITH_NORMAL: return 56;
        case WITH_NORMAL_UV: return 64;
        case WITH_UV: return 48;
    }
    return 40;
}

void write_vertex(fixture::builder &b, const vertex_spec &v) {
    b.begin(v.kind).u16(0).u16(v.packed ? 0x1000 : 0x2000).f64(v.p.x).f64(v.p.y).f64(v.p.z);
    if (v.kind == WITH_NORMAL || v.kind == WITH_NORMAL_UV) b.f32(v.nx).f32(v.ny).f32(v.nz);
    if (v.kind == WITH_NORMAL_UV || v.kind == WITH_UV) b.f32(v.u).f32(v.v);
    b.u32(v.packed).u32(0);
    if (v.kind == WITH_NORMAL || v.kind == WITH_NORMAL_UV) b.u32(0);
    b.end();
}

void write_face(fixture::builder &b, const std::string &id, const face_spec &f, const std::vector<int32_t> &offsets) {
    b.begin(5).text(id, 8).i32(0).i16(0).u8(0).u8(0).u16(0).u16(0).u8(0).u8(0).i16(-1).i16(-1);
    b.i16(f.material).i16(0).i16(0).i32(0).u16(f.transparency).u8(0).u8(0);
    b.u32(f.use_packed ? 0x10000000u : 0).u8(f.light_mode).u8(0).u16(0).u32(0);
    b.u32(f.use_packed ? f.color : 0xFFFFFFFFu).u32(0xFFFFFFFFu).i16(-1).i16(0);
    b.u32(f.use_packed ? 0xFFFFFFFFu : color_word(f.color)).u32(0xFFFFFFFFu).i16(0).i16(-1).end();
    b.push().begin(72);
    for (int v : f.vertices) b.i32(offsets[v]);
    b.end().pop();
}

void write_group(fixture::builder &b, const std::string &id) {
    b.begin(2).text(id, 8).i16(0).i16(0).u32(0).i16(0).i16(0).i16(0).u8(0).u8(0).i32(0).zeros(12).end();
}

void write_object(fixture::builder &b, const std::string &id, uint16_t transparency = 0) {
    b.begin(4).text(id, 8).u32(0).i16(0).u16(transparency).i16(0).i16(0).i16(0).i16(0).end();
}

void write_matrix(fixture::builder &b, double scale, double tx, double ty, double angle) {
    double c = std::cos(angle) * scale, s = std::sin(angle) * scale;
    // Row by row, translation in the last row as OpenFlight stores it.
    double m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, scale, 0, tx, ty, 0, 1};
    b.begin(49);
    for (double v : m) b.f32((float)v);
    b.end();
}

void write_long_id(fixture::builder &b, const std::string &name) {
    b.begin(33).text(name, (name.size() + 4) & ~size_t(3)).end();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("Usage: %s <outputfile>\n", argv[0]);
        return 1;
    }
    // The geometry: vertex list, then faces referring to it by index.
    std::vector<vertex_spec> v;
    auto add = [&](vertex_spec s) {
        v.push_back(s);
        return (int)v.size() - 1;
    };
    // Meadow: one quad of coloured vertices, green shading towards the corners.
    int g0 = add({WITH_COLOR, {-12, -12, 0}, 0, 0, 0, 0, 0, packed(70, 140, 50)});
    int g1 = add({WITH_COLOR, {12, -12, 0}, 0, 0, 0, 0, 0, packed(90, 170, 60)});
    int g2 = add({WITH_COLOR, {12, 12, 0}, 0, 0, 0, 0, 0, packed(80, 160, 55)});
    int g3 = add({WITH_COLOR, {-12, 12, 0}, 0, 0, 0, 0, 0, packed(60, 130, 45)});
    // A path across it, slightly above the ground.
    int p0 = add({WITH_UV, {-1, -12, 0.02}, 0, 0, 0, 0, 0, 0});
    int p1 = add({WITH_UV, {1, -12, 0.02}, 0, 0, 0, 1, 0, 0});
    int p2 = add({WITH_UV, {1, -3, 0.02}, 0, 0, 0, 1, 4, 0});
    int p3 = add({WITH_UV, {-1, -3, 0.02}, 0, 0, 0, 0, 4, 0});
    // House: a box of 4 x 4 x 3 with a gabled roof; lit vertices with normals.
    const double w = 2, h = 3, top = 4.5;
    point box[8] = {{-w, -w, 0}, {w, -w, 0}, {w, w, 0}, {-w, w, 0}, {-w, -w, h}, {w, -w, h}, {w, w, h}, {-w, w, h}};
    struct side {
        int a, b, c, d;
        float nx, ny;
    } sides[4] = {{0, 1, 5, 4, 0, -1}, {1, 2, 6, 5, 1, 0}, {2, 3, 7, 6, 0, 1}, {3, 0, 4, 7, -1, 0}};
    std::vector<std::vector<int>> walls;
    for (auto &s : sides) {
        std::vector<int> q;
        for (int k : {s.a, s.b, s.c, s.d}) q.push_back(add({WITH_NORMAL, box[k], s.nx, s.ny, 0, 0, 0, 0}));
        walls.push_back(q);
    }
    int r0 = add({WITH_NORMAL_UV, {-w, -w, h}, 0, -0.6f, 0.8f, 0, 0, 0});
    int r1 = add({WITH_NORMAL_UV, {w, -w, h}, 0, -0.6f, 0.8f, 1, 0, 0});
    int r2 = add({WITH_NORMAL_UV, {w, 0, top}, 0, -0.6f, 0.8f, 1, 1, 0});
    int r3 = add({WITH_NORMAL_UV, {-w, 0, top}, 0, -0.6f, 0.8f, 0, 1, 0});
    int r4 = add({WITH_NORMAL_UV, {w, w, h}, 0, 0.6f, 0.8f, 0, 0, 0});
    int r5 = add({WITH_NORMAL_UV, {-w, w, h}, 0, 0.6f, 0.8f, 1, 0, 0});
    int r6 = add({WITH_NORMAL_UV, {-w, 0, top}, 0, 0.6f, 0.8f, 1, 1, 0});
    int r7 = add({WITH_NORMAL_UV, {w, 0, top}, 0, 0.6f, 0.8f, 0, 1, 0});
    int e0 = add({WITH_NORMAL, {w, -w, h}, 1, 0, 0, 0, 0, 0});
    int e1 = add({WITH_NORMAL, {w, w, h}, 1, 0, 0, 0, 0, 0});
    int e2 = add({WITH_NORMAL, {w, 0, top}, 1, 0, 0, 0, 0, 0});
    int e3 = add({WITH_NORMAL, {-w, w, h}, -1, 0, 0, 0, 0, 0});
    int e4 = add({WITH_NORMAL, {-w, -w, h}, -1, 0, 0, 0, 0, 0});
    int e5 = add({WITH_NORMAL, {-w, 0, top}, -1, 0, 0, 0, 0, 0});
    // A door on the front wall, as a subface drawn over it.
    int d0 = add({WITH_NORMAL, {-0.5, -w, 0}, 0, -1, 0, 0, 0, 0});
    int d1 = add({WITH_NORMAL, {0.5, -w, 0}, 0, -1, 0, 0, 0, 0});
    int d2 = add({WITH_NORMAL, {0.5, -w, 2}, 0, -1, 0, 0, 0, 0});
    int d3 = add({WITH_NORMAL, {-0.5, -w, 2}, 0, -1, 0, 0, 0, 0});
    // Tree: a trunk and a pyramid crown, defined once and placed by instance references.
    int t0 = add({WITH_COLOR, {-0.2, -0.2, 0}, 0, 0, 0, 0, 0, 0});
    int t1 = add({WITH_COLOR, {0.2, -0.2, 0}, 0, 0, 0, 0, 0, 0});
    int t2 = add({WITH_COLOR, {0.2, -0.2, 1.5}, 0, 0, 0, 0, 0, 0});
    int t3 = add({WITH_COLOR, {-0.2, -0.2, 1.5}, 0, 0, 0, 0, 0, 0});
    int c0 = add({WITH_COLOR, {-1.2, -1.2, 1.2}, 0, 0, 0, 0, 0, 0});
    int c1 = add({WITH_COLOR, {1.2, -1.2, 1.2}, 0, 0, 0, 0, 0, 0});
    int c2 = add({WITH_COLOR, {1.2, 1.2, 1.2}, 0, 0, 0, 0, 0, 0});
    int c3 = add({WITH_COLOR, {-1.2, 1.2, 1.2}, 0, 0, 0, 0, 0, 0});
    int c4 = add({WITH_COLOR, {0, 0, 4}, 0, 0, 0, 0, 0, 0});

    // Palette offsets: the first vertex record follows the 8-byte palette record.
    std::vector<int32_t> offsets;
    int32_t at = 8;
    for (auto &s : v) {
        offsets.push_back(at);
        at += vertex_length(s.kind);
    }

    fixture::builder b;
    b.header(1570);
    // Colour palette: the sample's colours first, the rest a grey ramp.
    b.begin(32).zeros(128);
    uint32_t colors[6] = {packed(255, 255, 255), packed(80, 160, 60), packed(225, 205, 170),
                          packed(110, 75, 40),   packed(40, 120, 45), packed(170, 150, 120)};
    for (int i = 0; i < 1024; i++) b.u32(i < 6 ? colors[i] : packed(i % 256, i % 256, i % 256));
    b.u32(0).end();
    // Material 0: a plain diffuse surface.
    b.begin(113).u32(0).text("plain", 12).u32(0);
    for (float f : {0.3f, 0.3f, 0.3f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.0f, 0.0f, 0.0f, 8.0f, 1.0f}) b.f32(f);
    b.u32(0).end();
    // Vertex palette and its vertex records.
    b.begin(67).i32(at).end();
    for (auto &s : v) write_vertex(b, s);

    b.push();  // the header's level holds the whole scene

    // The tree, defined once.
    b.begin(62).i16(0).i16(1).end().push();
    write_group(b, "tree");
    b.push();
    write_face(b, "trunk", {{t0, t1, t2, t3}, TRUNK}, offsets);
    write_face(b, "crown1", {{c0, c1, c4}, LEAVES}, offsets);
    write_face(b, "crown2", {{c1, c2, c4}, LEAVES}, offsets);
    write_face(b, "crown3", {{c2, c3, c4}, LEAVES}, offsets);
    write_face(b, "crown4", {{c3, c0, c4}, LEAVES}, offsets);
    b.pop().pop();

    write_group(b, "world");
    write_long_id(b, "village on a meadow");
    b.push();
    write_object(b, "meadow");
    b.push();
    write_face(b, "ground", {{g0, g1, g2, g3}, MEADOW, false, 1}, offsets);
    write_face(b, "path", {{p0, p1, p2, p3}, PATH}, offsets);
    b.pop();

    // Two houses: the second one moved, turned and scaled by a matrix.
    for (int house = 0; house < 2; house++) {
        write_group(b, house ? "house2" : "house1");
        if (house) write_matrix(b, 0.8, 7, 5, 0.5);
        b.push();
        write_object(b, "walls");
        b.push();
        for (int k = 0; k < 4; k++) {
            write_face(b, "wall" + std::to_string(k), {walls[k], WALL, false, 2, 0}, offsets);
            if (k == 0) {
                // The door is a subface of the front wall, inside the wall's own level.
                b.bytes.resize(b.bytes.size() - 4);  // reopen the wall's level before its Pop Level
                b.push_subface();
                write_face(b, "door", {{d0, d1, d2, d3}, packed(90, 55, 30), true, 2, 0}, offsets);
                b.pop_subface().pop();
            }
        }
        write_face(b, "gable1", {{e0, e1, e2}, WALL, false, 2, 0}, offsets);
        write_face(b, "gable2", {{e3, e4, e5}, WALL, false, 2, 0}, offsets);
        b.pop();
        write_object(b, "roof");
        b.push();
        write_face(b, "roof1", {{r0, r1, r2, r3}, packed(170, 40, 30), true, 2, 0}, offsets);
        write_face(b, "roof2", {{r4, r5, r6, r7}, packed(150, 35, 25), true, 2, 0}, offsets);
        b.pop();
        b.pop();
    }

    // Trees placed around the houses.
    const double spots[][3] = {{-7, 6, 1.0}, {-8, -6, 1.3}, {9, -7, 0.9}, {-3, 9, 1.1}};
    for (auto &s : spots) {
        write_group(b, "place");
        write_matrix(b, s[2], s[0], s[1], 0);
        b.push().begin(61).i16(0).i16(1).end().pop();
    }
    b.pop();  // world
    b.pop();  // header level

    fixture::write_file(argv[1], b.bytes);
    return 0;
}
