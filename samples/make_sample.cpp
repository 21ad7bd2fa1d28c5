// Writes the sample database that the project ships: a small village on a meadow.
//
// Everything is computed from constants, so the file is the same byte for byte on every
// run: `make_sample samples/sample.flt` regenerates it.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "scene.h"

namespace {

using scene::vtx;

// Colour palette indices used by the faces.
enum : uint32_t { MEADOW = 1, WALL = 2, TRUNK = 3, LEAVES = 4, PATH = 5 };

// Colour words of OpenFlight 15 and later: palette index times 128 plus intensity.
uint32_t color_word(uint32_t index) { return index * 128 + 127; }

using scene::packed;

// A face coloured from the palette, or by its own packed colour.
scene::face_spec indexed(const std::string &id, uint32_t index, uint8_t light_mode = 0, int16_t material = -1) {
    return {.id = id, .color_index = color_word(index), .material = material, .light_mode = light_mode};
}
scene::face_spec packed_face(const std::string &id, uint32_t color, int16_t material = -1) {
    return {.id = id, .material = material, .flags = 0x10000000, .light_mode = 2, .packed = color};
}

// Coloured vertices keep their own packed colour; the others take the face's.
vtx colored(double x, double y, double z, uint32_t c) { return {x, y, z, 68, 0, 0x1000, c}; }
vtx plain(double x, double y, double z) { return {x, y, z, 68}; }
vtx lit(double x, double y, double z, float nx, float ny, float nz) {
    vtx v{x, y, z, 69};
    v.normal[0] = nx, v.normal[1] = ny, v.normal[2] = nz;
    return v;
}
vtx lit_uv(double x, double y, double z, float nx, float ny, float nz, float u, float uv) {
    vtx v = lit(x, y, z, nx, ny, nz);
    v.kind = 70, v.u = u, v.v = uv;
    return v;
}
vtx with_uv(double x, double y, double z, float u, float uv) {
    vtx v{x, y, z, 71};
    v.u = u, v.v = uv;
    return v;
}

// Rotation about z by `angle`, uniform scale, then translation, row by row as on file.
void place(fixture::builder &b, double scale, double tx, double ty, double angle) {
    float c = (float)(std::cos(angle) * scale), s = (float)(std::sin(angle) * scale);
    scene::matrix(b, {c, s, 0, 0, -s, c, 0, 0, 0, 0, (float)scale, 0, (float)tx, (float)ty, 0, 1});
}

void long_id(fixture::builder &b, const std::string &name) {
    b.begin(33).text(name, (name.size() + 4) & ~size_t(3)).end();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::printf("Usage: %s <outputfile>\n", argv[0]);
        return 1;
    }
    // The geometry: the vertices first (they live in the palette), faces name them by index.
    std::vector<vtx> v;
    auto add = [&](vtx s) {
        v.push_back(s);
        return (int)v.size() - 1;
    };
    // Meadow: one quad of coloured vertices, green shading towards the corners.
    int g0 = add(colored(-12, -12, 0, packed(70, 140, 50)));
    int g1 = add(colored(12, -12, 0, packed(90, 170, 60)));
    int g2 = add(colored(12, 12, 0, packed(80, 160, 55)));
    int g3 = add(colored(-12, 12, 0, packed(60, 130, 45)));
    // A path across it, slightly above the ground.
    int p0 = add(with_uv(-1, -12, 0.02, 0, 0));
    int p1 = add(with_uv(1, -12, 0.02, 1, 0));
    int p2 = add(with_uv(1, -3, 0.02, 1, 4));
    int p3 = add(with_uv(-1, -3, 0.02, 0, 4));
    // House: a box of 4 x 4 x 3 with a gabled roof; lit vertices with normals.
    const double w = 2, h = 3, top = 4.5;
    const double box[8][3] = {{-w, -w, 0}, {w, -w, 0}, {w, w, 0}, {-w, w, 0},
                              {-w, -w, h}, {w, -w, h}, {w, w, h}, {-w, w, h}};
    struct side {
        int a, b, c, d;
        float nx, ny;
    } sides[4] = {{0, 1, 5, 4, 0, -1}, {1, 2, 6, 5, 1, 0}, {2, 3, 7, 6, 0, 1}, {3, 0, 4, 7, -1, 0}};
    std::vector<std::vector<int>> walls;
    for (auto &sd : sides) {
        std::vector<int> q;
        for (int k : {sd.a, sd.b, sd.c, sd.d}) q.push_back(add(lit(box[k][0], box[k][1], box[k][2], sd.nx, sd.ny, 0)));
        walls.push_back(q);
    }
    std::vector<int> roof1 = {add(lit_uv(-w, -w, h, 0, -0.6f, 0.8f, 0, 0)), add(lit_uv(w, -w, h, 0, -0.6f, 0.8f, 1, 0)),
                              add(lit_uv(w, 0, top, 0, -0.6f, 0.8f, 1, 1)),
                              add(lit_uv(-w, 0, top, 0, -0.6f, 0.8f, 0, 1))};
    std::vector<int> roof2 = {add(lit_uv(w, w, h, 0, 0.6f, 0.8f, 0, 0)), add(lit_uv(-w, w, h, 0, 0.6f, 0.8f, 1, 0)),
                              add(lit_uv(-w, 0, top, 0, 0.6f, 0.8f, 1, 1)),
                              add(lit_uv(w, 0, top, 0, 0.6f, 0.8f, 0, 1))};
    std::vector<int> gable1 = {add(lit(w, -w, h, 1, 0, 0)), add(lit(w, w, h, 1, 0, 0)), add(lit(w, 0, top, 1, 0, 0))};
    std::vector<int> gable2 = {add(lit(-w, w, h, -1, 0, 0)), add(lit(-w, -w, h, -1, 0, 0)),
                               add(lit(-w, 0, top, -1, 0, 0))};
    // A door on the front wall, drawn as a subface over it.
    const double front = -w - 0.02;  // just in front of the wall, so that it never flickers through it
    std::vector<int> door = {add(lit(-0.5, front, 0, 0, -1, 0)), add(lit(0.5, front, 0, 0, -1, 0)),
                             add(lit(0.5, front, 2, 0, -1, 0)), add(lit(-0.5, front, 2, 0, -1, 0))};
    // Tree: a trunk and a pyramid crown, defined once and placed by instance references.
    std::vector<int> trunk = {add(plain(-0.2, -0.2, 0)), add(plain(0.2, -0.2, 0)), add(plain(0.2, -0.2, 1.5)),
                              add(plain(-0.2, -0.2, 1.5))};
    int c0 = add(plain(-1.2, -1.2, 1.2)), c1 = add(plain(1.2, -1.2, 1.2)), c2 = add(plain(1.2, 1.2, 1.2));
    int c3 = add(plain(-1.2, 1.2, 1.2)), c4 = add(plain(0, 0, 4));

    fixture::builder b;
    b.header(1570);
    // Colour palette: the sample's colours first, the rest a grey ramp.
    std::vector<uint32_t> colors = {packed(255, 255, 255), packed(80, 160, 60), packed(225, 205, 170),
                                    packed(110, 75, 40),   packed(40, 120, 45), packed(170, 150, 120)};
    for (int i = (int)colors.size(); i < 1024; i++) colors.push_back(packed(i % 256, i % 256, i % 256));
    scene::color_palette(b, colors);
    // Material 0: a plain diffuse surface for the houses.
    scene::material(b, {.index = 0, .diffuse = {0.9f, 0.9f, 0.9f}, .specular = {0.1f, 0.1f, 0.1f}, .shininess = 8});
    std::vector<int32_t> at = scene::palette(b, v);
    auto offsets = [&](const std::vector<int> &ids) {
        std::vector<int32_t> o;
        for (int i : ids) o.push_back(at[i]);
        return o;
    };

    b.push();  // the header's level holds the whole scene

    // The tree, defined once.
    scene::instance_definition(b, 1);
    b.push();
    scene::group(b, "tree");
    b.push();
    scene::polygon(b, indexed("trunk", TRUNK), offsets(trunk));
    scene::polygon(b, indexed("crown1", LEAVES), offsets({c0, c1, c4}));
    scene::polygon(b, indexed("crown2", LEAVES), offsets({c1, c2, c4}));
    scene::polygon(b, indexed("crown3", LEAVES), offsets({c2, c3, c4}));
    scene::polygon(b, indexed("crown4", LEAVES), offsets({c3, c0, c4}));
    b.pop().pop();

    scene::group(b, "world");
    long_id(b, "village on a meadow");
    b.push();
    scene::object(b, "meadow");
    b.push();
    scene::polygon(b, indexed("ground", MEADOW, 1), offsets({g0, g1, g2, g3}));
    scene::polygon(b, indexed("path", PATH), offsets({p0, p1, p2, p3}));
    b.pop();

    // Two houses: the second one moved, turned and scaled by a matrix.
    for (int house = 0; house < 2; house++) {
        scene::group(b, house ? "house2" : "house1");
        if (house) place(b, 0.8, 7, 5, 0.5);
        b.push();
        scene::object(b, "walls");
        b.push();
        for (int k = 0; k < 4; k++) {
            scene::face(b, indexed("wall" + std::to_string(k), WALL, 2, 0));
            b.push();
            scene::vertex_list(b, offsets(walls[k]));
            if (k == 0) {
                // The door is a subface of the front wall, inside the wall's own level.
                b.push_subface();
                scene::polygon(b, packed_face("door", packed(90, 55, 30), 0), offsets(door));
                b.pop_subface();
            }
            b.pop();
        }
        scene::polygon(b, indexed("gable1", WALL, 2, 0), offsets(gable1));
        scene::polygon(b, indexed("gable2", WALL, 2, 0), offsets(gable2));
        b.pop();
        scene::object(b, "roof");
        b.push();
        scene::polygon(b, packed_face("roof1", packed(170, 40, 30), 0), offsets(roof1));
        scene::polygon(b, packed_face("roof2", packed(150, 35, 25), 0), offsets(roof2));
        b.pop();
        b.pop();
    }

    // Trees placed around the houses.
    const double spots[][3] = {{-7, 6, 1.0}, {-8, -6, 1.3}, {9, -7, 0.9}, {-3, 9, 1.1}};
    for (auto &spot : spots) {
        scene::group(b, "place");
        place(b, spot[2], spot[0], spot[1], 0);
        b.push();
        scene::instance_reference(b, 1);
        b.pop();
    }
    b.pop();  // world
    b.pop();  // header level

    fixture::write_file(argv[1], b.bytes);
    return 0;
}
