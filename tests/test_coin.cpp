// scenepress's documents read by a real VRML 1.0 client (a reader built on Coin): the client
// must parse each document and find the Separators, points, polygons and texture names that
// the OpenFlight input calls for. The expected numbers come from a walk of the input with
// the library, which gathers faces by the converter's rules but counts instead of writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "fixture.h"
#include "modeldb.h"
#include "scene.h"
#include "vrml.h"

using namespace modeldb;
using scene::face_spec;
using scene::vtx;

namespace {

// ---- what the input calls for ------------------------------------------------------------

struct counts {
    // Includes the document's own Separator, so a document without shapes has 1.
    long separators = 0;
    long points = 0;
    // Polygons of three or more vertices; lines add points but no face.
    long faces = 0;
    // Stays 0 in the expected counts, so comparing for equality also demands that the client found
    // no bad index.
    long bad_indices = 0;
    long hints = 0;  // shapes that say their faces may be concave
    // One name per textured shape in shape order, repeats kept; the comparison depends on that
    // order.
    std::vector<std::string> textures;
    bool operator==(const counts &) const = default;
};

// Lets a failed EXPECT_EQ print both sides as readable counts.
std::ostream &operator<<(std::ostream &os, const counts &c) {
    os << "separators " << c.separators << ", points " << c.points << ", faces " << c.faces << ", bad indices "
       << c.bad_indices << ", hints " << c.hints << ", textures";
    for (const std::string &t : c.textures) os << " [" << t << "]";
    return os;
}

// One shape: the distinct positions of its polygons and lines.
struct shape_points {
    // A set needs a consistent order, which NaN does not have, so positions with a NaN are kept
    // out and counted in unequal.
    std::set<std::array<float, 3>> points;
    long unequal = 0;  // positions with a NaN, which equal nothing
    bool concave = false;
    std::string texture;
};

// What one walk collects. A key leads to an index into shapes, which stay in the order their first
// face was met.
struct expectation {
    uint16_t revision = 0;
    model *m = nullptr;
    std::map<std::array<float, 3>, size_t> keys;
    std::vector<shape_points> shapes;
    long faces = 0;
    std::vector<const node *> expanding;  // instance definitions being walked
};

// The walk handler receives just the state and a number, so its results go through this pointer.
// It is set around model_walk in expected_counts and must be valid whenever expect_node runs; two
// walks cannot overlap.
expectation *expected_ctx;

uint32_t packed_from_reference(state *s, uint32_t reference) {
    // From revision 1500 on, the low 7 bits are the intensity and the rest the index: 383 is index
    // 2 at 127, full intensity. Before that, the low 9 bits are the index and the upper 7 the
    // intensity: 0xFE02 is the same colour.
    uint32_t index = expected_ctx->revision >= 1500 ? reference >> 7 : reference & 0x1ff;
    uint32_t intensity = expected_ctx->revision >= 1500 ? reference & 0x7f : reference >> 9;
    float scale = (float)intensity / 127.0f;
    uint32_t c = state_get_color(s, index);
    float r, g, b;
    // A top byte of 0xff marks 8-bit channels, red lowest. Dividing the masked value by 65280 or
    // 16711680 gives the 0 to 1 range without shifting first.
    if ((c >> 24) == 0xff) {
        r = (float)(c & 0xff) / 255.0f * scale;
        g = (float)(c & 0xff00) / 65280.0f * scale;
        b = (float)(c & 0xff0000) / 16711680.0f * scale;
    } else {
        // Other entries are read as three 5-bit fields, and the intensity is not applied. A full
        // field of 31 becomes 0.96875 and packs to 247.
        r = (float)(c & 0x1f) * 0.03125f;
        g = (float)((c >> 5) & 0x1f) * 0.03125f;
        b = (float)((c >> 10) & 0x1f) * 0.03125f;
    }
    // Cuts the fraction off instead of rounding. The result is part of the shape key, so a
    // different rounding could split or join shapes.
    return (uint32_t)(r * 255.0f) | (uint32_t)(g * 255.0f) << 8 | (uint32_t)(b * 255.0f) << 16;
}

// The position as the converter places it: by the current matrix, projective divisor
// within 2^-23 of zero left out.
std::array<float, 3> placed(const float *m, const vertex &v) {
    // The translation sits in m[3], m[7] and m[11], the transpose of the matrix record. Points are
    // told apart by exact equality, so single precision and the order of the sums matter: another
    // order may round two equal points apart.
    float x = (float)v.x, y = (float)v.y, z = (float)v.z;
    float w = ((y * m[13] + x * m[12]) + z * m[14]) + m[15];
    float k = std::fabs((double)w) > std::ldexp(1.0, -23) ? 1.0f / w : 1.0f;
    return {(((y * m[1] + x * m[0]) + z * m[2]) + m[3]) * k, (((y * m[5] + x * m[4]) + z * m[6]) + m[7]) * k,
            (((y * m[9] + x * m[8]) + z * m[10]) + m[11]) * k};
}

bool is_vertex_record(uint16_t op) { return op == 8 || op == 9 || (op >= 68 && op <= 71); }

int expect_node(state *s, uint64_t);

// Walks the nodes of push-subface .. pop-subface stretches of a children list.
void walk_subface_stretches(node **children, state *s) {
    // The flag is set before the walk and cleared after it, so both markers are walked too and the
    // state sees the stretch open and close.
    bool inside = false;
    for (int i = 0; i < array_count(children); i++) {
        if (children[i]->opcode == 19) inside = true;
        if (inside) node_walk(children[i], s);
        if (children[i]->opcode == 20) inside = false;
    }
}

// Files the face under the shape its key names, then goes over the children twice: first to gather
// the face's own vertices up to its pop-level record, then to walk its subfaces. Each pass has its
// own state_push and state_pop, so the second starts from the state the face was entered with.
void expect_face(node *n, state *s) {
    const face_body *f = (const face_body *)n->body;
    // A hidden face leaves before its key is made: it creates no shape, and its subfaces go with
    // it.
    if (f->flags & 0x04000000) return;
    // Either flag bit makes the packed colour count as it stands; otherwise the revision decides
    // which of the two reference fields is read.
    uint32_t color =
        (f->flags & 0x50000000)
            ? f->packed_color
            : packed_from_reference(s, expected_ctx->revision >= 1500 ? f->color_index : f->color_name_index);
    // The product of two 16-bit fractions, brought back to 16 bits: 0x8000 with 0x8000 gives
    // 0x4000. The cast keeps the multiplication unsigned.
    uint16_t t = (uint16_t)(((uint32_t)f->transparency * s->object_transparency) >> 16);
    // Keys are floats and hold 24 bits exactly; beyond that, different faces may round to one key
    // and share a shape. Material 1 with texture 2 gives 65538, but material 256 gives 16777216
    // with texture 0 and with texture 1. The subface level is part of the key, so a subface gets a
    // shape apart from an otherwise equal face.
    std::array<float, 3> key = {(float)color, (float)f->material_index * 65536.0f + (float)f->texture_pattern_index,
                                ((float)f->light_mode * 65536.0f + (float)t) + (float)s->subface_count * 16777216.0f};
    // The size before insertion is the index of the shape appended just below. A known key keeps
    // its old index.
    auto [at, created] = expected_ctx->keys.try_emplace(key, expected_ctx->shapes.size());
    if (created) {
        shape_points sh;
        texture_body tex;
        // A pattern that the palette lacks leaves the name empty, and the shape then adds no
        // texture. The length is bounded because a name may fill its whole field without a
        // terminating zero.
        if (f->texture_pattern_index >= 0 && state_get_texture(s, f->texture_pattern_index, &tex))
            sh.texture = std::string(tex.file_name, strnlen(tex.file_name, sizeof tex.file_name));
        expected_ctx->shapes.push_back(sh);
    }
    shape_points &sh = expected_ctx->shapes[at->second];
    // A face without children has still created its shape, which fixes that shape's place in the
    // order for later faces with the same key.
    if (!n->children) return;

    // The face's own vertices, up to the pop-level record that closes it.
    state_push(s);
    // Vertices are kept unplaced, since a matrix among the children may still change where they
    // go; they are placed when the pop-level record is reached.
    std::vector<vertex> gathered;
    auto lookup = [&](uint32_t offset) {
        vertex v;
        vertex_clear(&v);
        // An offset that finds nothing still adds a cleared vertex, so the face keeps its number
        // of vertices.
        if (!vertex_lookup(expected_ctx->m, offset, &v)) vertex_clear(&v);
        gathered.push_back(v);
    };
    // inside is true from push-subface to pop-subface, whose nodes wait for the second pass;
    // closed is true once the pop-level record has been walked.
    bool inside = false, closed = false;
    for (int i = 0; i < array_count(n->children); i++) {
        node *c = n->children[i];
        if (c->opcode == 19) inside = true;
        if (!inside && !(c->flags & NODE_SKIP)) {
            if (closed) {
                // Past the closing record, just the faces among the remaining children are walked.
                if (c->opcode == 5) node_walk(c, s);
            } else if (c->opcode == 72) {
                for (int k = 0; k < vertex_list_get_count(c); k++) lookup(vertex_list_get_list_ptr(c)[k]);
            } else if (c->opcode == 89) {
                // The count is in pairs, hence 2 * k: six words give three vertices, words 0, 2
                // and 4.
                for (int k = 0; k < morph_vertex_list_get_count(c); k++)
                    lookup(morph_vertex_list_get_list_ptr(c)[2 * k]);
            } else if (is_vertex_record(c->opcode)) {
                // A vertex record standing in the tree carries its own data and needs no palette
                // lookup.
                vertex v;
                vertex_clear(&v);
                vertex_fill(c, &v);
                gathered.push_back(v);
            } else {
                // Other records take the normal walk, so that a matrix among them takes effect on
                // the state.
                node_walk(c, s);
                if (c->opcode == 11) {
                    closed = true;
                    // Two vertices make a line, which adds points but no face. A single vertex
                    // adds nothing.
                    if (gathered.size() >= 2) {
                        for (const vertex &v : gathered) {
                            std::array<float, 3> p = placed(state_get_matrix(s), v);
                            if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) {
                                sh.unequal++;
                            } else {
                                for (float &x : p) x += 0.0f;  // -0 equals 0
                                sh.points.insert(p);
                            }
                        }
                    }
                    if (gathered.size() >= 3) expected_ctx->faces++;
                    // Concavity is judged on the placed coordinates, and one concave face is
                    // enough to mark the whole shape.
                    std::vector<double> polygon;
                    for (const vertex &v : gathered)
                        for (float x : placed(state_get_matrix(s), v)) polygon.push_back(x);
                    if (polygon_is_concave(polygon.data(), (int)gathered.size())) sh.concave = true;
                }
            }
        }
        // Cleared at the end of the step, so that the pop-subface record itself is still left out
        // of the gathering.
        if (c->opcode == 20) inside = false;
    }
    state_pop(s);

    // Then the subfaces, among the face's children or below its vertex holders, placed by
    // the face's own matrices.
    state_push(s);
    inside = false;
    for (int i = 0; i < array_count(n->children); i++) {
        node *c = n->children[i];
        if (c->opcode == 19) inside = true;
        // Matrices are walked again because the state_pop above discarded their effect, and the
        // subfaces need it. Subfaces below a vertex list, such as the door in mixed_scene, are
        // reached through the branch after this one.
        if (inside || c->opcode == 49)
            node_walk(c, s);
        else if ((c->opcode == 72 || c->opcode == 89 || is_vertex_record(c->opcode)) && c->children &&
                 !(c->flags & NODE_SKIP))
            walk_subface_stretches(c->children, s);
        if (c->opcode == 20) inside = false;
    }
    state_pop(s);
}

// The handler model_walk calls for a node; its result decides whether the walk goes on into the
// children. Branches that walk children themselves return WALK_SKIP_CHILDREN, or those children
// would count twice.
int expect_node(state *s, uint64_t) {
    node *n = s->current;
    switch (n->opcode) {
        case 2:
            // With either of these flag bits set, a group shows one frame of an animation: just
            // its second child is walked, inside a state of its own. The group "blink" in
            // mixed_scene therefore counts one of its two quads.
            if (n->body && (((const group_body *)n->body)->flags & 0x60000000)) {
                state_push(s);
                if (n->children && array_count(n->children) > 1) node_walk(n->children[1], s);
                state_pop(s);
                return WALK_SKIP_CHILDREN;
            }
            return WALK_CONTINUE;
        case 5: expect_face(n, s); return WALK_SKIP_CHILDREN;
        // A definition is not drawn where it stands; its faces count at the references to it.
        case 62: return WALK_SKIP_CHILDREN;
        case 61: {
            node *definition = state_find_instance_definition(s, n);
            auto &open = expected_ctx->expanding;
            // A definition that leads back to itself, directly or through others, would recurse
            // without end, so one already being expanded is passed over. It leaves the list
            // afterwards, so two references side by side both count.
            if (definition && std::find(open.begin(), open.end(), definition) == open.end()) {
                open.push_back(definition);
                // Keeps matrices inside the definition from acting on the nodes that follow the
                // reference.
                state_push(s);
                for (int i = 0; definition->children && i < array_count(definition->children); i++)
                    node_walk(definition->children[i], s);
                state_pop(s);
                open.pop_back();
            }
            return WALK_CONTINUE;
        }
        default: return WALK_CONTINUE;
    }
}

// Loads the file with the library and turns the walk's shapes into the counts the client should
// report. A file that cannot be opened or loaded fails the test and gives zero counts.
counts expected_counts(const std::string &path) {
    counts c;
    modeldb_init();
    bfile *f = bfile_open(path.c_str());
    EXPECT_NE(f, nullptr);
    if (!f) return modeldb_exit(), c;
    model *m = model_new();
    model_use_pool(m);
    bool loaded = model_load(m, f);
    bfile_close(f);
    EXPECT_TRUE(loaded);
    if (loaded) {
        expectation e;
        // The model and the revision have to be in place before the walk, since the vertex lookups
        // and the colour decoding depend on them.
        e.m = m;
        e.revision = (uint16_t)((const header_body *)m->root->body)->format_revision;
        expected_ctx = &e;
        model_walk(m, walk_handler{expect_node, 0});
        expected_ctx = nullptr;
        c.separators = 1;  // the document's own
        for (const shape_points &sh : e.shapes) {
            // Each position with a NaN counts as a point of its own, because it equals no other.
            long n = (long)sh.points.size() + sh.unequal;
            // A shape whose faces drew nothing, such as one with a single vertex, gets no
            // Separator, and its texture is not listed.
            if (n == 0) continue;
            c.separators++;
            c.points += n;
            if (sh.concave) c.hints++;
            if (!sh.texture.empty()) c.textures.push_back(sh.texture);
        }
        c.faces = e.faces;
    }
    model_free(m);
    modeldb_exit();
    return c;
}

// ---- what the client reads ---------------------------------------------------------------

#ifdef MODELDB_COIN_READER
const char *const COIN_READER = MODELDB_COIN_READER;
#else
// Null makes REQUIRE_COIN skip the tests.
const char *const COIN_READER = nullptr;
#endif

std::string shell_quoted(const std::string &s) {
    // Nothing is special to the shell within single quotes except the quote, which is written by
    // closing the string, escaping one quote and opening again: it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The client's counts of a document; a document that the client cannot parse, or parses
// with complaints other than missing texture images, fails the test.
counts read_with_coin(const std::string &wrl) {
    std::string out = wrl + ".out", err = wrl + ".err";
    std::string command =
        shell_quoted(COIN_READER) + " " + shell_quoted(wrl) + " >" + shell_quoted(out) + " 2>" + shell_quoted(err);
    int status = std::system(command.c_str());
    std::string complaints = fixture::read_file(err);
    EXPECT_EQ(status, 0) << complaints;
    std::istringstream lines(complaints);
    for (std::string line; std::getline(lines, line);) {
        bool about_images = line.find("texture file") != std::string::npos ||
                            line.find("SbImage") != std::string::npos || line.find("Occurred at line") == 1;
        EXPECT_TRUE(about_images) << line;
    }
    counts c;
    std::istringstream in(fixture::read_file(out));
    for (std::string line; std::getline(in, line);) {
        // Splits at the first space, so a texture name keeps its own spaces. In a line without a
        // space both parts are the whole line, since npos + 1 is 0.
        std::string word = line.substr(0, line.find(' ')), rest = line.substr(line.find(' ') + 1);
        if (word == "separators") c.separators = std::stol(rest);
        if (word == "points") c.points = std::stol(rest);
        if (word == "faces") c.faces = std::stol(rest);
        if (word == "bad_indices") c.bad_indices = std::stol(rest);
        if (word == "hints") c.hints = std::stol(rest);
        if (word == "texture") c.textures.push_back(rest);
    }
    return c;
}

// Converts an OpenFlight file and returns what the client reads of the document.
counts convert_and_read(const std::string &flt) {
    // A new number for each conversion keeps the documents, and the .out and .err files named
    // after them, apart when a test converts several files.
    static int serial = 0;
    std::string wrl = fixture::temp_path("coin" + std::to_string(++serial) + ".wrl");
    fixture::result r = fixture::run("scenepress", {flt, wrl});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_with_coin(wrl);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test itself.
#define REQUIRE_COIN() \
    if (!COIN_READER) GTEST_SKIP() << "the Coin reader was not built (Coin not found)"

// ---- fixtures ----------------------------------------------------------------------------

uint32_t word(uint32_t index, uint32_t intensity = 127) { return index * 128 + intensity; }

face_spec face_of(uint32_t color, int16_t texture = -1, uint8_t light_mode = 0) {
    face_spec f;
    // Sets the 32-bit reference, which is read from revision 1500 on, so the scenes using this
    // write a 1570 header.
    f.color_index = color;
    f.texture = texture;
    f.light_mode = light_mode;
    return f;
}

// A scene with something of everything: several colours and textures, vertex colours,
// subfaces at two levels, matrices, an instance used twice, an animation, hidden faces,
// lines and single points, morph lists and vertex records in the tree.
std::string mixed_scene() {
    fixture::builder b;
    b.header(1570);
    scene::texture(b, "bark.rgb", 1);
    scene::texture(b, "leaf.rgb", 2);
    std::vector<vtx> grid;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) {
            // The height x * y gives the cells corners that do not lie in one plane. The first row
            // takes the face's colour and the others carry their own, which does not affect the
            // counts: shapes are keyed by the face's colour.
            vtx v{(double)x, (double)y, (double)(x * y), 70, (uint16_t)word(x + 2), (uint16_t)(y == 0 ? 0x2000 : 0)};
            v.u = x / 3.0f;
            v.v = y / 3.0f;
            grid.push_back(v);
        }
    std::vector<int32_t> at = scene::palette(b, grid);
    auto quad = [&](int x, int y) {
        // Goes around the cell, so the outline does not cross itself: quad(0, 0) takes vertices 0,
        // 1, 5 and 4.
        return std::vector<int32_t>{at[4 * y + x], at[4 * y + x + 1], at[4 * y + x + 5], at[4 * y + x + 4]};
    };
    b.push();
    scene::instance_definition(b, 1);
    b.push();
    scene::polygon(b, face_of(word(2)), quad(0, 0));
    scene::polygon(b, face_of(word(3), 1), quad(1, 0));
    b.pop();
    scene::group(b, "terrain");
    b.push();
    // Nine quads fall into six shapes, three colours times two patterns. Pattern 0 has no palette
    // entry, so the shapes using it name no texture; pattern 1 is bark.rgb.
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) scene::polygon(b, face_of(word(2 + (x + y) % 3), (int16_t)(x % 2)), quad(x, y));
    // A raised wall with a door below its vertex list and a window below the door's.
    scene::face(b, face_of(word(4)));
    // Stands between the face and its push level, so it belongs to the face: it raises the wall by
    // 0.5 and its subfaces with it.
    scene::translate(b, 0, 0, 0.5f);
    b.push();
    scene::vertex_list(b, quad(0, 1));
    b.push_subface();
    scene::face(b, face_of(word(4)));
    b.push();
    scene::vertex_list(b, {at[5], at[6], at[9]});
    b.push_subface();
    scene::polygon(b, face_of(word(5), 2), {at[5], at[6], at[10]});
    b.pop_subface();
    b.pop();
    b.pop_subface();
    b.pop();
    b.pop();
    scene::group(b, "placed");
    scene::translate(b, 10, 0, 0);
    b.push();
    scene::instance_reference(b, 1);
    scene::group(b, "turned");
    // A quarter turn about z, raised by 2, on top of the move by 10 from the outer group. The
    // instance's second use thus lands on other points than its first.
    scene::matrix(b, {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1});
    b.push();
    scene::instance_reference(b, 1);
    b.pop();
    b.pop();
    scene::group(b, "blink", 0x40000000);
    b.push();
    scene::polygon(b, face_of(word(6), -1, 1), quad(2, 2));
    scene::polygon(b, face_of(word(6), -1, 1), quad(1, 2));
    b.pop();
    face_spec hidden = face_of(word(7));
    hidden.flags = 0x04000000;
    scene::polygon(b, hidden, quad(2, 1));
    scene::polygon(b, face_of(word(8)), {at[0], at[15]});  // a line
    scene::polygon(b, face_of(word(9)), {at[3]});          // a single vertex
    scene::face(b, face_of(word(10), -1, 3));
    b.push();
    scene::morph_vertex_list(b, {at[0], at[1], at[2], at[3], at[6], at[7]});
    b.pop();
    scene::face(b, face_of(word(11)));
    b.push();
    scene::vertex(b, {5, 5, 5});
    scene::vertex(b, {6, 5, 5});
    scene::vertex(b, {6, 6, 5});
    b.pop();
    b.pop();
    return b.file("mixed.flt");
}

}  // namespace

TEST(CoinReadsScenepress, GeneratedScenes) {
    REQUIRE_COIN();
    std::string mixed = mixed_scene();
    counts expected = expected_counts(mixed);
    // The scene's own tally: shapes of colours 2 to 6, 10 and 11 with their textures, two
    // subface levels, and the line's shape; the hidden face and the single vertex add none.
    EXPECT_GT(expected.separators, 10);
    // In order: the nine terrain quads, wall, door, window, two quads in each of two references,
    // the first frame of "blink", the morph triangle and the triangle of vertex records.
    EXPECT_EQ(expected.faces, 9 + 1 + 1 + 1 + 2 * 2 + 1 + 1 + 1);
    EXPECT_EQ(convert_and_read(mixed), expected);

    // A database whose faces all are hidden: the document's Separator alone.
    fixture::builder b;
    b.header(1570);
    std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    b.push();
    face_spec hidden = face_of(word(2));
    hidden.flags = 0x04000000;
    scene::polygon(b, hidden, at);
    b.pop();
    counts only_document;
    only_document.separators = 1;
    EXPECT_EQ(convert_and_read(b.file("hidden.flt")), only_document);
}

TEST(CoinReadsScenepress, TheSample) {
    REQUIRE_COIN();
    std::string sample = std::string(MODELDB_SOURCE_DIR) + "/samples/sample.flt";
    counts expected = expected_counts(sample);
    // Guards against a walk that finds nothing: two empty results would compare equal and prove
    // little.
    EXPECT_GT(expected.faces, 0);
    EXPECT_EQ(convert_and_read(sample), expected);
}

TEST(CoinReadsScenepress, EveryCorpusFile) {
    REQUIRE_COIN();
    std::vector<std::string> files = fixture::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus of real-world files";
    for (const std::string &flt : files) {
        SCOPED_TRACE(flt);
        counts expected = expected_counts(flt);
        EXPECT_EQ(convert_and_read(flt), expected);
        // The two modelling-tool files with notched polygons: the track sides of the tank, the
        // ship's hull and decks.
        std::string name = flt.substr(flt.rfind('/') + 1);
        if (name == "tank.flt" || name == "ddg-51.flt") {
            // Makes sure that the concave case really occurs in these files, so that comparing the
            // hints means something.
            EXPECT_GT(expected.hints, 0);
        }
    }
}

TEST(CoinReadsScenepress, TextureNamesWithQuotesAndBackslashesReadBackUnchanged) {
    REQUIRE_COIN();
    // Quotes and backslashes need escaping inside a VRML string, and a # outside one would start a
    // comment.
    const std::vector<std::string> names = {
        "plain.rgb", "say \"cheese\".rgb", "C:\\maps\\wood.rgb", "maps\\\"odd\".rgb",
        "\"",        "a\\\\b.rgb",         "\\\"\\\"",           "#not a comment"};
    fixture::builder b;
    b.header(1570);
    for (size_t i = 0; i < names.size(); i++) scene::texture(b, names[i], (int32_t)i);
    std::vector<int32_t> at = scene::palette(b, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    b.push();
    // The faces differ just in their pattern, which is enough to give each its own key. They
    // become one shape per name in the order of names, which is why the lists can be compared
    // directly and one Separator more than the names is expected.
    for (size_t i = 0; i < names.size(); i++) scene::polygon(b, face_of(word(2), (int16_t)i), at);
    b.pop();
    counts read = convert_and_read(b.file("names.flt"));
    EXPECT_EQ(read.textures, names);
    EXPECT_EQ(read.separators, 1 + (long)names.size());
}
