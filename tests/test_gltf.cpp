// scenepress's glTF output, read back by a real reader (tinygltf) and checked by the Khronos
// validator when it is installed (scripts/gltf-validator-install.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiny_gltf.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "fixture.h"
#include "gltf.h"
#include "image.h"
#include "modeldb.h"
#include "scene.h"
#include "terrain.h"
#include "tessellate.h"

using fixture::run;
using scene::face_spec;
using scene::vtx;

namespace {

// ---- reading back ---------------------------------------------------------------------

struct counts {
    // Whole elements, not indices: a quad cut in two counts as 2 triangles. Starting at zero lets
    // the code below add to a fresh value directly.
    int64_t triangles = 0, lines = 0, points = 0;
    bool operator==(const counts &o) const {
        return triangles == o.triangles && lines == o.lines && points == o.points;
    }
};
// GoogleTest finds this operator through the argument's type and uses it in failure messages,
// which would otherwise show the raw bytes of the struct.
std::ostream &operator<<(std::ostream &o, const counts &c) {
    return o << c.triangles << " triangles, " << c.lines << " lines, " << c.points << " points";
}

// Picks the binary or the text reader by the suffix, compared in lower case only. A warning from
// the reader fails the test as well, but the return value speaks of errors alone, so callers can
// go on reading after a warning.
bool load(const std::string &path, tinygltf::Model *m) {
    tinygltf::TinyGLTF reader;
    std::string err, warn;
    bool binary = path.size() > 4 && path.substr(path.size() - 4) == ".glb";
    bool ok = binary ? reader.LoadBinaryFromFile(m, &err, &warn, path) : reader.LoadASCIIFromFile(m, &err, &warn, path);
    EXPECT_TRUE(ok) << err;
    EXPECT_EQ(warn, "");
    return ok;
}

// What the document draws, every placed node's mesh counted.
counts drawn(const tinygltf::Model &m) {
    counts c;
    // A std::function, since the body calls itself through the captured name. Meshes are counted
    // per node that places them, not per mesh stored: one quad placed by three nodes gives 6
    // triangles.
    std::function<void(int)> visit = [&](int n) {
        const tinygltf::Node &node = m.nodes[n];
        if (node.mesh >= 0)
            for (const tinygltf::Primitive &p : m.meshes[node.mesh].primitives) {
                // Relies on every primitive having an index accessor. Its count is divided by the
                // corners of an element, so 12 indices are 4 triangles in one mode, 6 segments in
                // another and 12 points in the third.
                int64_t k = m.accessors[p.indices].count;
                if (p.mode == TINYGLTF_MODE_TRIANGLES) c.triangles += k / 3;
                if (p.mode == TINYGLTF_MODE_LINE) c.lines += k / 2;
                if (p.mode == TINYGLTF_MODE_POINTS) c.points += k;
            }
        for (int child : node.children) visit(child);
    };
    // tinygltf leaves defaultScene at -1 when the document names none; the first scene is taken
    // then.
    for (int n : m.scenes[m.defaultScene < 0 ? 0 : m.defaultScene].nodes) visit(n);
    return c;
}

// Returns the first node of that name, or null. The pointer goes into the model's own node array,
// so it is good as long as the model is, and subtracting the address of node 0 gives the node's
// index.
const tinygltf::Node *named(const tinygltf::Model &m, const std::string &name) {
    for (const tinygltf::Node &n : m.nodes)
        if (n.name == name) return &n;
    return nullptr;
}

// The float values of an accessor (tightly packed, as scenepress writes them).
std::vector<float> floats(const tinygltf::Model &m, int accessor) {
    const tinygltf::Accessor &a = m.accessors[accessor];
    const tinygltf::BufferView &v = m.bufferViews[a.bufferView];
    const uint8_t *at = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset;
    // Elements times components: four VEC3 positions give 12 floats. The copy takes 4 bytes for
    // each, so the accessor has to hold floats, and no byte stride is looked at.
    std::vector<float> out(a.count * tinygltf::GetNumComponentsInType(a.type));
    std::memcpy(out.data(), at, out.size() * 4);
    return out;
}

// Widens 16-bit indices to 32 bits, so that callers need not care which size the converter chose.
// Whatever is not an unsigned short is read as 4 bytes, so the accessor must be of one of these
// two sizes.
std::vector<uint32_t> indices(const tinygltf::Model &m, int accessor) {
    const tinygltf::Accessor &a = m.accessors[accessor];
    const tinygltf::BufferView &v = m.bufferViews[a.bufferView];
    const uint8_t *at = m.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset;
    std::vector<uint32_t> out(a.count);
    for (size_t i = 0; i < a.count; i++) {
        if (a.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
            uint16_t s;
            // Copied through memcpy, since the bytes come from a plain byte buffer whose offsets
            // need not suit the alignment of a wider type.
            std::memcpy(&s, at + 2 * i, 2);
            out[i] = s;
        } else {
            std::memcpy(&out[i], at + 4 * i, 4);
        }
    }
    return out;
}

// ---- the Khronos validator ---------------------------------------------------------------

std::string validator_modules() {
    // The environment variable overrides the folder in the source tree; one that is set but empty
    // counts as not set.
    const char *dir = std::getenv("MODELDB_GLTF_VALIDATOR");
    return dir && *dir ? dir : std::string(MODELDB_SOURCE_DIR) + "/build/gltf-validator/node_modules";
}

// Needs both a node program on the path and the installed package. When either is missing,
// EXPECT_VALID checks nothing and the round trip test skips its validation, while the other checks
// of the tests still run.
bool validator_present() {
    struct stat st;
    return std::system("command -v node >/dev/null 2>&1") == 0 &&
           stat((validator_modules() + "/gltf-validator/package.json").c_str(), &st) == 0;
}

// The validator's report on the files: empty when it found no error and no warning.
std::string validate(const std::vector<std::string> &files) {
    std::string command =
        "node " + std::string(MODELDB_SOURCE_DIR) + "/scripts/gltf-validate.js --modules '" + validator_modules() + "'";
    for (const std::string &f : files) command += " '" + f + "'";
    // popen reads standard output alone, so the error stream is joined to it; otherwise what the
    // script says there would be lost from the report.
    command += " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string report;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, p)) > 0) report.append(chunk, got);
    // The exit status decides, not the text: whatever the script prints with a status of 0 is
    // dropped, and the caller sees an empty report.
    int status = pclose(p);
    return status == 0 ? std::string() : report;
}

// A macro, so that a failure points at the line of the test that used it. Without the validator it
// does nothing. An argument such as {out} works, but {a, b} would be split at the comma into two
// macro arguments. The do-while makes it one statement that takes a semicolon.
#define EXPECT_VALID(files)                                         \
    do {                                                            \
        if (validator_present()) {                                  \
            EXPECT_EQ(validate(files), "") << "validator's report"; \
        }                                                           \
    } while (0)

// ---- databases ---------------------------------------------------------------------------

struct database {
    fixture::builder b;
    // One entry for each vertex given, in the same order. Faces name their vertices by these
    // values, so a test picks corner i with at[i].
    std::vector<int32_t> at;
    // Writes the header record and the vertex palette, then opens a level, so that whatever a test
    // adds to b afterwards lies below the header. The header comes to 324 bytes: 4 for opcode and
    // length, 8 for the id, 4 for the number and 324 - 16 = 308 zeros.
    explicit database(const std::vector<vtx> &vertices, const std::string &id = "db") {
        b.begin(1).text(id, 8).i32(1570).zeros(324 - 16).end();
        at = scene::palette(b, vertices);
        b.push();
    }
    std::string file(const std::string &name = "scene.flt") {
        // The level is closed on a copy, so b stays open and the same database can be extended or
        // written again.
        fixture::builder done = b;
        done.pop();
        return done.file(name);
    }
};

// Corners run counter-clockwise seen from above, starting at (x0, y0), so the signed area is
// positive. The texture coordinates go from 0 to 1 whatever the size: with x0 = 5 and size 2, the
// corner at x = 7 gets u = (7 - 5) / 2 = 1. The size must not be zero.
std::vector<vtx> square(double x0, double y0, double size, uint16_t kind = 68) {
    std::vector<vtx> v = {{x0, y0, 0, kind},
                          {x0 + size, y0, 0, kind},
                          {x0 + size, y0 + size, 0, kind},
                          {x0, y0 + size, 0, kind}};
    for (vtx &e : v) e.u = (float)(e.x - x0) / (float)size, e.v = (float)(e.y - y0) / (float)size;
    return v;
}

// Runs scenepress with the options before the two file names and expects success. What it wrote to
// standard error comes back, so comparing the result with "" says that there was no warning. The
// options are taken by value, so the caller's list does not grow.
std::string convert(const std::string &in, const std::string &out, std::vector<std::string> options = {}) {
    options.push_back(in);
    options.push_back(out);
    fixture::result r = run("scenepress", options);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

// Puts a generated database into a folder of the test's choice. The tests of textures and external
// references need this, since those files are expected beside the database.
void copy_to(const std::string &from, const std::string &to) {
    std::string text = fixture::read_file(from);
    fixture::write_file(to, std::vector<uint8_t>(text.begin(), text.end()));
}

// Takes three floats a vertex and ignores z, so it measures the shape as seen from above. For
// (0,0), (1,0), (0,1) the sum is 0.5 * (1 * 1 - 0 * 0) = 0.5; with the last two corners exchanged
// it is -0.5.
double triangle_area(const std::vector<float> &p, const std::vector<uint32_t> &idx) {
    double sum = 0;
    for (size_t t = 0; t + 2 < idx.size(); t += 3) {
        const float *a = &p[3 * idx[t]], *b = &p[3 * idx[t + 1]], *c = &p[3 * idx[t + 2]];
        double ux = b[0] - a[0], uy = b[1] - a[1], vx = c[0] - a[0], vy = c[1] - a[1];
        sum += 0.5 * (ux * vy - uy * vx);  // signed: the winding shows
    }
    return sum;
}

}  // namespace

// ---- the pieces ---------------------------------------------------------------------------

TEST(GltfPieces, PolygonsAreCutIntoTrianglesThatCoverThemWoundAsTheyAre) {
    struct polygon_case {
        const char *name;
        std::vector<double> xy;
        size_t triangles;
        double area;  // signed, counter-clockwise positive
    };
    // A simple polygon of n corners gives n - 2 triangles: the L has 6 corners and 4 triangles,
    // the comb 12 and 10. The comb's area is its 5 by 1 base plus three teeth of 1 by 2, together
    // 11. The clockwise L has the same corners in reverse, hence -3.
    const polygon_case cases[] = {
        {"triangle", {0, 0, 1, 0, 0, 1}, 1, 0.5},
        {"convex quad", {0, 0, 2, 0, 2, 1, 0, 1}, 2, 2},
        {"concave quad (dart)", {0, 0, 2, 1, 0, 2, 0.5, 1}, 2, 1.5},
        {"L shape", {0, 0, 2, 0, 2, 1, 1, 1, 1, 2, 0, 2}, 4, 3},
        {"L shape clockwise", {0, 2, 1, 2, 1, 1, 2, 1, 2, 0, 0, 0}, 4, -3},
        {"comb", {0, 0, 5, 0, 5, 3, 4, 3, 4, 1, 3, 1, 3, 3, 2, 3, 2, 1, 1, 1, 1, 3, 0, 3}, 10, 5 + 3 * 2},
    };
    for (const polygon_case &c : cases) {
        SCOPED_TRACE(c.name);
        int n = (int)c.xy.size() / 2;
        std::vector<double> points;
        // The polygon lies at z = 7, off the origin's plane. The area ignores z, so the expected
        // values stay those of the flat outline.
        for (int i = 0; i < n; i++) points.insert(points.end(), {c.xy[2 * i], c.xy[2 * i + 1], 7.0});
        std::vector<uint32_t> triangles, blend;
        std::vector<float> weights;
        modeldb::polygon_triangulate(points, n, triangles, blend, weights);
        ASSERT_EQ(triangles.size(), 3 * c.triangles);
        // None of these outlines crosses itself, so no corner has to be added and there is nothing
        // to blend.
        EXPECT_TRUE(blend.empty());
        std::vector<float> p(points.begin(), points.end());
        EXPECT_NEAR(triangle_area(p, triangles), c.area, 1e-9);
        // Every triangle has the polygon's winding (or, where GLU leaves a sliver between
        // points on one line, no area): none is flipped to make up the area.
        for (size_t t = 0; t < triangles.size(); t += 3)
            EXPECT_GE(triangle_area(p, {triangles[t], triangles[t + 1], triangles[t + 2]}) * c.area, 0);
    }
    // A bow tie crosses itself: the tessellator adds the crossing, at (0.75, 0.75).
    std::vector<double> bow = {0, 0, 0, 3, 3, 0, 3, 0, 0, 0, 1, 0};
    std::vector<uint32_t> triangles, blend;
    std::vector<float> weights;
    // The edge from (0,0) to (3,3) meets the one from (3,0) to (0,1) where x = 1 - x / 3, at x =
    // 0.75. The new corner is appended to the points, which grow from 12 to 15 values, so it has
    // index 4 and its coordinates start at bow[12].
    modeldb::polygon_triangulate(bow, 4, triangles, blend, weights);
    EXPECT_EQ(triangles.size(), 6u);
    // One added corner is described by four source corners, with a weight for each.
    ASSERT_EQ(blend.size(), 4u);
    ASSERT_EQ(bow.size(), 15u);
    EXPECT_NEAR(bow[12], 0.75, 1e-12);
    EXPECT_NEAR(bow[13], 0.75, 1e-12);
    float total = 0;
    // Weights that add up to 1 make the new corner a true average: corners that agree in a value
    // pass on that same value.
    for (float w : weights) total += w;
    EXPECT_NEAR(total, 1, 1e-6);
    // Points on one line: a fan, so that the face's triangles stay where the file has them.
    std::vector<double> line = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0};
    // Emptied so that the bow tie's triangles cannot be counted with these. Five points make a fan
    // of 5 - 2 = 3 triangles, that is 9 indices, although none of them has any area.
    triangles.clear();
    modeldb::polygon_triangulate(line, 5, triangles, blend, weights);
    EXPECT_EQ(triangles.size(), 9u);
}

namespace {

// An SGI image of 2 x 2 pixels, 3 channels, written verbatim or run-length encoded; the
// bottom row (stored first) red and green, the top row blue and white.
std::vector<uint8_t> sgi_image(bool rle, int bpc = 1) {
    const uint8_t pixels[2][2][3] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    std::vector<uint8_t> b(512, 0);
    // The sizes in an SGI header are big-endian 16-bit numbers, so for values below 256 it is
    // enough to set the second byte of each pair: b[7] and b[9] hold width and height, b[11] the
    // channels. b[2] selects run-length encoding and b[3] the bytes a channel takes.
    b[0] = 0x01, b[1] = 0xda, b[2] = rle, b[3] = (uint8_t)bpc, b[5] = 3, b[7] = 2, b[9] = 2, b[11] = 3;
    // With two bytes a channel the byte is written twice, so 255 becomes 0xFFFF and 0 stays 0.
    // Both depths thus stand for the same picture and can be held against one expected result. The
    // run counts go through here too, since they have the width of a channel.
    auto value = [&](std::vector<uint8_t> &to, uint8_t v) {
        if (bpc == 2) to.push_back(v);
        to.push_back(v);
    };
    if (!rle) {
        // Channels are stored one after the other, not pixel by pixel: all reds, then all greens,
        // then all blues.
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < 2; y++)
                for (int x = 0; x < 2; x++) value(b, pixels[y][x][c]);
        return b;
    }
    std::vector<uint8_t> rows;
    std::vector<uint32_t> starts, lengths;
    // Where the encoded rows begin: the 512-byte header, then two tables (starts and lengths) of 6
    // entries, 3 channels by 2 rows, at 4 bytes each. That makes 512 + 48 = 560. The starts are
    // offsets from the beginning of the file, so this has to match what is written below.
    uint32_t base = 512 + 2 * 6 * 4;
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < 2; y++) {
            starts.push_back(base + (uint32_t)rows.size());
            size_t before = rows.size();
            // One literal run of both pixels when they differ, one repeat when they are equal.
            if (pixels[y][0][c] == pixels[y][1][c]) {
                // A count with its high bit clear repeats the one value after it, here twice.
                value(rows, 2);
                value(rows, pixels[y][0][c]);
            } else {
                // The high bit marks a literal run and the low seven bits hold its length, so 0x82
                // announces two values.
                value(rows, 0x82);
                value(rows, pixels[y][0][c]);
                value(rows, pixels[y][1][c]);
            }
            // A count of zero ends the row; it is part of the length recorded for it.
            value(rows, 0);
            lengths.push_back((uint32_t)(rows.size() - before));
        }
    // The table of starts comes first, then that of lengths, both with the most significant byte
    // first. The rows follow last, at the offset computed as base.
    for (auto *table : {&starts, &lengths})
        for (uint32_t v : *table)
            for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

}  // namespace

// Decodes the same 2 by 2 picture from every form it can be stored in here. The SGI and TGA files
// both hold the bottom row first, so a decoder that forgot to turn the rows would give red where
// blue is expected.
TEST(GltfPieces, SgiAndTgaImagesDecodeTopRowFirst) {
    // Top row first: blue, white; then red, green.
    const std::vector<uint8_t> expected = {0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0};
    for (bool rle : {false, true})
        for (int bpc : {1, 2}) {
            SCOPED_TRACE(std::string(rle ? "RLE" : "verbatim") + (bpc == 2 ? ", 2 bytes a channel" : ""));
            std::vector<uint8_t> file = sgi_image(rle, bpc);
            modeldb::image_pixels px;
            ASSERT_TRUE(modeldb::image_decode_sgi(file.data(), file.size(), &px));
            EXPECT_EQ(px.width, 2);
            EXPECT_EQ(px.channels, 3);
            EXPECT_EQ(px.data, expected);
            // Cut files and a run past the row are refused, never read beyond.
            for (size_t cut : {file.size() - 1, (size_t)600, (size_t)520})
                if (cut < file.size()) {
                    // Cuts that would not shorten the file are passed over. Verbatim with one byte
                    // a channel the file has 512 + 12 = 524 bytes, so 600 is skipped; encoded with
                    // two bytes a channel it has 604, and a cut at 600 falls into its last row.
                    EXPECT_FALSE(modeldb::image_decode_sgi(file.data(), cut, &px)) << cut;
                }
        }
    // TGA, true colour BGR, rows from the bottom (the usual origin), plain and RLE.
    std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    // TGA stores blue, green, red, so the bytes 0, 0, 255 are a red pixel.
    std::vector<uint8_t> bottom = {0, 0, 255, 0, 255, 0}, top = {255, 0, 0, 255, 255, 255};
    std::vector<uint8_t> plain = tga;
    plain.insert(plain.end(), bottom.begin(), bottom.end());
    plain.insert(plain.end(), top.begin(), top.end());
    std::vector<uint8_t> rle = tga;
    // Image type 10 is the run-length form of type 2.
    rle[2] = 10;
    // In a packet's first byte the low seven bits are the count less one, and the high bit marks a
    // repeat. So 0x01 brings two literal pixels, red and green, and each 0x80 repeats the pixel
    // after it once: blue, then white.
    rle.insert(rle.end(), {0x01, 0, 0, 255, 0, 255, 0, 0x80, 255, 0, 0, 0x80, 255, 255, 255});
    for (const auto *file : {&plain, &rle}) {
        modeldb::image_pixels px;
        ASSERT_TRUE(modeldb::image_decode_tga(file->data(), file->size(), &px));
        EXPECT_EQ(px.data, expected);
        EXPECT_FALSE(modeldb::image_decode_tga(file->data(), file->size() - 1, &px));
    }
}

// ---- documents of generated databases -------------------------------------------------

TEST(Gltf, HierarchyNamesMatricesAndTheNearestLevelOfDetail) {
    database d(square(0, 0, 1));
    scene::group(d.b, "house");
    scene::translate(d.b, 10, 20, 30);
    d.b.push();
    scene::object(d.b, "walls");
    d.b.push();
    scene::polygon(d.b, {.id = "wall"}, d.at);
    d.b.pop();
    // The two numbers are the far and the near end of the level's range: this one runs from 0 to
    // 100 and holds distance zero, while the next, from 100 to 1000, does not.
    scene::lod(d.b, "near", 100, 0);
    d.b.push();
    scene::polygon(d.b, {.id = "n"}, d.at);
    d.b.pop();
    scene::lod(d.b, "far", 1000, 100);
    d.b.push();
    scene::polygon(d.b, {.id = "f"}, d.at);
    scene::polygon(d.b, {.id = "f2"}, d.at);
    d.b.pop();
    // Both ends of the range are zero. The default conversion has to keep such a level, as the
    // check for its name below demands.
    scene::lod(d.b, "empty", 0, 0);
    d.b.push();
    scene::polygon(d.b, {.id = "e"}, d.at);
    d.b.pop();
    d.b.pop();
    std::string in = d.file();
    std::string out = fixture::temp_path("house.glb");
    EXPECT_EQ(convert(in, out), "");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    ASSERT_EQ(m.scenes.size(), 1u);
    // The root turns the file's z-up metres into glTF's y-up: (x, y, z) goes to (x, z, -y).
    const tinygltf::Node &root = m.nodes[m.scenes[0].nodes[0]];
    EXPECT_EQ(root.name, "db");
    EXPECT_EQ(root.matrix, (std::vector<double>{1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}));
    const tinygltf::Node *house = named(m, "house");
    ASSERT_TRUE(house);
    // Column-major, so the translation sits in elements 12 to 14. It keeps the file's own axes, as
    // the turn to y-up is done once, by the root above it.
    EXPECT_EQ(house->matrix, (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}));
    EXPECT_TRUE(named(m, "walls"));
    EXPECT_TRUE(named(m, "near"));
    EXPECT_TRUE(named(m, "empty"));
    EXPECT_FALSE(named(m, "far"));
    // Two triangles a quad: walls, near and empty have one quad each, which makes 6. With all
    // levels, the two quads of far add 4 and give the 10 expected further down.
    EXPECT_EQ(drawn(m), (counts{6, 0, 0}));

    tinygltf::Model all;
    EXPECT_EQ(convert(in, out, {"--lod=all"}), "");
    ASSERT_TRUE(load(out, &all));
    EXPECT_TRUE(named(all, "far"));
    EXPECT_EQ(drawn(all), (counts{10, 0, 0}));
}

TEST(Gltf, WhenNoLevelHoldsDistanceZeroTheNearestIsKept) {
    database d(square(0, 0, 1));
    // The ranges are 50 to 500 and 500 to 5000. Neither holds zero, so choosing by distance zero
    // alone would leave the document with no level at all; the one that starts nearest is expected
    // instead.
    scene::lod(d.b, "mid", 500, 50);
    d.b.push();
    scene::polygon(d.b, {.id = "m"}, d.at);
    d.b.pop();
    scene::lod(d.b, "far", 5000, 500);
    d.b.push();
    scene::polygon(d.b, {.id = "f"}, d.at);
    d.b.pop();
    std::string out = fixture::temp_path("levels.glb");
    convert(d.file(), out);
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    EXPECT_TRUE(named(m, "mid"));
    EXPECT_FALSE(named(m, "far"));
}

TEST(Gltf, DrawTypesLightModesAndTransparencyBecomeModesAndMaterials) {
    std::vector<vtx> v = square(0, 0, 1);
    for (vtx e : square(0, 0, 1, 69)) v.push_back(e);  // 4..7 with normals (0, 0, 1)
    v[6].normal[0] = 0, v[6].normal[2] = 3;            // not of unit length: normalised
    database d(v);
    // Turns vertex numbers into the palette entries that a face record needs, so the faces below
    // can be written as lists of corners.
    auto at = [&](std::initializer_list<int> which) {
        std::vector<int32_t> o;
        for (int i : which) o.push_back(d.at[i]);
        return o;
    };
    scene::group(d.b, "culled");
    d.b.push();
    scene::polygon(d.b, {.id = "a", .light_mode = 2, .draw_type = 0}, at({0, 1, 2, 3}));
    d.b.pop();
    scene::group(d.b, "twosided");
    d.b.push();
    scene::polygon(d.b, {.id = "b", .light_mode = 2, .draw_type = 1}, at({0, 1, 2, 3}));
    d.b.pop();
    scene::group(d.b, "wires");
    d.b.push();
    scene::polygon(d.b, {.id = "c", .draw_type = 2}, at({0, 1, 2}));     // closed: 3 segments
    scene::polygon(d.b, {.id = "d", .draw_type = 3}, at({0, 1, 2, 3}));  // open: 3 segments
    scene::polygon(d.b, {.id = "e"}, at({0, 2}));                        // a line
    scene::polygon(d.b, {.id = "p"}, at({1}));                           // a point
    scene::polygon(d.b, {.id = "q", .draw_type = 8}, at({0, 1, 2}));     // light points
    d.b.pop();
    scene::group(d.b, "smooth");
    d.b.push();
    scene::polygon(d.b, {.id = "s", .light_mode = 3, .draw_type = 0}, at({4, 5, 6, 7}));
    d.b.pop();
    scene::group(d.b, "glass");
    d.b.push();
    scene::polygon(d.b, {.id = "g", .transparency = 32768, .draw_type = 0}, at({0, 1, 2, 3}));
    d.b.pop();
    std::string out = fixture::temp_path("kinds.glb");
    EXPECT_EQ(convert(d.file(), out), "");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    EXPECT_EQ(drawn(m), (counts{8, 7, 4}));
    // Goes from a node's name to the first primitive of its mesh. The node must exist and have a
    // mesh, since neither is checked here. The reference goes into m, as does that of the material
    // below.
    auto primitive = [&](const char *node) -> const tinygltf::Primitive & {
        return m.meshes[named(m, node)->mesh].primitives.at(0);
    };
    auto material = [&](const char *node) -> const tinygltf::Material & {
        return m.materials[primitive(node).material];
    };
    EXPECT_FALSE(material("culled").doubleSided);
    EXPECT_TRUE(material("twosided").doubleSided);
    // The culled face sets a light mode and must stay lit; the wire faces leave theirs at the
    // default and are expected to be unlit.
    EXPECT_EQ(material("culled").extensions.count("KHR_materials_unlit"), 0u);
    EXPECT_EQ(material("wires").extensions.count("KHR_materials_unlit"), 1u);
    EXPECT_EQ(material("culled").alphaMode, "OPAQUE");
    EXPECT_EQ(material("glass").alphaMode, "BLEND");
    // The face's transparency of 32768 is half of the 16-bit range, so about half of the opacity
    // is left for alpha.
    EXPECT_NEAR(material("glass").pbrMetallicRoughness.baseColorFactor[3], 0.5, 0.001);
    const auto &wires = m.meshes[named(m, "wires")->mesh].primitives;
    // Five faces end in two primitives: faces of one mode share a primitive, with the lines first
    // and the points second.
    ASSERT_EQ(wires.size(), 2u);
    EXPECT_EQ(wires[0].mode, TINYGLTF_MODE_LINE);
    EXPECT_EQ(wires[1].mode, TINYGLTF_MODE_POINTS);
    // Normals where the vertex records have them, of unit length; none where they have not.
    EXPECT_EQ(primitive("culled").attributes.count("NORMAL"), 0u);
    ASSERT_EQ(primitive("smooth").attributes.count("NORMAL"), 1u);
    // Corner 6 was given a normal of length 3 above, so this loop fails if normals are passed on
    // as the file has them.
    std::vector<float> normals = floats(m, primitive("smooth").attributes.at("NORMAL"));
    for (size_t i = 0; i < normals.size(); i += 3)
        EXPECT_NEAR(normals[i] * normals[i] + normals[i + 1] * normals[i + 1] + normals[i + 2] * normals[i + 2], 1,
                    1e-6);
    // Equal vertices are merged: a quad's four corners, once.
    EXPECT_EQ(m.accessors[primitive("culled").attributes.at("POSITION")].count, 4u);
}

namespace {

// The product of the matrices from the scene's root down to the node that holds `mesh`,
// column-major as glTF stores them.
bool path_matrix(const tinygltf::Model &m, int n, int mesh, std::vector<double> above, std::vector<double> *out) {
    const tinygltf::Node &node = m.nodes[n];
    std::vector<double> here = above;
    // A node without a matrix of its own passes on what lies above it unchanged.
    if (!node.matrix.empty()) {
        for (int c = 0; c < 4; c++)
            for (int r = 0; r < 4; r++) {
                double sum = 0;
                // Entry (row r, column c) is stored at 4 * c + r. The parent's matrix stands on
                // the left, so a point goes through the node's own matrix first and then through
                // those above it.
                for (int k = 0; k < 4; k++) sum += above[4 * k + r] * node.matrix[4 * c + k];
                here[4 * c + r] = sum;
            }
    }
    // The search is depth first and stops at the first node with this mesh. Only then is *out
    // written, so it keeps its old value when the answer is false.
    if (node.mesh == mesh) return *out = here, true;
    for (int child : node.children)
        if (path_matrix(m, child, mesh, here, out)) return true;
    return false;
}

}  // namespace

TEST(Gltf, MatricesThatGltfCannotHoldAreSplitOrLeftOut) {
    // The last corner's z of 1e300 fits the double of a vertex record but not a float, whose
    // largest value is about 3.4e38.
    database d({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 1e300}});
    scene::group(d.b, "shear");
    // x' = x + 0.5 y, moved by (3, 4, 5): rows as on file, translation in the last row.
    scene::matrix(d.b, {1, 0, 0, 0, 0.5f, 1, 0, 0, 0, 0, 2, 0, 3, 4, 5, 1});
    d.b.push();
    scene::polygon(d.b, {.id = "s"}, {d.at[0], d.at[1], d.at[2]});
    d.b.pop();
    scene::group(d.b, "nan");
    scene::matrix(d.b, {NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    d.b.push();
    scene::polygon(d.b, {.id = "n"}, {d.at[0], d.at[1], d.at[2]});
    // Beyond what a float holds: left out.
    scene::polygon(d.b, {.id = "far"}, {d.at[0], d.at[1], d.at[3]});
    d.b.pop();
    std::string out = fixture::temp_path("matrices.glb");
    EXPECT_EQ(convert(d.file(), out), "");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    // One triangle from the sheared group and one from the group with the NaN matrix; the face
    // that uses the far corner is missing.
    EXPECT_EQ(drawn(m), (counts{2, 0, 0}));
    // A glTF node matrix must be separable into translation, rotation and scale, and a shear is
    // not. It is therefore spread over a chain of three nested nodes whose product gives the shear
    // again, and the name stays on the topmost.
    const tinygltf::Node *shear = named(m, "shear");
    ASSERT_TRUE(shear);
    ASSERT_EQ(shear->children.size(), 1u);  // the scale, then the rotation holding the mesh
    const tinygltf::Node &scale = m.nodes[shear->children[0]];
    ASSERT_EQ(scale.children.size(), 1u);
    int mesh = m.nodes[scale.children[0]].mesh;
    ASSERT_GE(mesh, 0);
    std::vector<double> product;
    // Begins at the shear node with an identity matrix, so the root's turn to y-up stays out of
    // the product, which can be compared directly with the matrix written to the file.
    ASSERT_TRUE(path_matrix(m, shear - &m.nodes[0], mesh, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, &product));
    const double expected[16] = {1, 0, 0, 0, 0.5, 1, 0, 0, 0, 0, 2, 0, 3, 4, 5, 1};
    for (int i = 0; i < 16; i++) EXPECT_NEAR(product[i], expected[i], 1e-6) << i;
    // The unusable matrix is left off, while the node keeps its name and its face is still drawn.
    EXPECT_TRUE(named(m, "nan")->matrix.empty());
}

TEST(Gltf, ConcaveFacesAreCutCorrectly) {
    database d({{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}});
    scene::polygon(d.b, {.id = "L", .draw_type = 0}, d.at);
    std::string out = fixture::temp_path("concave.glb");
    convert(d.file(), out);
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    const tinygltf::Primitive &p = m.meshes.at(0).primitives.at(0);
    std::vector<uint32_t> idx = indices(m, p.indices);
    EXPECT_EQ(idx.size(), 12u);
    // The L is a 2 by 2 square without a 1 by 1 corner, so its area is 3; the positive sign shows
    // that the winding was kept. The positions are still in the file's axes, so x and y can be
    // used as they are.
    EXPECT_NEAR(triangle_area(floats(m, p.attributes.at("POSITION")), idx), 3, 1e-6);
}

TEST(Gltf, InstanceDefinitionsAreStoredOncePlacedByEveryReference) {
    database d(square(0, 0, 1));
    scene::instance_definition(d.b, 4);
    d.b.push();
    scene::group(d.b, "tree");
    d.b.push();
    scene::polygon(d.b, {.id = "t"}, d.at);
    d.b.pop();
    d.b.pop();
    for (int i = 0; i < 3; i++) {
        scene::instance_reference(d.b, 4);
        // Places the copies at x = 1, 6 and 11. The added 1 keeps the first translation from being
        // the identity, so every copy has a matrix that differs from the others.
        scene::translate(d.b, (float)(5 * i + 1), 0, 0);
    }
    std::string out = fixture::temp_path("trees.glb");
    EXPECT_EQ(convert(d.file(), out), "");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    EXPECT_EQ(m.meshes.size(), 1u);
    EXPECT_EQ(drawn(m), (counts{6, 0, 0}));
    int trees = 0;
    std::set<std::vector<double>> places;
    for (const tinygltf::Node &n : m.nodes) {
        if (n.name == "tree") {
            trees++;
            // All three tree nodes point at the one stored mesh; copies of it would show here as
            // other mesh numbers.
            EXPECT_EQ(n.mesh, 0);
        }
        if (!n.matrix.empty()) places.insert(n.matrix);
    }
    EXPECT_EQ(trees, 3);
    EXPECT_EQ(places.size(), 4u);  // the root's and three translations
}

TEST(Gltf, TexturesAreFoundBesideTheDatabaseAndEmbeddedAsPng) {
    std::string folder = fixture::fresh_folder("textured");
    fixture::write_file(folder + "/brick.rgb", sgi_image(true));
    database d(square(0, 0, 1, 71));
    // The folder does not exist, so the image can be found only by its bare name beside the
    // database.
    scene::texture(d.b, "/no/such/folder/brick.rgb", 0);
    scene::texture(d.b, "missing.rgb", 1);
    scene::polygon(d.b, {.id = "w", .texture = 0}, d.at);
    scene::polygon(d.b, {.id = "x", .texture = 1}, d.at);
    // Uses the missing image a second time, with another light mode. The material differs, yet the
    // warning may still appear once only.
    scene::polygon(d.b, {.id = "y", .texture = 1, .light_mode = 2}, d.at);
    std::string in = folder + "/wall.flt";
    copy_to(d.file(), in);
    for (std::string name : {"wall.glb", "wall.gltf"}) {
        SCOPED_TRACE(name);
        std::string out = folder + "/" + name;
        // The image not found is named once, and the document stays valid without it.
        EXPECT_EQ(convert(in, out),
                  "Warning: texture image \"missing.rgb\" not found; its faces keep their colours.\n");
        EXPECT_VALID({out});
        tinygltf::Model m;
        ASSERT_TRUE(load(out, &m));
        ASSERT_EQ(m.images.size(), 1u);
        // An image kept outside the document may come without a MIME type, so an empty one is
        // accepted as PNG; a type that is given has to be PNG.
        EXPECT_EQ(m.images[0].mimeType.empty() ? std::string("image/png") : m.images[0].mimeType, "image/png");
        EXPECT_EQ(m.images[0].width, 2);
        // The picture's top row first, as PNG has it: blue, white.
        const std::vector<unsigned char> &px = m.images[0].image;
        ASSERT_GE(px.size(), 8u);
        // The reader may hold more channels per pixel than the picture has, so the second pixel is
        // found by its step and not by assuming 3 bytes.
        int c = m.images[0].component;
        EXPECT_EQ(std::vector<int>(px.begin(), px.begin() + 3), (std::vector<int>{0, 0, 255}));
        EXPECT_EQ(std::vector<int>(px.begin() + c, px.begin() + c + 3), (std::vector<int>{255, 255, 255}));
        // Texture coordinates flipped: glTF's v runs down the picture.
        const tinygltf::Primitive &p = m.meshes.at(0).primitives.at(0);
        ASSERT_EQ(m.materials[p.material].pbrMetallicRoughness.baseColorTexture.index, 0);
        std::vector<float> uv = floats(m, p.attributes.at("TEXCOORD_0"));
        std::vector<float> pos = floats(m, p.attributes.at("POSITION"));
        // On this unit square at the origin the file's v equals y, so after the flip it must be 1
        // - y: a corner at y = 1 gets 0, the top of the picture.
        for (size_t i = 0; i < uv.size() / 2; i++) EXPECT_FLOAT_EQ(uv[2 * i + 1], 1.0f - pos[3 * i + 1]);
        // The faces whose image is missing keep their colours and draw no texture.
        for (size_t k = 1; k < m.meshes[0].primitives.size(); k++) {
            EXPECT_EQ(m.meshes[0].primitives[k].attributes.count("TEXCOORD_0"), 0u);
            // Index -1 is the reader's value for a material without a colour texture.
            EXPECT_EQ(m.materials[m.meshes[0].primitives[k].material].pbrMetallicRoughness.baseColorTexture.index, -1);
        }
    }
    // A .gltf keeps its buffer and its images beside it.
    std::set<std::string> files = fixture::listing(folder);
    EXPECT_TRUE(files.count("wall.bin"));
    EXPECT_TRUE(files.count("wall_0_brick.png"));
}

TEST(Gltf, PngIsTakenAsItIsAndAlphaTexturesCutOut) {
    std::string folder = fixture::fresh_folder("images");
    // A PNG file, and a TGA of 32 bits (rows from the top) with an alpha channel.
    modeldb::image_pixels px;
    px.width = 1, px.height = 1, px.channels = 3, px.data = {10, 20, 30};
    std::vector<uint8_t> png;
    ASSERT_TRUE(modeldb::image_encode_png(px, &png));
    fixture::write_file(folder + "/pic.png", png);
    fixture::write_file(folder + "/leaf.tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0x28, 1, 2, 3, 0});
    // A file that is no image it reads, named once.
    fixture::write_file(folder + "/bad.rgb", {1, 2, 3});
    database d(square(0, 0, 1, 71));
    scene::texture(d.b, "pic.png", 0);
    scene::texture(d.b, "leaf.tga", 1);
    scene::texture(d.b, "bad.rgb", 2);
    for (int16_t t = 0; t < 3; t++) scene::polygon(d.b, {.id = "t", .texture = t}, d.at);
    std::string in = folder + "/images.flt";
    copy_to(d.file(), in);
    std::string out = folder + "/images.glb";
    EXPECT_EQ(convert(in, out), "Warning: texture image \"" + folder +
                                    "/bad.rgb\" is no PNG, JPEG, SGI or TGA image it can read; its faces keep their "
                                    "colours.\n");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    ASSERT_EQ(m.images.size(), 2u);
    const tinygltf::BufferView &view = m.bufferViews[m.images[0].bufferView];
    // Cuts the image's bytes out of the binary buffer. They must equal the file on disk byte for
    // byte, which a decoded and newly encoded PNG need not do.
    std::vector<uint8_t> embedded(m.buffers[0].data.begin() + (long)view.byteOffset,
                                  m.buffers[0].data.begin() + (long)(view.byteOffset + view.byteLength));
    EXPECT_EQ(embedded, png);
    const auto &prims = m.meshes.at(0).primitives;
    ASSERT_EQ(prims.size(), 3u);
    EXPECT_EQ(m.materials[prims[0].material].alphaMode, "OPAQUE");
    // The single pixel of leaf.tga has alpha 0, fully transparent with nothing in between, so the
    // material cuts out instead of blending.
    EXPECT_EQ(m.materials[prims[1].material].alphaMode, "MASK");
    EXPECT_EQ(m.images[1].component, 4);
    EXPECT_EQ(m.materials[prims[2].material].pbrMetallicRoughness.baseColorTexture.index, -1);
}

TEST(Gltf, ExternalReferencesAreFollowedOnceEachMissingOnesNamed) {
    std::string folder = fixture::fresh_folder("external");
    database child(square(0, 0, 1), "child");
    scene::polygon(child.b, {.id = "c"}, child.at);
    scene::external_reference(child.b, "main.flt");  // back to the file that references it
    mkdir((folder + "/parts").c_str(), 0777);
    copy_to(child.file("child.flt"), folder + "/parts/child.flt");
    database main_db(square(0, 0, 1), "main");
    // Two references to one file, at x = 0 and x = 3. The child is loaded and its missing
    // reference reported once, but it is placed twice.
    for (int i = 0; i < 2; i++) {
        scene::external_reference(main_db.b, "parts/child.flt");
        scene::translate(main_db.b, (float)(3 * i), 0, 0);
    }
    scene::external_reference(main_db.b, "parts/gone.flt");
    std::string in = folder + "/main.flt";
    copy_to(main_db.file("main.flt"), in);
    // child.flt references "main.flt" beside itself, which is not there: named once.
    std::string out = folder + "/main.glb";
    // Warnings come in the order in which the files are walked: the first reference leads into
    // child.flt, whose own missing file is named before the main file's last reference is reached.
    EXPECT_EQ(convert(in, out), "Warning: external reference \"main.flt\" of \"" + folder +
                                    "/parts/child.flt\" not found; it is left out.\n"
                                    "Warning: external reference \"parts/gone.flt\" of \"" +
                                    in + "\" not found; it is left out.\n");
    EXPECT_VALID({out});
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    EXPECT_EQ(m.meshes.size(), 1u);
    // The main file has no faces of its own: the child's quad, placed twice, gives the 4
    // triangles. For the same reason nothing is drawn once external references are turned off.
    EXPECT_EQ(drawn(m), (counts{4, 0, 0}));
    EXPECT_TRUE(named(m, "child"));
    EXPECT_EQ(convert(in, out, {"--no-external"}), "");
    tinygltf::Model none;
    ASSERT_TRUE(load(out, &none));
    EXPECT_EQ(drawn(none), (counts{0, 0, 0}));
    EXPECT_FALSE(named(none, "child"));
}

TEST(Gltf, ExternalReferenceCyclesEndWithOneWarning) {
    std::string folder = fixture::fresh_folder("cycle");
    database a(square(0, 0, 1), "a");
    scene::polygon(a.b, {.id = "fa"}, a.at);
    scene::external_reference(a.b, "b.flt");
    database b(square(0, 0, 1), "b");
    scene::polygon(b.b, {.id = "fb"}, b.at);
    scene::external_reference(b.b, "a.flt");
    copy_to(a.file("a.flt"), folder + "/a.flt");
    copy_to(b.file("b.flt"), folder + "/b.flt");
    std::string out = folder + "/a.glb";
    // The walk goes from a to b and is stopped at b's reference back to a. Both files are drawn
    // once by then, two quads or 4 triangles, so breaking the cycle loses no face.
    EXPECT_EQ(convert(folder + "/a.flt", out),
              "Warning: external reference \"a.flt\" of \"" + folder +
                  "/b.flt\" leads back to a file that references it; it is left out.\n");
    tinygltf::Model m;
    ASSERT_TRUE(load(out, &m));
    EXPECT_EQ(drawn(m), (counts{4, 0, 0}));
}

TEST(Gltf, OptionsAreTakenForGltfOutputOnlyAndVrmlCommandLinesStayAsTheyWere) {
    database d(square(0, 0, 1));
    scene::polygon(d.b, {.id = "a"}, d.at);
    std::string in = d.file();
    // With a VRML output the options are no options: too many arguments, as before.
    fixture::result r = run("scenepress", {"--lod=all", in, fixture::temp_path("x.wrl")});
    EXPECT_EQ(r.err, "Usage: scenepress <flt-file> [<filename.wrl>]\n");
    EXPECT_EQ(r.status, 255);
    // The suffix in any case.
    std::string out = fixture::temp_path("UPPER.GLB");
    EXPECT_EQ(convert(in, out, {"--lod=all", "--no-external"}), "");
    std::string bytes = fixture::read_file(out);
    // The least a binary document can have: a 12-byte file header and the 8-byte header of its
    // first chunk.
    ASSERT_GE(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "glTF");
    EXPECT_EQ(bytes.size() % 4, 0u);
    uint32_t length;
    // The total length is stored at offset 8, least significant byte first; the plain copy reads
    // it correctly on a little-endian machine.
    std::memcpy(&length, bytes.data() + 8, 4);
    EXPECT_EQ(length, bytes.size());
    // An output that cannot be written fails without leaving anything behind.
    r = run("scenepress", {in, "/no/such/folder/out.glb"});
    EXPECT_EQ(r.status, 255);
    // The comparison stops after 48 characters, in the middle of the path, so the rest of the
    // message is left open.
    EXPECT_EQ(r.err.substr(0, 48), "Error: Couldn't write the glTF document \"/no/suc");
}

// ---- every corpus file and a generated terrain: validated, read back, counted ---------------

namespace {

// What a database's faces imply, walked here apart from the converter: every face that is
// not hidden, with every level of detail, the first frame of an animation, instance
// references expanded, external references not followed.
struct implied {
    counts c;
    // Holds 1 for a definition while it is being expanded. A definition that refers to itself,
    // directly or through another, is thereby entered once and not without end.
    std::map<const modeldb::node *, int> active;
};

// Adds up the vertices of a face from vertex lists, morph vertex lists and single vertex records.
// What lies between the subface push and pop belongs to other faces and is left out, as are nodes
// flagged to be skipped.
int vertex_count(const modeldb::node *face) {
    int n = 0;
    bool inside = false;
    for (int i = 0; face->children && i < modeldb::array_count(face->children); i++) {
        const modeldb::node *c = face->children[i];
        if (c->opcode == modeldb::OPCODE_PUSH_SUBFACE) inside = true;
        if (!inside && !(c->flags & modeldb::NODE_SKIP)) {
            if (c->opcode == modeldb::OPCODE_VERTEX_LIST) n += modeldb::vertex_list_get_count(c);
            if (c->opcode == modeldb::OPCODE_MORPH_VERTEX_LIST) n += modeldb::morph_vertex_list_get_count(c);
            if (modeldb::opcode_is_vertex(c->opcode)) n++;
        }
        if (c->opcode == modeldb::OPCODE_POP_SUBFACE) inside = false;
    }
    return n;
}

void count_face(counts &c, const modeldb::node *face) {
    const auto *f = (const modeldb::face_body *)face->body;
    // Returns before the subfaces are looked at, so those of a hidden face do not count either.
    if (f->flags & modeldb::FACE_HIDDEN) return;
    // Five vertices give 3 triangles, 5 segments as a closed outline (draw type 2) or 4 as an open
    // one (draw type 3). Two vertices make one line, while a single vertex and the draw types 8 to
    // 10 give points. A face without vertices adds nothing.
    int n = vertex_count(face);
    if (n == 1 || (n > 0 && f->draw_type >= 8 && f->draw_type <= 10))
        c.points += n;
    else if (n == 2)
        c.lines += 1;
    else if (n >= 3 && (f->draw_type == 2 || f->draw_type == 3))
        c.lines += f->draw_type == 3 ? n - 1 : n;
    else if (n >= 3)
        c.triangles += n - 2;
    // Subfaces, among the face's children or below its vertex holders.
    auto subfaces = [&](modeldb::node **list) {
        // Counts the faces between push and pop only. Each goes back through count_face, so
        // subfaces within subfaces are reached as well.
        bool in = false;
        for (int i = 0; list && i < modeldb::array_count(list); i++) {
            if (list[i]->opcode == modeldb::OPCODE_PUSH_SUBFACE) in = true;
            if (in && list[i]->opcode == modeldb::OPCODE_FACE && !(list[i]->flags & modeldb::NODE_SKIP))
                count_face(c, list[i]);
            if (list[i]->opcode == modeldb::OPCODE_POP_SUBFACE) in = false;
        }
    };
    subfaces(face->children);
    for (int i = 0; face->children && i < modeldb::array_count(face->children); i++) {
        const modeldb::node *h = face->children[i];
        if ((h->opcode == modeldb::OPCODE_VERTEX_LIST || h->opcode == modeldb::OPCODE_MORPH_VERTEX_LIST ||
             modeldb::opcode_is_vertex(h->opcode)) &&
            !(h->flags & modeldb::NODE_SKIP))
            subfaces(h->children);
    }
}

// The walker calls this for every node, with the address of the running totals as its user value.
// Faces end the descent, since count_face has already dealt with what is below them. A definition
// is passed over where it stands and counted where a reference names it.
int implied_visit(modeldb::state *s, uint64_t user) {
    implied &im = *(implied *)user;
    modeldb::node *n = s->current;
    switch (n->opcode) {
        case modeldb::OPCODE_FACE: count_face(im.c, n); return modeldb::WALK_SKIP_CHILDREN;
        case modeldb::OPCODE_INSTANCE_DEFINITION: return modeldb::WALK_SKIP_CHILDREN;
        case modeldb::OPCODE_INSTANCE_REFERENCE: {
            modeldb::node *def = modeldb::state_find_instance_definition(s, n);
            // A reference to an unknown definition, or to one that is being expanded already, adds
            // nothing, and the walk simply goes on.
            if (!def || im.active[def]) return modeldb::WALK_CONTINUE;
            im.active[def] = 1;
            // The push and the pop enclose the walk below the definition, so that the state is
            // back where it was before the nodes after the reference are visited.
            modeldb::state_push(s);
            for (int i = 0; def->children && i < modeldb::array_count(def->children); i++)
                modeldb::node_walk(def->children[i], s);
            modeldb::state_pop(s);
            // Cleared so that the next reference to the same definition is expanded again; left at
            // 1, three references would count as one.
            im.active[def] = 0;
            return modeldb::WALK_CONTINUE;
        }
        case modeldb::OPCODE_GROUP: {
            const auto *g = (const modeldb::group_body *)n->body;
            if (g->flags & (modeldb::GROUP_FORWARD_ANIMATION | modeldb::GROUP_SWING_ANIMATION)) {
                modeldb::state_push(s);
                // The frame is taken from entry 1 of the children, so shorter lists have nothing
                // to walk. The remaining frames are cut off by the return below.
                if (n->children && modeldb::array_count(n->children) >= 2) modeldb::node_walk(n->children[1], s);
                modeldb::state_pop(s);
                return modeldb::WALK_SKIP_CHILDREN;
            }
            return modeldb::WALK_CONTINUE;
        }
        default: return modeldb::WALK_CONTINUE;
    }
}

// Loads the file in the test's own process, with its own init and exit, and walks it without the
// converter's code. A file that does not open fails the expectation; one that opens but does not
// load gives zero counts.
counts implied_counts(const std::string &path) {
    modeldb::modeldb_init();
    modeldb::bfile *f = modeldb::bfile_open(path.c_str());
    EXPECT_TRUE(f);
    implied im;
    if (f) {
        modeldb::model *m = modeldb::model_new();
        if (modeldb::model_load(m, f)) modeldb::model_walk(m, modeldb::walk_handler{implied_visit, (uint64_t)&im});
        modeldb::bfile_close(f);
        modeldb::model_free(m);
    }
    modeldb::modeldb_exit();
    return im.c;
}

}  // namespace

TEST(GltfRoundTrip, EveryCorpusFileIsValidAndDrawsWhatItsFacesImply) {
    std::vector<std::string> files = fixture::corpus_files();
    std::string terrain = fixture::temp_path("terrain.flt");
    ASSERT_TRUE(terrain::write(terrain.c_str(), 1, 6, nullptr));
    files.push_back(terrain);
    files.push_back(std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt");
    std::string folder = fixture::fresh_folder("roundtrip");
    std::vector<std::string> outputs;
    for (const std::string &in : files) {
        if (in.size() < 4 || in.substr(in.size() - 4) != ".flt") continue;
        std::string stem = in.substr(in.rfind('/') + 1);
        stem.resize(stem.size() - 4);
        SCOPED_TRACE(stem);
        for (const char *suffix : {".glb", ".gltf"}) {
            std::string out = folder + "/" + stem + suffix;
            // These two options match what the independent walk does, which counts all levels and
            // follows no external reference. Without them the two totals could not be compared.
            fixture::result r = run("scenepress", {"--lod=all", "--no-external", in, out});
            ASSERT_EQ(r.status, 0) << r.err;
            outputs.push_back(out);
            tinygltf::Model m;
            ASSERT_TRUE(load(out, &m));
            counts expected = implied_counts(in);
            EXPECT_EQ(drawn(m), expected);
            std::printf("%-24s %s: %lld triangles, %lld lines, %lld points\n", stem.c_str(), suffix,
                        (long long)expected.triangles, (long long)expected.lines, (long long)expected.points);
        }
    }
    // Placed after the counting, so the comparison of what is drawn runs even where the validator
    // is not installed. GTEST_SKIP returns, so the default documents below are not made then.
    if (!validator_present()) GTEST_SKIP() << "no Khronos glTF validator (scripts/gltf-validator-install.sh)";
    EXPECT_EQ(validate(outputs), "");
    // The default documents too: nearest levels, external references followed.
    std::vector<std::string> defaults;
    for (const std::string &in : fixture::corpus_files()) {
        if (in.size() < 4 || in.substr(in.size() - 4) != ".flt") continue;
        std::string out = folder + "/default_" + in.substr(in.rfind('/') + 1) + ".glb";
        // No totals are compared here, as the walk above has no notion of nearest levels or of
        // files followed; the validator alone judges these documents.
        fixture::result r = run("scenepress", {in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        defaults.push_back(out);
    }
    if (!defaults.empty()) {
        EXPECT_EQ(validate(defaults), "");
    }
}

TEST(GltfThreads, PrimitivesFilledOnThreadsMakeTheSameDocument) {
    std::vector<std::string> files = fixture::corpus_files();
    std::string terrain = fixture::temp_path("threads-terrain.flt");
    ASSERT_TRUE(terrain::write(terrain.c_str(), 2, 8, nullptr));
    files.push_back(terrain);
    modeldb::modeldb_init();
    for (const std::string &in : files) {
        SCOPED_TRACE(in);
        // The first is built on one thread, the second on four.
        std::string documents[2];
        for (int t = 0; t < 2; t++) {
            // Down to a grain of one byte, so that every file is spread.
            modeldb::threads_set_count(t ? 4 : 1);
            modeldb::threads_set_grain(t ? 1 : 0);
            modeldb::bfile *f = modeldb::bfile_open(in.c_str());
            ASSERT_TRUE(f);
            modeldb::model *m = modeldb::model_new();
            modeldb::model_use_pool(m);
            ASSERT_TRUE(modeldb::model_load(m, f));
            modeldb::bfile_close(f);
            modeldb::gltf_options options;
            options.external = false;
            modeldb::gltf_document *doc = modeldb::gltf_build(m, in.c_str(), options);
            // The model goes before the document is written, so the document must hold whatever it
            // needs by itself and may not point into the model's nodes.
            modeldb::model_free(m);
            std::string out = fixture::temp_path(t ? "threads-n.glb" : "threads-1.glb");
            EXPECT_TRUE(modeldb::gltf_write(doc, out.c_str(), true));
            modeldb::gltf_free(doc);
            documents[t] = fixture::read_file(out);
        }
        // Two files that could not be read would both be empty and agree; this keeps them from
        // passing as equal.
        EXPECT_FALSE(documents[0].empty());
        // Compared inside EXPECT_TRUE, so that a difference does not print two whole binary
        // documents into the log.
        EXPECT_TRUE(documents[0] == documents[1]);
    }
    // Thread count and grain are not tied to a model, so they are put back to 0 for the tests that
    // run after this one in the same process.
    modeldb::threads_set_count(0);
    modeldb::threads_set_grain(0);
    modeldb::modeldb_exit();
}
