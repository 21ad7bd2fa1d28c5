#include "gltf.h"

#include <limits.h>
#include <sys/stat.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "convert.h"
#include "image.h"
#include "modeldb.h"
#include "tessellate.h"

namespace modeldb {

// The binary buffer is the vertex arrays as they are in memory: glTF's byte order is little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint32_t FACE_COLOR_MASK = FACE_NO_COLOR | FACE_PACKED_COLOR;
constexpr uint32_t GROUP_ANIMATION_MASK = GROUP_FORWARD_ANIMATION | GROUP_SWING_ANIMATION;
constexpr uint16_t OPCODE_LONG_ID = 33;

// Instance definitions converted inside one another, and external files inside one
// another: each costs call stack, and a file nested deeper is made so.
constexpr int DEFINITIONS_NESTED_MAX = 256;
constexpr int FILES_NESTED_MAX = 16;

// How a face is drawn, by its draw type and its number of vertices.
enum prim_kind : uint8_t {
    KIND_CULLED = 0,  // solid, back faces culled (draw types 0 and 4)
    KIND_TWO_SIDED,   // solid, both sides (draw type 1)
    KIND_LINES,       // wireframe (draw types 2 and 3) and faces of two vertices
    KIND_POINTS,      // light points (draw types 8 to 10) and faces of one vertex
};

// What the faces of one primitive share: the VRML shape key (colour, material, texture,
// light mode, transparency, subface level), how they are drawn, and whether their vertices
// carry normals.
struct prim_key {
    uint32_t color;
    int16_t material;
    int16_t texture;
    uint16_t transparency;
    uint16_t subface;
    uint8_t light_mode;
    uint8_t kind;
    uint8_t normals;
    uint8_t pad = 0;
    bool operator==(const prim_key &o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};
static_assert(sizeof(prim_key) == 16);
struct prim_key_hash {
    size_t operator()(const prim_key &k) const {
        uint64_t w[2];
        std::memcpy(w, &k, 16);
        uint64_t h = (w[0] * 0x9E3779B97F4A7C15ull) ^ (w[1] + 0x632BE59BD9B4E019ull);
        return (size_t)((h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull);
    }
};

// One gathered vertex of a face, in the file's axes and units.
struct face_vertex {
    double p[3];
    float n[3];
    float uv[2];
    float c[3];
    bool has_normal;
};

struct prim {
    prim_key key;
    bool has_normals = false, has_uv = false, has_colors = false;
    int image = -1;
    bool image_alpha = false;
    // The material of the faces, as the VRML path takes it.
    float ambient[3], diffuse[3], emissive[3], shininess, alpha;
    std::vector<float> pos, nrm, uv, col;
    std::vector<uint32_t> idx;
    std::vector<uint16_t> idx16;  // the same, for a primitive of at most 65535 vertices, when written
    // Merging: open addressing over the vertices so far (index + 1, 0 empty).
    std::vector<uint32_t> slots;
    uint32_t vertices = 0;
    int material = -1;
    float min[3], max[3];
};

struct mesh {
    std::vector<prim *> prims;
    std::unordered_map<prim_key, int, prim_key_hash> by_key;
};

// A node of the document before placement: the instance definitions and external files are
// trees of these, placed (copied as glTF nodes, their meshes shared) by every reference.
struct tnode {
    std::string name;
    double matrix[16];  // element [i][j] at 4i + j, translation at 3, 7, 11
    int mesh = -1;
    std::vector<int> children;
    int ref = -1;  // the tree a reference places
    const node *record = nullptr;
    // The transparency of the object the node is in (0 opaque to 65535 clear), for its faces.
    uint16_t object_transparency = 0;
};

struct prim;
struct pending_face {
    prim *p;
    uint32_t first, n;  // in the batch's vertices
    uint8_t draw_type;
};
// Faces gathered before their primitives take them, on several threads: enough to spread,
// few enough that their vertices are a small part of a conversion's memory.
constexpr size_t BATCH_FACES = 1 << 16;

struct image_entry {
    std::string stem;  // the file name without folder and extension, for a .gltf's image file
    std::vector<uint8_t> bytes;
    std::string mime;
};

}  // namespace

struct gltf_document {
    gltf_options options;
    std::vector<tnode> tnodes;
    std::vector<mesh> meshes;
    std::vector<image_entry> images;
    std::unordered_map<std::string, int> image_by_path;  // -1: not found or not readable
    std::unordered_set<std::string> warned;
    std::unordered_map<std::string, int> external_by_path;
    std::vector<std::string> active_files;
    bool files_reported = false, definitions_reported = false;
    int root = -1;
    // Placed: glTF nodes as JSON text with their children, meshes by index.
    std::vector<std::string> gl_nodes;
    std::vector<std::vector<int>> gl_children;
    std::vector<int> gl_mesh;
    std::vector<std::string> materials;
    std::unordered_map<std::string, int> material_index;
    bool unlit = false;
    uint64_t faces = 0;  // met by the walks, for the progress line
    // The faces gathered and not yet entered into their primitives, when the primitives are
    // filled on several threads: each primitive takes its faces in walk order, on one
    // thread, so the document is the one a single thread makes.
    struct batch_state {
        int threads = 0;  // 0: faces enter their primitives as they are gathered
        std::vector<pending_face> faces;
        std::vector<face_vertex> vertices;
    } batch;
};

namespace {

void warn_once(gltf_document *doc, const std::string &text) {
    if (!doc->warned.insert(text).second) return;
    progress_clear();
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
}

void identity(double *m) {
    for (int i = 0; i < 16; i++) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

bool is_identity(const double *m) {
    for (int i = 0; i < 16; i++)
        if (m[i] != ((i % 5 == 0) ? 1.0 : 0.0)) return false;
    return true;
}

// a = a x b
void multiply(double *a, const double *b) {
    double r[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            double sum = 0;
            for (int k = 0; k < 4; k++) sum += a[4 * i + k] * b[4 * k + j];
            r[4 * i + j] = sum;
        }
    std::memcpy(a, r, sizeof r);
}

// a = a x the matrix of a Matrix record
void multiply(double *a, const float *record) {
    double b[16];
    for (int i = 0; i < 16; i++) b[i] = record[i];
    multiply(a, b);
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A file name as a database may hold it: with '/' or '\' between folders.
std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stem_of(const std::string &name) {
    std::string base = base_name(name);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

bool file_exists(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string text_of(const char *chars, size_t size) {
    size_t n = 0;
    while (n < size && chars[n]) n++;
    return std::string(chars, n);
}

// A record's name: its Long ID when it has one, else the 8-character id of its body.
std::string record_name(const node *n, const char *id) {
    for (int i = 0; n->children && i < array_count(n->children); i++) {
        const node *c = n->children[i];
        if (c->opcode == OPCODE_LONG_ID && c->body && c->length > 4)
            return text_of((const char *)c->body, c->length - 4);
    }
    return id ? text_of(id, 8) : std::string();
}

// ---- the walk of one file -----------------------------------------------------------------

struct file_walk {
    gltf_document *doc;
    model *m;
    std::string path;
    uint16_t revision = 0;
    int depth_files = 0;
    // The tree node that receives the records of each walk depth.
    std::vector<int> owner;
    std::unordered_map<const node *, int> definitions;
    std::vector<const node *> active_definitions;
    std::unordered_map<int32_t, int> texture_image;  // pattern index -> image, -1 none
    std::vector<std::vector<struct face_vertex>> face_vertices;
    struct lod_set {
        bool near_found;
        double nearest_out;
    };
    std::unordered_map<const node *, lod_set> lod_sets;
    int root = -1;
};

int new_tnode(gltf_document *doc, const node *record, std::string name) {
    tnode t;
    t.name = std::move(name);
    identity(t.matrix);
    t.record = record;
    doc->tnodes.push_back(std::move(t));
    return (int)doc->tnodes.size() - 1;
}

void add_child(gltf_document *doc, int parent, int child) {
    if (parent >= 0) doc->tnodes[parent].children.push_back(child);
}

int owner_at(file_walk &w, int depth) {
    if (depth < 0 || depth >= (int)w.owner.size()) return w.root;
    return w.owner[depth];
}

void set_owner(file_walk &w, int depth, int t) {
    if ((int)w.owner.size() <= depth) w.owner.resize(depth + 1, w.root);
    w.owner[depth] = t;
}

// ---- textures ----------------------------------------------------------------------------

// The image of a texture pattern: looked for as the palette names it, then beside the
// database; converted once per file found.
int texture_image(file_walk &w, state *s, int32_t pattern) {
    auto known = w.texture_image.find(pattern);
    if (known != w.texture_image.end()) return known->second;
    int result = -1;
    texture_body t;
    if (state_get_texture(s, pattern, &t)) {
        std::string name = text_of(t.file_name, sizeof t.file_name);
        std::string found;
        if (file_exists(name))
            found = name;
        else if (!name.empty() && file_exists(directory_of(w.path) + base_name(name)))
            found = directory_of(w.path) + base_name(name);
        if (found.empty()) {
            if (!name.empty())
                warn_once(w.doc, "texture image \"" + name + "\" not found; its faces keep their colours.");
        } else {
            auto cached = w.doc->image_by_path.find(found);
            if (cached != w.doc->image_by_path.end()) {
                result = cached->second;
            } else {
                image_entry e;
                e.stem = stem_of(found);
                if (image_load_for_gltf(found, &e.bytes, &e.mime)) {
                    w.doc->images.push_back(std::move(e));
                    result = (int)w.doc->images.size() - 1;
                } else {
                    warn_once(w.doc,
                              "texture image \"" + found +
                                  "\" is no PNG, JPEG, SGI or TGA image it can read; its faces keep their colours.");
                }
                w.doc->image_by_path[found] = result;
            }
        }
    }
    w.texture_image[pattern] = result;
    return result;
}

bool image_has_alpha(const image_entry &e) {
    if (e.mime != "image/png" || e.bytes.size() < 26) return false;
    uint8_t color_type = e.bytes[25];
    if (color_type == 4 || color_type == 6) return true;
    // A palette or grey image with a tRNS chunk before its data.
    for (size_t at = 8; at + 8 <= e.bytes.size();) {
        uint32_t length = (uint32_t)e.bytes[at] << 24 | (uint32_t)e.bytes[at + 1] << 16 |
                          (uint32_t)e.bytes[at + 2] << 8 | e.bytes[at + 3];
        if (std::memcmp(&e.bytes[at + 4], "tRNS", 4) == 0) return true;
        if (std::memcmp(&e.bytes[at + 4], "IDAT", 4) == 0) return false;
        if (length > e.bytes.size()) return false;
        at += 12 + (size_t)length;
    }
    return false;
}

// ---- faces -------------------------------------------------------------------------------

void packed_to_rgb(uint32_t c, float rgb[3]) {
    rgb[0] = (float)(c & 0xff) / 255.0f;
    rgb[1] = (float)(c & 0xff00) / 65280.0f;
    rgb[2] = (float)(c & 0xff0000) / 16711680.0f;
}

uint32_t face_color(file_walk &w, const face_body *f, state *s) {
    if (f->flags & FACE_COLOR_MASK) return f->packed_color;
    return color_from_index(s, w.revision, w.revision >= 1500 ? f->color_index : f->color_name_index);
}

// The vertex's colour as the VRML path takes it for faces coloured by vertex.
uint32_t vertex_color(file_walk &w, const vertex &v, uint32_t face, state *s) {
    if (v.flags & VERTEX_NO_COLOR) return face;
    if (v.flags & VERTEX_PACKED_COLOR) return v.packed_color;
    if (w.revision >= 1500) return color_from_index(s, w.revision, v.color_index);
    return color_from_index(s, w.revision, v.color);
}

void gather(file_walk &w, const vertex &v, bool with_uv, bool colored, uint32_t face, state *s,
            std::vector<face_vertex> &out) {
    face_vertex fv{};
    fv.p[0] = v.x, fv.p[1] = v.y, fv.p[2] = v.z;
    fv.has_normal = v.has_normal;
    if (v.has_normal) std::memcpy(fv.n, v.normal, sizeof fv.n);
    if (with_uv && v.has_uv) fv.uv[0] = v.u, fv.uv[1] = v.v;
    if (colored) packed_to_rgb(vertex_color(w, v, face, s), fv.c);
    out.push_back(fv);
}

void gather_holder(file_walk &w, const node *n, bool colored, uint32_t face, state *s, std::vector<face_vertex> &out) {
    vertex v;
    if (n->opcode == OPCODE_VERTEX_LIST || n->opcode == OPCODE_MORPH_VERTEX_LIST) {
        bool morph = n->opcode == OPCODE_MORPH_VERTEX_LIST;
        int count = morph ? morph_vertex_list_get_count(n) : vertex_list_get_count(n);
        const uint32_t *list = morph ? morph_vertex_list_get_list_ptr(n) : vertex_list_get_list_ptr(n);
        for (int i = 0; i < count; i++) {
            vertex_clear(&v);
            if (!vertex_lookup_in(w.m, s->vertex_palette, list[morph ? 2 * i : i], &v)) vertex_clear(&v);
            gather(w, v, true, colored, face, s, out);
        }
    } else if (opcode_is_vertex(n->opcode)) {
        vertex_clear(&v);
        vertex_fill(n, &v);
        gather(w, v, false, colored, face, s, out);
    }
}

bool holds_vertices(const node *n) {
    return n->opcode == OPCODE_VERTEX_LIST || n->opcode == OPCODE_MORPH_VERTEX_LIST || opcode_is_vertex(n->opcode);
}

void normalize(float *v, const float *fallback) {
    double l = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
    if (!(l > 1e-20) || !std::isfinite(l)) {
        std::memcpy(v, fallback, 3 * sizeof(float));
        return;
    }
    for (int i = 0; i < 3; i++) v[i] = (float)(v[i] / l);
}

uint64_t mix(uint64_t h, uint32_t w) { return (h ^ w) * 0xFF51AFD7ED558CCDull; }

// The hash of a vertex over the attributes the primitive carries, bit for bit.
size_t vertex_hash(const prim *p, const float *pos, const float *nrm, const float *uv, const float *col) {
    uint32_t bits[11];
    int count = 3;
    std::memcpy(bits, pos, 12);
    if (p->has_normals) std::memcpy(bits + count, nrm, 12), count += 3;
    if (p->has_uv) std::memcpy(bits + count, uv, 8), count += 2;
    if (p->has_colors) std::memcpy(bits + count, col, 12), count += 3;
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < count; i++) h = mix(h, bits[i]);
    return (size_t)(h ^ (h >> 32));
}

size_t stored_hash(const prim *p, uint32_t v) {
    return vertex_hash(p, &p->pos[3 * v], p->has_normals ? &p->nrm[3 * v] : nullptr,
                       p->has_uv ? &p->uv[2 * v] : nullptr, p->has_colors ? &p->col[3 * v] : nullptr);
}

// The vertex's index in the primitive: an equal one (bit for bit, in every attribute the
// primitive carries) is taken again, as the VRML path merges a shape's points. The index is
// open addressing over the vertices so far, at most half full.
uint32_t prim_vertex(prim *p, const float *pos, const float *nrm, const float *uv, const float *col) {
    if ((uint64_t)(p->vertices + 1) * 2 > p->slots.size()) {
        std::vector<uint32_t> grown(p->slots.empty() ? 64 : p->slots.size() * 2, 0);
        size_t mask = grown.size() - 1;
        for (uint32_t v = 0; v < p->vertices; v++) {
            size_t at = stored_hash(p, v) & mask;
            while (grown[at]) at = (at + 1) & mask;
            grown[at] = v + 1;
        }
        p->slots.swap(grown);
    }
    size_t h = vertex_hash(p, pos, nrm, uv, col);
    size_t mask = p->slots.size() - 1;
    size_t at = h & mask;
    while (uint32_t s = p->slots[at]) {
        uint32_t v = s - 1;
        bool same = std::memcmp(&p->pos[3 * v], pos, 12) == 0 &&
                    (!p->has_normals || std::memcmp(&p->nrm[3 * v], nrm, 12) == 0) &&
                    (!p->has_uv || std::memcmp(&p->uv[2 * v], uv, 8) == 0) &&
                    (!p->has_colors || std::memcmp(&p->col[3 * v], col, 12) == 0);
        if (same) return v;
        at = (at + 1) & mask;
    }
    uint32_t v = p->vertices++;
    p->slots[at] = v + 1;
    p->pos.insert(p->pos.end(), pos, pos + 3);
    for (int i = 0; i < 3; i++) {
        if (v == 0 || pos[i] < p->min[i]) p->min[i] = pos[i];
        if (v == 0 || pos[i] > p->max[i]) p->max[i] = pos[i];
    }
    if (p->has_normals) p->nrm.insert(p->nrm.end(), nrm, nrm + 3);
    if (p->has_uv) p->uv.insert(p->uv.end(), uv, uv + 2);
    if (p->has_colors) p->col.insert(p->col.end(), col, col + 3);
    return v;
}

prim *mesh_prim(file_walk &w, int owner, const prim_key &key, const face_body *f, state *s) {
    tnode &t = w.doc->tnodes[owner];
    if (t.mesh < 0) {
        w.doc->meshes.emplace_back();
        t.mesh = (int)w.doc->meshes.size() - 1;
    }
    mesh &me = w.doc->meshes[t.mesh];
    auto found = me.by_key.find(key);
    if (found != me.by_key.end()) return me.prims[found->second];
    prim *p = new prim;
    p->key = key;
    p->has_normals = key.normals;
    p->has_colors = key.light_mode == 1 || key.light_mode == 3;
    if (key.texture >= 0 && key.kind <= KIND_LINES) {
        p->image = texture_image(w, s, key.texture);
        if (p->image >= 0) p->image_alpha = image_has_alpha(w.doc->images[p->image]);
    }
    p->has_uv = p->image >= 0;
    // The material used when a face names none, as for the VRML shapes.
    for (int c = 0; c < 3; c++) p->ambient[c] = 0.2f, p->diffuse[c] = 1.0f, p->emissive[c] = 0.0f;
    p->shininess = 25.6f;
    p->alpha = 1.0f;
    material mat;
    if (state_get_material(s, f->material_index, &mat)) {
        std::memcpy(p->ambient, mat.ambient, sizeof p->ambient);
        std::memcpy(p->diffuse, mat.diffuse, sizeof p->diffuse);
        std::memcpy(p->emissive, mat.emissive, sizeof p->emissive);
        p->shininess = mat.shininess;
        p->alpha = mat.alpha;
    }
    me.prims.push_back(p);
    me.by_key[key] = (int)me.prims.size() - 1;
    return p;
}

void transform_vertex(const double *m, face_vertex &v) {
    double x = v.p[0], y = v.p[1], z = v.p[2];
    double wq = m[12] * x + m[13] * y + m[14] * z + m[15];
    double s = std::fabs(wq) > 1e-12 ? 1.0 / wq : 1.0;
    v.p[0] = (m[0] * x + m[1] * y + m[2] * z + m[3]) * s;
    v.p[1] = (m[4] * x + m[5] * y + m[6] * z + m[7]) * s;
    v.p[2] = (m[8] * x + m[9] * y + m[10] * z + m[11]) * s;
    if (v.has_normal) {
        // Normals go by the inverse transpose, which the cofactors are up to a scale.
        double c[9] = {m[5] * m[10] - m[6] * m[9], m[6] * m[8] - m[4] * m[10], m[4] * m[9] - m[5] * m[8],
                       m[2] * m[9] - m[1] * m[10], m[0] * m[10] - m[2] * m[8], m[1] * m[8] - m[0] * m[9],
                       m[1] * m[6] - m[2] * m[5],  m[2] * m[4] - m[0] * m[6],  m[0] * m[5] - m[1] * m[4]};
        double nx = v.n[0], ny = v.n[1], nz = v.n[2];
        v.n[0] = (float)(c[0] * nx + c[3] * ny + c[6] * nz);
        v.n[1] = (float)(c[1] * nx + c[4] * ny + c[7] * nz);
        v.n[2] = (float)(c[2] * nx + c[5] * ny + c[8] * nz);
    }
}

void face_geometry(prim *p, uint8_t draw_type, std::vector<face_vertex> &verts);
void batch_flush(gltf_document *doc);

void face_polygon(file_walk &w, int owner, const face_body *f, state *s, uint16_t subface,
                  std::vector<face_vertex> &verts) {
    int n = (int)verts.size();
    if (n == 0) return;
    // A position that is no finite single-precision number (NaN, infinite, or beyond the
    // float range) would make the document invalid: the face is left out.
    for (const face_vertex &v : verts)
        for (double c : v.p)
            if (!std::isfinite((float)c)) return;
    uint8_t kind;
    switch (f->draw_type) {
        case 1: kind = KIND_TWO_SIDED; break;
        case 2:
        case 3: kind = KIND_LINES; break;
        case 8:
        case 9:
        case 10: kind = KIND_POINTS; break;
        default: kind = KIND_CULLED; break;
    }
    if (n == 1) kind = KIND_POINTS;
    if (n == 2 && kind != KIND_POINTS) kind = KIND_LINES;
    bool solid = kind <= KIND_TWO_SIDED;
    bool normals = solid;
    for (const face_vertex &v : verts) normals = normals && v.has_normal;
    prim_key key{};
    key.color = face_color(w, f, s);
    key.material = f->material_index;
    key.texture = f->texture_pattern_index < 0 ? (int16_t)-1 : f->texture_pattern_index;
    // The face's transparency and its object's together, as OpenFlight readers draw them (the
    // VRML document keeps only what the walk state leaves of the object's, which is nothing).
    uint32_t object = w.doc->tnodes[owner].object_transparency;
    key.transparency =
        (uint16_t)(65535 - (uint32_t)((65535u - f->transparency) * (uint64_t)(65535u - object) / 65535u));
    key.subface = subface;
    key.light_mode = f->light_mode;
    key.kind = kind;
    key.normals = normals;
    prim *p = mesh_prim(w, owner, key, f, s);
    if (!w.doc->batch.threads) return face_geometry(p, f->draw_type, verts);
    // Spread: the face waits in the batch; its primitive takes it in turn.
    gltf_document::batch_state &b = w.doc->batch;
    b.faces.push_back({p, (uint32_t)b.vertices.size(), (uint32_t)n, f->draw_type});
    b.vertices.insert(b.vertices.end(), verts.begin(), verts.end());
    if (b.faces.size() >= BATCH_FACES) batch_flush(w.doc);
}

// The triangles, lines or points of a gathered face, into its primitive: what depends on the
// primitive alone, so that faces of different primitives may be entered side by side.
void face_geometry(prim *p, uint8_t draw_type, std::vector<face_vertex> &verts) {
    int n = (int)verts.size();
    uint8_t kind = p->key.kind;
    bool normals = p->key.normals;
    // The polygon's own normal, for vertex normals of no length.
    float face_normal[3] = {0, 0, 1};
    if (normals) {
        double nx = 0, ny = 0, nz = 0;
        for (int i = 0; i < n; i++) {
            const double *a = verts[i].p, *b = verts[(i + 1) % n].p;
            nx += (a[1] - b[1]) * (a[2] + b[2]);
            ny += (a[2] - b[2]) * (a[0] + b[0]);
            nz += (a[0] - b[0]) * (a[1] + b[1]);
        }
        float fn[3] = {(float)nx, (float)ny, (float)nz};
        const float up[3] = {0, 0, 1};
        normalize(fn, up);
        std::memcpy(face_normal, fn, sizeof fn);
    }
    auto index_of = [&](const face_vertex &v) {
        float pos[3] = {(float)v.p[0], (float)v.p[1], (float)v.p[2]};
        float nrm[3] = {v.n[0], v.n[1], v.n[2]};
        if (p->has_normals) normalize(nrm, face_normal);
        // glTF's texture coordinates start at the top of the image, OpenFlight's at the bottom.
        float uv[2] = {v.uv[0], 1.0f - v.uv[1]};
        if (!std::isfinite(uv[0])) uv[0] = 0;
        if (!std::isfinite(uv[1])) uv[1] = 0;
        return prim_vertex(p, pos, nrm, uv, v.c);
    };
    if (kind == KIND_POINTS) {
        for (const face_vertex &v : verts) p->idx.push_back(index_of(v));
        return;
    }
    if (kind == KIND_LINES) {
        // Draw type 3 leaves the outline open; the others close it (a two-vertex face is one
        // segment either way).
        int segments = n == 2 ? 1 : (draw_type == 3 ? n - 1 : n);
        for (int i = 0; i < segments; i++) {
            p->idx.push_back(index_of(verts[i]));
            p->idx.push_back(index_of(verts[(i + 1) % n]));
        }
        return;
    }
    static thread_local std::vector<double> points;
    static thread_local std::vector<uint32_t> triangles, blend_indices;
    static thread_local std::vector<float> blend_weights;
    points.clear(), triangles.clear(), blend_indices.clear(), blend_weights.clear();
    for (const face_vertex &v : verts) points.insert(points.end(), v.p, v.p + 3);
    polygon_triangulate(points, n, triangles, blend_indices, blend_weights);
    // Points added where edges cross take their attributes from the corners they lie between.
    for (size_t a = 0; a < blend_indices.size() / 4; a++) {
        face_vertex v{};
        std::memcpy(v.p, &points[3 * (n + a)], sizeof v.p);
        v.has_normal = true;
        for (int k = 0; k < 4; k++) {
            const face_vertex &c = verts[blend_indices[4 * a + k]];
            float weight = blend_weights[4 * a + k];
            for (int i = 0; i < 3; i++) v.n[i] += weight * c.n[i], v.c[i] += weight * c.c[i];
            for (int i = 0; i < 2; i++) v.uv[i] += weight * c.uv[i];
        }
        verts.push_back(v);
    }
    uint32_t first[3];
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        for (int k = 0; k < 3; k++) first[k] = index_of(verts[triangles[t + k]]);
        p->idx.insert(p->idx.end(), first, first + 3);
    }
}

// The batch's faces into their primitives: the primitives in the order of their first face
// there, handed out to the threads one at a time, each taking its faces in walk order. Nothing
// is consumed in order: a primitive is filled by the one thread that claimed it, so that no
// two threads write one primitive, and the document is built from them once all have ended.
struct batch_job {
    // Set by batch_flush before the threads start, read by all.
    const gltf_document::batch_state *batch;
    std::vector<prim *> prims;
    std::vector<std::vector<uint32_t>> faces;  // per primitive, indices into batch->faces
    // The next primitive to claim: taken by any thread; primitive i is then written by the
    // thread that took i alone.
    std::atomic<size_t> next{0};
};

void batch_work(int, void *context) {
    batch_job &job = *(batch_job *)context;
    std::vector<face_vertex> verts;
    for (size_t i; (i = job.next.fetch_add(1)) < job.prims.size();)
        for (uint32_t k : job.faces[i]) {
            const pending_face &f = job.batch->faces[k];
            verts.assign(job.batch->vertices.begin() + f.first, job.batch->vertices.begin() + f.first + f.n);
            face_geometry(f.p, f.draw_type, verts);
        }
}

void batch_flush(gltf_document *doc) {
    gltf_document::batch_state &b = doc->batch;
    if (b.faces.empty()) return;
    batch_job job;
    job.batch = &b;
    std::unordered_map<prim *, size_t> group;
    for (uint32_t k = 0; k < b.faces.size(); k++) {
        auto [at, added] = group.emplace(b.faces[k].p, job.prims.size());
        if (added) {
            job.prims.push_back(b.faces[k].p);
            job.faces.emplace_back();
        }
        job.faces[at->second].push_back(k);
    }
    threads_run((int)std::min<size_t>((size_t)b.threads, job.prims.size()), batch_work, &job);
    b.faces.clear();
    b.vertices.clear();
}

// A face: its polygon, then its subfaces (one level up), all transformed by the face's own
// matrices. The vertices are found as the VRML path finds them: the face's vertex holders
// outside push/pop-subface stretches; the subfaces inside those stretches, among the face's
// children or below its vertex holders.
void convert_face(file_walk &w, int owner, node *n, state *s, uint16_t subface, const double *outer, int depth) {
    const face_body *f = (const face_body *)n->body;
    if (!f || (f->flags & FACE_HIDDEN) || depth > DEFINITIONS_NESTED_MAX) return;
    double m[16];
    std::memcpy(m, outer, sizeof m);
    bool inside = false;
    for (int i = 0; n->children && i < array_count(n->children); i++) {
        node *c = n->children[i];
        if (c->opcode == OPCODE_PUSH_SUBFACE) inside = true;
        if (!inside && c->opcode == OPCODE_MATRIX && c->body && !(c->flags & NODE_SKIP))
            multiply(m, ((const matrix_body *)c->body)->m);
        if (c->opcode == OPCODE_POP_SUBFACE) inside = false;
    }
    bool colored = f->light_mode == 1 || f->light_mode == 3;
    uint32_t color = face_color(w, f, s);
    // One vertex buffer per subface level, kept from face to face (made for every level at
    // the start of the walk, so that a subface's never moves its face's).
    if ((int)w.face_vertices.size() <= depth) return;
    std::vector<face_vertex> &verts = w.face_vertices[depth];
    verts.clear();
    inside = false;
    for (int i = 0; n->children && i < array_count(n->children); i++) {
        node *c = n->children[i];
        if (c->opcode == OPCODE_PUSH_SUBFACE) inside = true;
        if (!inside && holds_vertices(c) && !(c->flags & NODE_SKIP)) gather_holder(w, c, colored, color, s, verts);
        if (c->opcode == OPCODE_POP_SUBFACE) inside = false;
    }
    if (!is_identity(m))
        for (face_vertex &v : verts) transform_vertex(m, v);
    face_polygon(w, owner, f, s, subface, verts);
    auto subfaces = [&](node **list) {
        bool in = false;
        for (int i = 0; list && i < array_count(list); i++) {
            node *c = list[i];
            if (c->opcode == OPCODE_PUSH_SUBFACE) in = true;
            if (in && c->opcode == OPCODE_FACE && !(c->flags & NODE_SKIP))
                convert_face(w, owner, c, s, (uint16_t)(subface + 1), m, depth + 1);
            if (c->opcode == OPCODE_POP_SUBFACE) in = false;
        }
    };
    subfaces(n->children);
    for (int i = 0; n->children && i < array_count(n->children); i++)
        if (holds_vertices(n->children[i]) && !(n->children[i]->flags & NODE_SKIP)) subfaces(n->children[i]->children);
}

// ---- levels of detail ------------------------------------------------------------------

bool lod_holds_near(const lod_body *l) {
    // A range holding distance 0, or an empty one (such as 0 to 0), which would otherwise
    // never show.
    return (l->switch_out <= 0 && l->switch_in >= 0) || l->switch_in <= l->switch_out;
}

// The nearest level of a set (the levels of detail among one record's children): those
// whose range holds distance 0; when none does, those that switch out nearest.
bool lod_kept(file_walk &w, const node *n) {
    const lod_body *l = (const lod_body *)n->body;
    if (!l || w.doc->options.all_lods) return true;
    const node *parent = n->parent;
    if (!parent || !parent->children) return true;
    auto found = w.lod_sets.find(parent);
    if (found == w.lod_sets.end()) {
        file_walk::lod_set set{false, INFINITY};
        for (int i = 0; i < array_count(parent->children); i++) {
            const node *c = parent->children[i];
            if (c->opcode != OPCODE_LOD || !c->body) continue;
            const lod_body *b = (const lod_body *)c->body;
            if (lod_holds_near(b)) set.near_found = true;
            if (b->switch_out < set.nearest_out) set.nearest_out = b->switch_out;
        }
        found = w.lod_sets.emplace(parent, set).first;
    }
    if (found->second.near_found) return lod_holds_near(l);
    return l->switch_out == found->second.nearest_out;
}

// ---- references ----------------------------------------------------------------------------

int convert_file(gltf_document *doc, const std::string &path, int depth_files);

void walk_children_into(file_walk &w, state *s, node **children, int first, int t) {
    int depth = s->walk_depth;
    int saved = owner_at(w, depth);
    set_owner(w, depth, t);
    state_push(s);
    for (int i = first; children && i < array_count(children); i++) node_walk(children[i], s);
    state_pop(s);
    set_owner(w, depth, saved);
}

int definition_tree(file_walk &w, node *definition, state *s) {
    auto known = w.definitions.find(definition);
    if (known != w.definitions.end()) return known->second;
    for (const node *active : w.active_definitions)
        if (active == definition) {
            warn_once(w.doc, "instance definition " +
                                 std::to_string(((const instance_body *)definition->body)->instance_number) +
                                 " refers to itself; the inner reference is left out.");
            return -1;
        }
    if ((int)w.active_definitions.size() >= DEFINITIONS_NESTED_MAX) {
        if (!w.doc->definitions_reported)
            warn_once(w.doc, "instance definitions nested deeper than " + std::to_string(DEFINITIONS_NESTED_MAX) +
                                 " are left out.");
        w.doc->definitions_reported = true;
        return -1;
    }
    int t = new_tnode(w.doc, definition,
                      "instance " + std::to_string(((const instance_body *)definition->body)->instance_number));
    w.active_definitions.push_back(definition);
    walk_children_into(w, s, definition->children, 0, t);
    w.active_definitions.pop_back();
    w.definitions[definition] = t;
    return t;
}

// An external reference's file: the path as the record gives it (without a trailing
// "<node>" part), looked for beside the referencing file, then as written.
int external_tree(file_walk &w, const node *n) {
    if (!w.doc->options.external || !n->body) return -1;
    const external_reference_body *e = (const external_reference_body *)n->body;
    std::string name = text_of(e->path, sizeof e->path);
    size_t angle = name.find('<');
    if (angle != std::string::npos) name.resize(angle);
    if (name.empty()) return -1;
    std::string found;
    std::string beside = name[0] == '/' ? name : directory_of(w.path) + name;
    if (file_exists(beside))
        found = beside;
    else if (file_exists(name))
        found = name;
    if (found.empty()) {
        warn_once(w.doc, "external reference \"" + name + "\" of \"" + w.path + "\" not found; it is left out.");
        return -1;
    }
    char real[PATH_MAX];
    std::string key = realpath(found.c_str(), real) ? std::string(real) : found;
    for (const std::string &active : w.doc->active_files)
        if (active == key) {
            warn_once(w.doc, "external reference \"" + name + "\" of \"" + w.path +
                                 "\" leads back to a file that references it; it is left out.");
            return -1;
        }
    auto known = w.doc->external_by_path.find(key);
    if (known != w.doc->external_by_path.end()) return known->second;
    if (w.depth_files + 1 >= FILES_NESTED_MAX) {
        if (!w.doc->files_reported)
            warn_once(w.doc, "external references nested deeper than " + std::to_string(FILES_NESTED_MAX) +
                                 " files are left out.");
        w.doc->files_reported = true;
        return -1;
    }
    w.doc->active_files.push_back(key);
    int t = convert_file(w.doc, found, w.depth_files + 1);
    w.doc->active_files.pop_back();
    w.doc->external_by_path[key] = t;
    return t;
}

// ---- the walk callback -------------------------------------------------------------------

file_walk &of(uint64_t user) { return *(file_walk *)user; }

// A record below which the tree keeps a node of its own: the hierarchy records, and any
// other record that carries a matrix for what follows it.
bool has_matrix_child(const node *n) {
    for (int i = 0; n->children && i < array_count(n->children); i++)
        if (n->children[i]->opcode == OPCODE_MATRIX) return true;
    return false;
}

int structure_node(file_walk &w, node *n, int depth, std::string name) {
    int t = new_tnode(w.doc, n, std::move(name));
    int parent = owner_at(w, depth);
    if (parent >= 0) w.doc->tnodes[t].object_transparency = w.doc->tnodes[parent].object_transparency;
    add_child(w.doc, parent, t);
    set_owner(w, depth + 1, t);
    return t;
}

int gltf_node(state *s, uint64_t user) {
    file_walk &w = of(user);
    node *n = s->current;
    int depth = s->walk_depth;
    int owner = owner_at(w, depth);
    switch (n->opcode) {
        case OPCODE_HEADER: {
            const header_body *h = (const header_body *)n->body;
            w.root = new_tnode(w.doc, n, record_name(n, h ? h->id : nullptr));
            set_owner(w, depth, -1);
            set_owner(w, depth + 1, w.root);
            return WALK_CONTINUE;
        }
        case OPCODE_GROUP: {
            const group_body *g = (const group_body *)n->body;
            int t = structure_node(w, n, depth, record_name(n, g ? g->id : nullptr));
            // An animated group is converted as one frame, its first child, as in the VRML.
            if (g && (g->flags & GROUP_ANIMATION_MASK)) {
                if (n->children && array_count(n->children) >= 2) {
                    int saved = owner_at(w, depth);
                    set_owner(w, depth, t);
                    state_push(s);
                    node_walk(n->children[1], s);
                    state_pop(s);
                    set_owner(w, depth, saved);
                }
                return WALK_SKIP_CHILDREN;
            }
            return WALK_CONTINUE;
        }
        case OPCODE_OBJECT: {
            const object_body *o = (const object_body *)n->body;
            int t = structure_node(w, n, depth, record_name(n, o ? o->id : nullptr));
            if (o) w.doc->tnodes[t].object_transparency = o->transparency;
            return WALK_CONTINUE;
        }
        case OPCODE_LOD: {
            if (!lod_kept(w, n)) return WALK_SKIP_CHILDREN;
            const lod_body *l = (const lod_body *)n->body;
            structure_node(w, n, depth, record_name(n, l ? l->id : nullptr));
            return WALK_CONTINUE;
        }
        case OPCODE_INSTANCE_DEFINITION: return WALK_SKIP_CHILDREN;
        case OPCODE_INSTANCE_REFERENCE: {
            node *definition = state_find_instance_definition(s, n);
            int t = structure_node(w, n, depth, record_name(n, nullptr));
            if (definition) {
                int tree = definition_tree(w, definition, s);
                w.doc->tnodes[t].ref = tree;
            }
            set_owner(w, depth + 1, t);
            return WALK_CONTINUE;
        }
        case OPCODE_EXTERNAL_REFERENCE: {
            const external_reference_body *e = (const external_reference_body *)n->body;
            int t = structure_node(w, n, depth, e ? base_name(text_of(e->path, sizeof e->path)) : std::string());
            int tree = external_tree(w, n);
            w.doc->tnodes[t].ref = tree;
            set_owner(w, depth + 1, t);
            return WALK_CONTINUE;
        }
        case OPCODE_FACE: {
            // The progress line, when there is one, counts the faces.
            if ((++w.doc->faces & 4095) == 0) progress_update(w.doc->faces);
            double m[16];
            identity(m);
            if (owner >= 0) convert_face(w, owner, n, s, s->subface_count, m, 0);
            return WALK_SKIP_CHILDREN;
        }
        case OPCODE_MATRIX: {
            // The matrix of the record it belongs to, when that record has a node of its own.
            if (owner >= 0 && n->body && w.doc->tnodes[owner].record == n->parent)
                multiply(w.doc->tnodes[owner].matrix, ((const matrix_body *)n->body)->m);
            return WALK_CONTINUE;
        }
        default: break;
    }
    if (n->children) {
        if (has_matrix_child(n))
            structure_node(w, n, depth, std::string());
        else
            set_owner(w, depth + 1, owner);
    }
    return WALK_CONTINUE;
}

int walk_model(gltf_document *doc, model *m, const std::string &path, int depth_files) {
    file_walk w;
    w.doc = doc;
    w.m = m;
    w.path = path;
    w.depth_files = depth_files;
    w.face_vertices.resize(DEFINITIONS_NESTED_MAX + 1);
    const node *root = m->root;
    if (root && root->opcode == OPCODE_HEADER && root->body && root->length >= 16)
        w.revision = (uint16_t)((const header_body *)root->body)->format_revision;
    model_walk(m, walk_handler{gltf_node, (uint64_t)&w});
    return w.root;
}

int convert_file(gltf_document *doc, const std::string &path, int depth_files) {
    bfile *input = bfile_open(path.c_str());
    if (!input) {
        warn_once(doc, "external reference \"" + path + "\" cannot be opened; it is left out.");
        return -1;
    }
    model *m = model_new();
    if (m) model_use_pool(m);
    int loaded = m && model_load(m, input);
    bfile_close(input);
    int t = -1;
    if (loaded)
        t = walk_model(doc, m, path, depth_files);
    else
        warn_once(doc, "external reference \"" + path + "\" could not be loaded; it is left out.");
    model_free(m);
    return t;
}

// ---- placing: tree nodes become glTF nodes --------------------------------------------------

void put_number(std::string &out, double v) {
    if (!std::isfinite(v)) v = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    out += text;
}

void put_string(std::string &out, const std::string &text) {
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c >= 0x80) {
            // Names in OpenFlight files are 8-bit text: taken as Latin-1, so that the JSON
            // stays valid UTF-8.
            out += (char)(0xc0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3f));
        } else {
            out += (char)c;
        }
    }
    out += '"';
}

// glTF stores a node's matrix column by column.
void put_matrix(std::string &out, const double *m) {
    out += "\"matrix\":[";
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            if (i || j) out += ',';
            put_number(out, m[4 * i + j]);
        }
    out += ']';
}

// Whether the upper 3 x 3 part has orthogonal columns of non-zero length, the last row being
// (0, 0, 0, 1): what glTF readers can split into translation, rotation and scale.
bool is_trs(const double *m) {
    if (m[12] != 0 || m[13] != 0 || m[14] != 0 || m[15] != 1) return false;
    double len[3];
    for (int j = 0; j < 3; j++) {
        len[j] = std::sqrt(m[j] * m[j] + m[4 + j] * m[4 + j] + m[8 + j] * m[8 + j]);
        if (!(len[j] > 1e-12) || !std::isfinite(len[j])) return false;
    }
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            double dot = m[a] * m[b] + m[4 + a] * m[4 + b] + m[8 + a] * m[8 + b];
            if (std::fabs(dot) > 1e-6 * len[a] * len[b]) return false;
        }
    return true;
}

// A 3 x 3 matrix A (row-major) as U x S x Vt, U and Vt rotations, S a diagonal of scales
// (one may be negative): Jacobi on A^T A for V and the scales, then U = A V / S.
void svd3(const double *a, double *u, double *sv, double *vt) {
    double b[9] = {0};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) b[3 * i + j] += a[3 * k + i] * a[3 * k + j];
    double v[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int sweep = 0; sweep < 50; sweep++) {
        double off = b[1] * b[1] + b[2] * b[2] + b[5] * b[5];
        if (off < 1e-30) break;
        for (int p = 0; p < 2; p++)
            for (int q = p + 1; q < 3; q++) {
                double bpq = b[3 * p + q];
                if (std::fabs(bpq) < 1e-300) continue;
                double theta = (b[3 * q + q] - b[3 * p + p]) / (2 * bpq);
                double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; k++) {  // B = J^T B J
                    double bkp = b[3 * k + p], bkq = b[3 * k + q];
                    b[3 * k + p] = c * bkp - s * bkq;
                    b[3 * k + q] = s * bkp + c * bkq;
                }
                for (int k = 0; k < 3; k++) {
                    double bpk = b[3 * p + k], bqk = b[3 * q + k];
                    b[3 * p + k] = c * bpk - s * bqk;
                    b[3 * q + k] = s * bpk + c * bqk;
                }
                for (int k = 0; k < 3; k++) {
                    double vkp = v[3 * k + p], vkq = v[3 * k + q];
                    v[3 * k + p] = c * vkp - s * vkq;
                    v[3 * k + q] = s * vkp + c * vkq;
                }
            }
    }
    auto det3 = [](const double *m) {
        return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
               m[2] * (m[3] * m[7] - m[4] * m[6]);
    };
    if (det3(v) < 0)
        for (int k = 0; k < 3; k++) v[3 * k + 2] = -v[3 * k + 2];
    for (int j = 0; j < 3; j++) {
        double col[3];
        for (int i = 0; i < 3; i++) col[i] = a[3 * i] * v[j] + a[3 * i + 1] * v[3 + j] + a[3 * i + 2] * v[6 + j];
        double s = std::sqrt(col[0] * col[0] + col[1] * col[1] + col[2] * col[2]);
        sv[j] = s;
        for (int i = 0; i < 3; i++) u[3 * i + j] = s > 1e-300 ? col[i] / s : 0;
    }
    // Columns of U for scales of zero: completed to a rotation.
    for (int j = 0; j < 3; j++) {
        if (sv[j] > 1e-300) continue;
        int a1 = (j + 1) % 3, a2 = (j + 2) % 3;
        double x[3] = {u[a1], u[3 + a1], u[6 + a1]}, y[3] = {u[a2], u[3 + a2], u[6 + a2]};
        if (sv[a1] <= 1e-300) x[0] = 1, x[1] = 0, x[2] = 0;
        if (sv[a2] <= 1e-300) {
            double e[3] = {std::fabs(x[0]) < 0.9 ? 1.0 : 0.0, std::fabs(x[0]) < 0.9 ? 0.0 : 1.0, 0};
            y[0] = x[1] * e[2] - x[2] * e[1], y[1] = x[2] * e[0] - x[0] * e[2], y[2] = x[0] * e[1] - x[1] * e[0];
            double l = std::sqrt(y[0] * y[0] + y[1] * y[1] + y[2] * y[2]);
            for (double &c : y) c /= l;
        }
        u[j] = x[1] * y[2] - x[2] * y[1], u[3 + j] = x[2] * y[0] - x[0] * y[2], u[6 + j] = x[0] * y[1] - x[1] * y[0];
    }
    if (det3(u) < 0) {
        for (int k = 0; k < 3; k++) u[3 * k + 2] = -u[3 * k + 2];
        sv[2] = -sv[2];
    }
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) vt[3 * i + j] = v[3 * j + i];
}

int new_gl_node(gltf_document *doc, const std::string &json, int mesh) {
    doc->gl_nodes.push_back(json);
    doc->gl_children.emplace_back();
    doc->gl_mesh.push_back(mesh);
    return (int)doc->gl_nodes.size() - 1;
}

// The glTF node(s) of one tree node: one, or for a matrix that no translation, rotation and
// scale make (a shear, from a file's own matrices), three whose product it is. Returns the
// outermost in *outer and the one that holds the mesh and children.
int place_one(gltf_document *doc, const tnode &t, int *outer) {
    std::string head = "{";
    if (!t.name.empty()) {
        head += "\"name\":";
        put_string(head, t.name);
    }
    double m[16];
    std::memcpy(m, t.matrix, sizeof m);
    // A projective part has no glTF form: it is left out; a matrix with a value that is no
    // finite float has none at all, and the node is placed without it.
    m[12] = m[13] = m[14] = 0, m[15] = 1;
    for (double v : m)
        if (!std::isfinite((float)v)) {
            identity(m);
            break;
        }
    if (is_identity(m) || is_trs(m)) {
        std::string json = head;
        if (!is_identity(m)) {
            if (json.size() > 1) json += ',';
            put_matrix(json, m);
        }
        *outer = new_gl_node(doc, json, t.mesh);
        return *outer;
    }
    double a[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]}, u[9], sv[3], vt[9];
    svd3(a, u, sv, vt);
    double mu[16] = {u[0], u[1], u[2], m[3], u[3], u[4], u[5], m[7], u[6], u[7], u[8], m[11], 0, 0, 0, 1};
    double ms[16] = {sv[0], 0, 0, 0, 0, sv[1], 0, 0, 0, 0, sv[2], 0, 0, 0, 0, 1};
    double mv[16] = {vt[0], vt[1], vt[2], 0, vt[3], vt[4], vt[5], 0, vt[6], vt[7], vt[8], 0, 0, 0, 0, 1};
    std::string json = head;
    if (json.size() > 1) json += ',';
    put_matrix(json, mu);
    *outer = new_gl_node(doc, json, -1);
    // A scale of zero is what the file asks for, but readers cannot invert it: kept tiny.
    for (int i = 0; i < 3; i++)
        if (std::fabs(ms[5 * i]) < 1e-30) ms[5 * i] = ms[5 * i] < 0 ? -1e-30 : 1e-30;
    std::string scale = "{";
    put_matrix(scale, ms);
    int middle = new_gl_node(doc, scale, -1);
    doc->gl_children[*outer].push_back(middle);
    std::string rotation = "{";
    put_matrix(rotation, mv);
    int inner = new_gl_node(doc, rotation, t.mesh);
    doc->gl_children[middle].push_back(inner);
    return inner;
}

// Every tree node reached from the root, with the trees that references place copied where
// they are placed (their meshes shared), in an explicit stack: trees nest as deep as files do.
int place(gltf_document *doc, int root, double unit_scale) {
    struct item {
        int t, parent;
    };
    std::vector<item> stack;
    int64_t placed = 0;
    bool reported = false;
    int top = -1;
    // The file's axes have z up and its units those of the header; glTF's y up, in metres.
    double axes[16] = {unit_scale, 0, 0, 0, 0, 0, unit_scale, 0, 0, -unit_scale, 0, 0, 0, 0, 0, 1};
    tnode scene;
    scene.name = doc->tnodes[root].name;
    std::memcpy(scene.matrix, axes, sizeof axes);
    multiply(scene.matrix, doc->tnodes[root].matrix);
    scene.mesh = doc->tnodes[root].mesh;
    scene.children = doc->tnodes[root].children;
    scene.ref = doc->tnodes[root].ref;
    auto expand = [&](const tnode &t, int parent) {
        int outer;
        int inner = place_one(doc, t, &outer);
        if (parent >= 0) doc->gl_children[parent].push_back(outer);
        if (top < 0) top = outer;
        placed++;
        for (size_t i = t.children.size(); i-- > 0;) stack.push_back({t.children[i], inner});
        if (t.ref >= 0) stack.push_back({t.ref, inner});
    };
    expand(scene, -1);
    while (!stack.empty()) {
        item it = stack.back();
        stack.pop_back();
        if (placed >= doc->options.nodes_max) {
            if (!reported)
                warn_once(doc, "instance and external references place more than " +
                                   std::to_string(doc->options.nodes_max) + " nodes; the further ones are left out.");
            reported = true;
            continue;
        }
        expand(doc->tnodes[it.t], it.parent);
    }
    return top;
}

double unit_scale_of(const model *m) {
    const node *root = m->root;
    if (!root || root->opcode != OPCODE_HEADER || !root->body || root->length < 4 + 37) return 1;
    switch (((const header_body *)root->body)->vertex_units) {
        case 1: return 1000;    // kilometres
        case 4: return 0.3048;  // feet
        case 5: return 0.0254;  // inches
        case 8: return 1852;    // nautical miles
        default: return 1;      // metres
    }
}

// ---- materials -------------------------------------------------------------------------

float clamp01(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

// The primitive's material, by the VRML path's colour rules: the face colour times the
// diffuse colour (lit faces), or the vertex colours; transparency and material alpha as its
// alpha.
int prim_material(gltf_document *doc, prim *p, int texture) {
    float base[3], rgb[3];
    packed_to_rgb(p->key.color, base);
    bool per_vertex = p->has_colors;
    if (per_vertex && p->vertices > 0) {
        // A single vertex colour is the face colour, as in the VRML's single-colour form.
        bool one = true;
        for (uint32_t v = 1; v < p->vertices && one; v++) one = std::memcmp(&p->col[0], &p->col[3 * v], 12) == 0;
        if (one) {
            std::memcpy(base, &p->col[0], sizeof base);
            per_vertex = false;
            p->has_colors = false;
            p->col.clear();
            p->col.shrink_to_fit();
        }
    }
    // Lit faces (modes 2 and 3) take the face colour through the material's diffuse colour, as
    // the VRML does; unlit ones (0 and 1) show the colour itself, as OpenFlight readers draw
    // them with lighting off.
    bool lit = p->key.light_mode >= 2;
    for (int c = 0; c < 3; c++) rgb[c] = per_vertex ? 1.0f : lit ? base[c] * p->diffuse[c] : base[c];
    float t = 1.0f - (1.0f - (float)p->key.transparency / 65535.0f) * p->alpha;
    if (t < 0.003921568859368563f) t = 0;
    if (t > 1) t = 1;
    float alpha = 1 - t;
    std::string json = "{\"pbrMetallicRoughness\":{\"baseColorFactor\":[";
    for (int c = 0; c < 3; c++) {
        put_number(json, clamp01(rgb[c]));
        json += ',';
    }
    put_number(json, clamp01(alpha));
    json += "]";
    if (texture >= 0) json += ",\"baseColorTexture\":{\"index\":" + std::to_string(texture) + "}";
    json += ",\"metallicFactor\":0,\"roughnessFactor\":";
    put_number(json, clamp01(1.0f - p->shininess / 128.0f));
    json += "}";
    float e[3] = {clamp01(p->emissive[0]), clamp01(p->emissive[1]), clamp01(p->emissive[2])};
    if (e[0] > 0 || e[1] > 0 || e[2] > 0) {
        json += ",\"emissiveFactor\":[";
        for (int c = 0; c < 3; c++) {
            if (c) json += ',';
            put_number(json, e[c]);
        }
        json += "]";
    }
    if (alpha < 1)
        json += ",\"alphaMode\":\"BLEND\"";
    else if (texture >= 0 && p->image_alpha)
        json += ",\"alphaMode\":\"MASK\"";
    if (p->key.kind != KIND_CULLED) json += ",\"doubleSided\":true";
    if (p->key.light_mode <= 1) {
        json += ",\"extensions\":{\"KHR_materials_unlit\":{}}";
        doc->unlit = true;
    }
    json += "}";
    auto found = doc->material_index.find(json);
    if (found != doc->material_index.end()) return found->second;
    doc->materials.push_back(json);
    doc->material_index[json] = (int)doc->materials.size() - 1;
    return (int)doc->materials.size() - 1;
}

// ---- writing -------------------------------------------------------------------------------

struct piece {
    const void *data;
    size_t size;
};

struct layout {
    std::string json;
    std::vector<piece> pieces;  // the binary buffer, each piece at a 4-byte boundary
    uint64_t bin_size = 0;
};

void add_view(layout &l, std::string &views, const void *data, size_t size, int target) {
    if (!views.empty()) views += ',';
    views += "{\"buffer\":0,\"byteOffset\":" + std::to_string(l.bin_size) + ",\"byteLength\":" + std::to_string(size);
    if (target) views += ",\"target\":" + std::to_string(target);
    views += "}";
    l.pieces.push_back({data, size});
    l.bin_size += (size + 3) & ~(size_t)3;
}

std::string uri_escape(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += (char)c;
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

bool write_all(FILE *f, const void *data, size_t size) { return size == 0 || std::fwrite(data, 1, size, f) == size; }

// Pieces of a buffer are padded to 4 bytes each, so that every view starts aligned.
bool write_pieces(FILE *f, const std::vector<piece> &pieces, bool padded) {
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    for (const piece &p : pieces) {
        if (!write_all(f, p.data, p.size)) return false;
        if (padded && !write_all(f, zeros, ((p.size + 3) & ~(size_t)3) - p.size)) return false;
    }
    return true;
}

// One file through a safe output: written beside itself and renamed over the old one once
// complete.
bool write_file(const std::string &path, const std::vector<piece> &pieces, bool padded) {
    safe_output *out = safe_output_open(path.c_str(), "wb");
    if (!out) return false;
    if (!write_pieces(safe_output_stream(out), pieces, padded)) {
        int reason = errno;
        safe_output_abort(out);
        errno = reason;
        return false;
    }
    return safe_output_commit(out);
}

}  // namespace

bool gltf_output_name(const char *name, bool *binary) {
    size_t n = std::strlen(name);
    if (n > 4 && strcasecmp(name + n - 4, ".glb") == 0) {
        *binary = true;
        return true;
    }
    if (n > 5 && strcasecmp(name + n - 5, ".gltf") == 0) {
        *binary = false;
        return true;
    }
    return false;
}

gltf_document *gltf_build(model *m, const char *input_path, const gltf_options &options) {
    gltf_document *doc = new gltf_document;
    doc->options = options;
    char real[PATH_MAX];
    doc->active_files.push_back(realpath(input_path, real) ? std::string(real) : std::string(input_path));
    // The primitives of a model large enough are filled on threads, a batch of faces at a time.
    int threads = m->pool ? threads_for((uint64_t)pool_block_count(m->pool) * POOL_BLOCK_SIZE) : 1;
    doc->batch.threads = threads > 1 ? threads : 0;
    doc->root = walk_model(doc, m, input_path, 0);
    batch_flush(doc);
    if (doc->root < 0) doc->root = new_tnode(doc, nullptr, stem_of(input_path));
    if (doc->tnodes[doc->root].name.empty()) doc->tnodes[doc->root].name = stem_of(input_path);
    place(doc, doc->root, unit_scale_of(m));
    return doc;
}

gltf_counts gltf_count(const gltf_document *doc) {
    gltf_counts c{};
    c.nodes = (int64_t)doc->gl_nodes.size();
    c.meshes = (int64_t)doc->meshes.size();
    for (const mesh &me : doc->meshes) c.primitives += (int64_t)me.prims.size();
    for (int mi : doc->gl_mesh) {
        if (mi < 0) continue;
        for (const prim *p : doc->meshes[mi].prims) {
            int64_t n = (int64_t)p->idx.size();
            if (p->key.kind == KIND_POINTS)
                c.points += n;
            else if (p->key.kind == KIND_LINES)
                c.lines += n / 2;
            else
                c.triangles += n / 3;
        }
    }
    return c;
}

int gltf_write(gltf_document *doc, const char *path, bool binary) {
    std::string out_path = path;
    std::string stem = out_path.substr(0, out_path.size() - (binary ? 4 : 5));
    layout l;
    std::string views, accessors, meshes;
    int view_count = 0, accessor_count = 0;
    auto accessor = [&](const void *data, size_t size, int target, const std::string &fields) {
        add_view(l, views, data, size, target);
        if (!accessors.empty()) accessors += ',';
        accessors += "{\"bufferView\":" + std::to_string(view_count++) + "," + fields + "}";
        return accessor_count++;
    };
    // Textures: one per image used, each with the one sampler.
    std::vector<int> texture_of(doc->images.size(), -1);
    std::vector<int> used_images;

    // Meshes that no placed node uses (a definition never placed) are left out.
    std::vector<int> mesh_index(doc->meshes.size(), -1);
    int mesh_count = 0;
    auto drawn = [](const prim *p) { return p->vertices > 0 && !p->idx.empty(); };
    for (int mi : doc->gl_mesh)
        if (mi >= 0 && mesh_index[mi] < 0)
            for (const prim *p : doc->meshes[mi].prims)
                if (drawn(p)) mesh_index[mi] = -2;
    for (size_t mi = 0; mi < doc->meshes.size(); mi++)
        if (mesh_index[mi] == -2)
            for (prim *p : doc->meshes[mi].prims)
                if (drawn(p) && p->image >= 0 && texture_of[p->image] < 0) {
                    texture_of[p->image] = (int)used_images.size();
                    used_images.push_back(p->image);
                }
    for (size_t mi = 0; mi < doc->meshes.size(); mi++) {
        if (mesh_index[mi] != -2) continue;
        mesh_index[mi] = mesh_count++;
        if (!meshes.empty()) meshes += ',';
        meshes += "{\"primitives\":[";
        bool first = true;
        for (prim *p : doc->meshes[mi].prims) {
            if (!drawn(p)) continue;
            int texture = p->image >= 0 ? texture_of[p->image] : -1;
            p->material = prim_material(doc, p, texture);
            std::string count = ",\"count\":" + std::to_string(p->vertices);
            std::string bounds = ",\"min\":[";
            for (int c = 0; c < 3; c++) {
                if (c) bounds += ',';
                put_number(bounds, p->min[c]);
            }
            bounds += "],\"max\":[";
            for (int c = 0; c < 3; c++) {
                if (c) bounds += ',';
                put_number(bounds, p->max[c]);
            }
            bounds += "]";
            std::string attributes =
                "\"POSITION\":" +
                std::to_string(accessor(p->pos.data(), p->pos.size() * 4, 34962,
                                        "\"componentType\":5126" + count + ",\"type\":\"VEC3\"" + bounds));
            if (p->has_normals)
                attributes +=
                    ",\"NORMAL\":" + std::to_string(accessor(p->nrm.data(), p->nrm.size() * 4, 34962,
                                                             "\"componentType\":5126" + count + ",\"type\":\"VEC3\""));
            if (p->has_uv)
                attributes += ",\"TEXCOORD_0\":" +
                              std::to_string(accessor(p->uv.data(), p->uv.size() * 4, 34962,
                                                      "\"componentType\":5126" + count + ",\"type\":\"VEC2\""));
            if (p->has_colors)
                attributes +=
                    ",\"COLOR_0\":" + std::to_string(accessor(p->col.data(), p->col.size() * 4, 34962,
                                                              "\"componentType\":5126" + count + ",\"type\":\"VEC3\""));
            int indices;
            std::string index_count = ",\"count\":" + std::to_string(p->idx.size()) + ",\"type\":\"SCALAR\"";
            // 65535 is the primitive restart value of 16-bit indices: they serve up to 65535 vertices.
            if (p->vertices <= 65535) {
                p->idx16.assign(p->idx.begin(), p->idx.end());
                indices = accessor(p->idx16.data(), p->idx16.size() * 2, 34963, "\"componentType\":5123" + index_count);
            } else {
                indices = accessor(p->idx.data(), p->idx.size() * 4, 34963, "\"componentType\":5125" + index_count);
            }
            int mode = p->key.kind == KIND_POINTS ? 0 : p->key.kind == KIND_LINES ? 1 : 4;
            if (!first) meshes += ',';
            first = false;
            meshes += "{\"attributes\":{" + attributes + "},\"indices\":" + std::to_string(indices) +
                      ",\"material\":" + std::to_string(p->material) + ",\"mode\":" + std::to_string(mode) + "}";
        }
        meshes += "]}";
    }
    std::string images, textures;
    std::vector<std::string> image_files;
    for (size_t i = 0; i < used_images.size(); i++) {
        const image_entry &e = doc->images[used_images[i]];
        if (!images.empty()) images += ',', textures += ',';
        textures += "{\"sampler\":0,\"source\":" + std::to_string(i) + "}";
        if (binary) {
            add_view(l, views, e.bytes.data(), e.bytes.size(), 0);
            images += "{\"bufferView\":" + std::to_string(view_count++) + ",\"mimeType\":\"" + e.mime + "\"}";
        } else {
            std::string name =
                base_name(stem) + "_" + std::to_string(i) + "_" + e.stem + (e.mime == "image/jpeg" ? ".jpg" : ".png");
            image_files.push_back(name);
            images += "{\"uri\":";
            put_string(images, uri_escape(name));
            images += "}";
        }
    }
    std::string json = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"scenepress v0.2 (modeldb)\"}";
    if (doc->unlit) json += ",\"extensionsUsed\":[\"KHR_materials_unlit\"]";
    json += ",\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[";
    for (size_t i = 0; i < doc->gl_nodes.size(); i++) {
        if (i) json += ',';
        std::string node_json = doc->gl_nodes[i];
        auto comma = [&] {
            if (node_json.size() > 1) node_json += ',';
        };
        int mi = doc->gl_mesh[i];
        if (mi >= 0 && mesh_index[mi] >= 0) {
            comma();
            node_json += "\"mesh\":" + std::to_string(mesh_index[mi]);
        }
        if (!doc->gl_children[i].empty()) {
            comma();
            node_json += "\"children\":[";
            for (size_t c = 0; c < doc->gl_children[i].size(); c++) {
                if (c) node_json += ',';
                node_json += std::to_string(doc->gl_children[i][c]);
            }
            node_json += "]";
        }
        json += node_json + "}";
    }
    json += "]";
    if (!meshes.empty()) json += ",\"meshes\":[" + meshes + "]";
    if (!doc->materials.empty()) {
        json += ",\"materials\":[";
        for (size_t i = 0; i < doc->materials.size(); i++) json += (i ? "," : "") + doc->materials[i];
        json += "]";
    }
    if (!used_images.empty()) {
        json += ",\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapS\":10497,\"wrapT\":10497}]";
        json += ",\"textures\":[" + textures + "],\"images\":[" + images + "]";
    }
    if (!accessors.empty()) json += ",\"accessors\":[" + accessors + "]";
    if (!views.empty()) json += ",\"bufferViews\":[" + views + "]";
    std::string bin_name = base_name(stem) + ".bin";
    if (l.bin_size > 0) {
        json += ",\"buffers\":[{\"byteLength\":" + std::to_string(l.bin_size);
        if (!binary) {
            json += ",\"uri\":";
            put_string(json, uri_escape(bin_name));
        }
        json += "}]";
    }
    json += "}";

    if (!binary) {
        std::string folder = directory_of(out_path);
        if (l.bin_size > 0 && !write_file(folder + bin_name, l.pieces, true)) return 0;
        for (size_t i = 0; i < used_images.size(); i++) {
            const image_entry &e = doc->images[used_images[i]];
            if (!write_file(folder + image_files[i], {{e.bytes.data(), e.bytes.size()}}, false)) return 0;
        }
        return write_file(out_path, {{json.data(), json.size()}}, false) ? 1 : 0;
    }
    // The binary container: a 12-byte header, the JSON chunk padded with spaces, the BIN
    // chunk padded with zeros, every length a multiple of 4.
    while (json.size() % 4) json += ' ';
    uint64_t total = 12 + 8 + json.size() + (l.bin_size > 0 ? 8 + l.bin_size : 0);
    if (total > UINT32_MAX) {
        errno = EFBIG;
        return 0;
    }
    uint32_t header[5] = {0x46546C67u, 2, (uint32_t)total, (uint32_t)json.size(), 0x4E4F534Au};
    uint32_t bin_header[2] = {(uint32_t)l.bin_size, 0x004E4942u};
    std::vector<piece> all = {{header, sizeof header}, {json.data(), json.size()}};
    if (l.bin_size > 0) {
        all.push_back({bin_header, sizeof bin_header});
        all.insert(all.end(), l.pieces.begin(), l.pieces.end());
    }
    return write_file(out_path, all, true) ? 1 : 0;
}

void gltf_free(gltf_document *doc) {
    if (!doc) return;
    for (mesh &me : doc->meshes)
        for (prim *p : me.prims) delete p;
    delete doc;
}

}  // namespace modeldb
