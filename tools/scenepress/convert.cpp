#include "convert.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modeldb.h"

namespace modeldb {

namespace {

// A face takes its packed colour when it has no colour or a packed one; a group with either
// animation flag is converted as one frame.
constexpr uint32_t FACE_COLOR_MASK = FACE_NO_COLOR | FACE_PACKED_COLOR;
constexpr uint32_t GROUP_ANIMATION_MASK = GROUP_FORWARD_ANIMATION | GROUP_SWING_ANIMATION;

// The indices that one gathered vertex of a polygon received, by what decided them: the
// shape, the vertex as gathered (position before the matrix, texture coordinates, colour
// word, compared bit for bit) and the matrix (a generation, counted up whenever a face's
// matrix differs from the one before). The same inputs give the same transformed point, and a
// point set gives a point it holds its index again, so a vertex that a mesh's next faces
// share takes its indices from here. Entries holding a NaN are never made: a NaN point is new
// each time it is inserted.
struct vertex_memo_entry {
    uint32_t generation;  // 0: empty
    int32_t shape;
    uint32_t inputs[6];  // x, y, z, u, v as float bits, and the colour word
    int32_t coord, texcoord, color;
};
// The memo starts small and grows with the largest polygon met, so that a long vertex list
// drawn again (through instance references, say) finds its vertices before they are
// overwritten by the same list's later ones.
enum : uint32_t { VERTEX_MEMO_SIZE = 4096, VERTEX_MEMO_MAX = 65536 };

// The gathering context of one conversion: it travels as the walk's user value.
struct converter {
    convert_limits limits;
    float *face_positions;
    float *face_texcoords;
    int32_t *face_colors;
    shape **shapes;
    pointset *keys;
    int32_t current_shape;
    bool face_open;
    bool vertex_colors;
    uint16_t format_revision;
    model *m;
    // Instance definitions being converted right now, innermost last: a reference to one of
    // them (directly or through a cycle of definitions) is not followed again.
    node **active_definitions;
    // Definition numbers already reported as referenced from inside themselves.
    int32_t *reported_cycles;
    // Walks started from inside the walk callback that are still running, and the records
    // visited inside instance definitions so far; see walk_nested and convert_reference.
    int32_t nesting;
    int64_t instanced_records;
    int64_t instanced_vertices;  // vertices gathered inside instance definitions so far
    bool nesting_reported;
    bool instancing_reported;
    bool too_large;           // a shape outgrew what an index list can hold: the conversion fails
    uint32_t faces;           // faces closed so far
    vertex_memo_entry *memo;  // memo_size entries, a power of two
    uint32_t memo_size;
    uint32_t memo_generation;
    float memo_matrix[16];
};

converter &of(uint64_t user) { return *(converter *)user; }

// Every walk the converter starts from its callback (a face's children, an animation frame,
// an instance definition) nests inside the one that reached it and costs call stack, so the
// records below that depth are not followed: a file nested that deep is made so.
constexpr int32_t NESTING_MAX = 1000;

bool nesting_exhausted(converter &cv) {
    if (cv.nesting < NESTING_MAX) return false;
    if (!cv.nesting_reported)
        diag_error(3, "records nested deeper than %d levels of faces, animations and instances are not converted",
                   NESTING_MAX);
    cv.nesting_reported = true;
    return true;
}

// A subtree walked with the walk's own callback and user value: this converter.
void walk_nested(converter &cv, node *n, state *s) {
    if (nesting_exhausted(cv)) return;
    cv.nesting++;
    node_walk(n, s);
    cv.nesting--;
}

void packed_to_rgb(uint32_t c, float rgb[3]) {
    rgb[0] = (float)(c & 0xff) / 255.0f;
    rgb[1] = (float)(c & 0xff00) / 65280.0f;
    rgb[2] = (float)(c & 0xff0000) / 16711680.0f;
}

void gather(converter &cv, const vertex &v, bool with_uv, state *s) {
    if (array_count(cv.active_definitions)) cv.instanced_vertices++;
    cv.face_positions = array_append_float(cv.face_positions, (float)v.x);
    cv.face_positions = array_append_float(cv.face_positions, (float)v.y);
    cv.face_positions = array_append_float(cv.face_positions, (float)v.z);
    bool uv = with_uv && v.has_uv;
    cv.face_texcoords = array_append_float(cv.face_texcoords, uv ? v.u : 0.0f);
    cv.face_texcoords = array_append_float(cv.face_texcoords, uv ? v.v : 0.0f);
    if (cv.vertex_colors) {
        uint32_t c;
        if (v.flags & VERTEX_NO_COLOR)
            c = cv.shapes[cv.current_shape]->color;
        else if (v.flags & VERTEX_PACKED_COLOR)
            c = v.packed_color;
        else if (cv.format_revision >= 1500)
            // From format revision 1500 on the 16-bit word is a colour name index; the
            // vertex's colour reference is its 32-bit colour index, as a face's is.
            c = color_from_index(s, cv.format_revision, v.color_index);
        else
            c = color_from_index(s, cv.format_revision, v.color);
        cv.face_colors = array_append_int(cv.face_colors, (int32_t)c);
    }
}

// A vertex by palette offset. An offset that names no vertex (no palette, or beyond it and
// its extras) gathers a cleared vertex, as a record of a kind the palette does not decode.
void gather_offset(converter &cv, uint32_t offset, state *s) {
    vertex v;
    vertex_clear(&v);
    if (!vertex_lookup(cv.m, offset, &v)) vertex_clear(&v);
    gather(cv, v, true, s);
}

void gather_vertex_list(converter &cv, const node *n, state *s) {
    int count = vertex_list_get_count(n);
    const uint32_t *list = vertex_list_get_list_ptr(n);
    for (int i = 0; i < count; i++) gather_offset(cv, list[i], s);
}

void gather_morph_vertex_list(converter &cv, const node *n, state *s) {
    int count = morph_vertex_list_get_count(n);
    const uint32_t *list = morph_vertex_list_get_list_ptr(n);
    for (int i = 0; i < count; i++) gather_offset(cv, list[2 * i], s);
}

// A vertex record met in the tree. The vertex is cleared first: the obsolete kinds decode
// only the position, so their colour word, flags and packed colour are 0, and a record too
// short to hold its colour index has 0 there, as a palette look-up leaves it.
void gather_vertex_node(converter &cv, const node *n, state *s) {
    vertex v;
    vertex_clear(&v);
    vertex_fill(n, &v);
    gather(cv, v, false, s);
}

// A face of two vertices is a line: both points enter the shape's coordinates (and their
// colours its colours), but no index list receives anything.
void add_line(converter &cv, shape *sh, const float *m) {
    for (int i = 0; i < 2; i++) {
        float p[3] = {cv.face_positions[3 * i], cv.face_positions[3 * i + 1], cv.face_positions[3 * i + 2]};
        transform_point(m, p);
        pointset_insert(sh->coords, p);
        if (cv.vertex_colors) {
            float rgb[3];
            packed_to_rgb((uint32_t)cv.face_colors[i], rgb);
            pointset_insert(sh->colors, rgb);
        }
    }
}

// The indices of a polygon's vertex i in the shape's sets: from the memo when the same
// inputs met the same matrix in this shape before, else inserted (and remembered unless a
// NaN makes the point new each time).
void vertex_indices(converter &cv, shape *sh, const float *m, int i, int32_t *coord, int32_t *texcoord,
                    int32_t *color) {
    bool textured = sh->texture_index >= 0;
    uint32_t inputs[6];
    std::memcpy(inputs, &cv.face_positions[3 * i], 12);
    std::memcpy(inputs + 3, &cv.face_texcoords[2 * i], 8);
    inputs[5] = cv.vertex_colors ? (uint32_t)cv.face_colors[i] : 0;
    uint64_t h = (uint64_t)(uint32_t)cv.current_shape * 0x9E3779B97F4A7C15ull;
    for (uint32_t w : inputs) h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    vertex_memo_entry &e = cv.memo[(h ^ (h >> 32)) & (cv.memo_size - 1)];
    *texcoord = -1, *color = -1;
    if (e.generation == cv.memo_generation && e.shape == cv.current_shape &&
        std::memcmp(e.inputs, inputs, sizeof inputs) == 0) {
        *coord = e.coord, *texcoord = e.texcoord, *color = e.color;
        return;
    }
    float p[3] = {cv.face_positions[3 * i], cv.face_positions[3 * i + 1], cv.face_positions[3 * i + 2]};
    transform_point(m, p);
    *coord = pointset_insert(sh->coords, p);
    bool nan = std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
    if (textured) {
        const float *uv = &cv.face_texcoords[2 * i];
        *texcoord = pointset_insert(sh->texcoords, uv);
        nan = nan || std::isnan(uv[0]) || std::isnan(uv[1]);
    }
    if (cv.vertex_colors) {
        float rgb[3];
        packed_to_rgb(inputs[5], rgb);
        *color = pointset_insert(sh->colors, rgb);
    }
    if (!nan) {
        e.generation = cv.memo_generation;
        e.shape = cv.current_shape;
        std::memcpy(e.inputs, inputs, sizeof inputs);
        e.coord = *coord, e.texcoord = *texcoord, e.color = *color;
    }
}

// The memo's entries hold for one matrix: another matrix starts a new generation.
void memo_matrix(converter &cv, const float *m) {
    if (std::memcmp(m, cv.memo_matrix, sizeof cv.memo_matrix) == 0) return;
    std::memcpy(cv.memo_matrix, m, sizeof cv.memo_matrix);
    if (++cv.memo_generation == 0) {  // wrapped: no entry may look current
        std::memset(cv.memo, 0, sizeof(vertex_memo_entry) * cv.memo_size);
        cv.memo_generation = 1;
    }
}

// Room in the memo for four times a polygon's vertices; the entries are a cache and start empty.
void memo_fit(converter &cv, int n) {
    if ((uint64_t)n * 4 <= cv.memo_size || cv.memo_size >= VERTEX_MEMO_MAX) return;
    uint32_t size = cv.memo_size;
    while ((uint64_t)size < (uint64_t)n * 4 && size < VERTEX_MEMO_MAX) size *= 2;
    std::free(cv.memo);
    cv.memo = (vertex_memo_entry *)memory_calloc(size, sizeof(vertex_memo_entry));
    cv.memo_size = size;
}

// A polygon of n vertices: each vertex's indices and a closing -1 in the shape's lists.
void add_polygon(converter &cv, shape *sh, const float *m, int n) {
    // The polygon's indices and its closing -1 must fit the shape's index lists.
    if (array_count(sh->coord_indices) > cv.limits.shape_indices - (n + 1)) {
        diag_error(9,
                   "a shape would hold more than %lld vertex indices, more than its lists can hold; "
                   "the conversion fails",
                   (long long)cv.limits.shape_indices);
        cv.too_large = true;
        return;
    }
    bool textured = sh->texture_index >= 0;
    memo_fit(cv, n);
    memo_matrix(cv, m);
    for (int i = 0; i < n; i++) {
        int32_t coord, texcoord, color;
        vertex_indices(cv, sh, m, i, &coord, &texcoord, &color);
        sh->coord_indices = array_append_int(sh->coord_indices, coord);
        if (textured) sh->texcoord_indices = array_append_int(sh->texcoord_indices, texcoord);
        if (cv.vertex_colors) sh->material_indices = array_append_int(sh->material_indices, color);
    }
    sh->coord_indices = array_append_int(sh->coord_indices, -1);
    if (textured) sh->texcoord_indices = array_append_int(sh->texcoord_indices, -1);
    if (cv.vertex_colors) sh->material_indices = array_append_int(sh->material_indices, -1);
}

void face_end(converter &cv, state *s) {
    cv.face_open = false;
    // The progress line, when there is one, counts the faces.
    if ((cv.faces++ & 4095) == 0) progress_update(cv.faces);
    const float *m = state_get_matrix(s);
    int n = array_count(cv.face_positions) / 3;
    shape *sh = cv.shapes[cv.current_shape];
    if (n == 2)
        add_line(cv, sh, m);
    else if (n >= 3)
        add_polygon(cv, sh, m, n);
}

bool holds_vertices(const node *n) {
    return n->opcode == OPCODE_VERTEX_LIST || n->opcode == OPCODE_MORPH_VERTEX_LIST || opcode_is_vertex(n->opcode);
}

// A vertex list, morph vertex list or vertex record: gathered without walking its own
// children, where a file may have hung the face's subfaces.
bool gather_holder(converter &cv, const node *n, state *s) {
    switch (n->opcode) {
        case OPCODE_VERTEX_LIST: gather_vertex_list(cv, n, s); return true;
        case OPCODE_MORPH_VERTEX_LIST: gather_morph_vertex_list(cv, n, s); return true;
        default:
            if (!opcode_is_vertex(n->opcode)) return false;
            gather_vertex_node(cv, n, s);
            return true;
    }
}

// Calls visit(child, inside) for the children of a list in file order; `inside` holds for a
// push-subface record, what it brackets and its pop-subface record.
template <typename Visit>
void each_child(node **children, Visit visit) {
    bool inside = false;
    for (int i = 0; i < array_count(children); i++) {
        node *c = children[i];
        if (c->opcode == OPCODE_PUSH_SUBFACE) inside = true;
        visit(c, inside);
        if (c->opcode == OPCODE_POP_SUBFACE) inside = false;
    }
}

// The face's children in two passes. First the face's own polygon: everything outside
// subface stretches (a vertex holder's own children are the second pass's: subfaces hang
// there). Then the subfaces, among the face's children or below its vertex holders; a matrix
// of the face applies to the subfaces that follow it as much as to the polygon, so it is
// entered again.
void walk_face_children(converter &cv, node **children, state *s) {
    state_push(s);
    each_child(children, [&](node *c, bool inside) {
        if (inside) return;
        if (!holds_vertices(c))
            walk_nested(cv, c, s);
        else if (!(c->flags & NODE_SKIP) && cv.face_open)
            gather_holder(cv, c, s);
    });
    state_pop(s);
    state_push(s);
    each_child(children, [&](node *c, bool inside) {
        if (inside || c->opcode == OPCODE_MATRIX)
            walk_nested(cv, c, s);
        else if (holds_vertices(c) && c->children && !(c->flags & NODE_SKIP))
            each_child(c->children, [&](node *sub, bool in_subface) {
                if (in_subface) walk_nested(cv, sub, s);
            });
    });
    state_pop(s);
}

shape *new_shape(state *s, const face_body *f, uint32_t color, uint16_t transparency) {
    shape *sh = shape_new();
    sh->color = color;
    sh->texture_index = f->texture_pattern_index;
    if (f->texture_pattern_index >= 0) {
        texture_body t;
        if (state_get_texture(s, f->texture_pattern_index, &t)) {
            char name[sizeof t.file_name + 1];
            std::memcpy(name, t.file_name, sizeof t.file_name);
            name[sizeof t.file_name] = 0;
            shape_set_texture_file(sh, name);
        }
    }
    sh->light_mode = f->light_mode;
    sh->transparency = transparency;
    material mat;
    if (state_get_material(s, f->material_index, &mat)) {
        std::memcpy(sh->ambient, mat.ambient, sizeof sh->ambient);
        std::memcpy(sh->diffuse, mat.diffuse, sizeof sh->diffuse);
        std::memcpy(sh->specular, mat.specular, sizeof sh->specular);
        std::memcpy(sh->emissive, mat.emissive, sizeof sh->emissive);
        sh->shininess = mat.shininess;
        sh->alpha = mat.alpha;
    }
    return sh;
}

// The shape of a face, by its key: colour, material and texture, light mode, transparency
// and subface count; a new key makes a new shape.
void face_shape(converter &cv, const face_body *f, state *s) {
    uint32_t color;
    if (f->flags & FACE_COLOR_MASK)
        color = f->packed_color;
    else
        color =
            color_from_index(s, cv.format_revision, cv.format_revision >= 1500 ? f->color_index : f->color_name_index);
    uint16_t transparency = (uint16_t)(((uint32_t)f->transparency * s->object_transparency) >> 16);
    float key[3];
    key[0] = (float)color;
    key[1] = (float)f->material_index * 65536.0f + (float)f->texture_pattern_index;
    key[2] = ((float)f->light_mode * 65536.0f + (float)transparency) + (float)s->subface_count * 65536.0f * 256.0f;
    cv.current_shape = pointset_insert(cv.keys, key);
    if (cv.current_shape == array_count(cv.shapes))
        cv.shapes = array_append_ptr(cv.shapes, new_shape(s, f, color, transparency));
}

int face_start(converter &cv, node *n, state *s) {
    array_set_count(cv.face_positions, 0);
    array_set_count(cv.face_texcoords, 0);
    array_set_count(cv.face_colors, 0);
    const face_body *f = (const face_body *)n->body;
    if (f->flags & FACE_HIDDEN) return WALK_SKIP_CHILDREN;
    // Too deep to walk the face's vertices: it is left out rather than left open.
    if (n->children && nesting_exhausted(cv)) return WALK_SKIP_CHILDREN;
    cv.face_open = true;
    cv.vertex_colors = f->light_mode == 1 || f->light_mode == 3;
    face_shape(cv, f, s);
    if (n->children) walk_face_children(cv, n->children, s);
    return WALK_SKIP_CHILDREN;
}

bool definition_active(const converter &cv, const node *definition) {
    for (int i = 0; i < array_count(cv.active_definitions); i++)
        if (cv.active_definitions[i] == definition) return true;
    return false;
}

void report_cycle(converter &cv, const node *definition) {
    int32_t number = ((const instance_body *)definition->body)->instance_number;
    for (int i = 0; i < array_count(cv.reported_cycles); i++)
        if (cv.reported_cycles[i] == number) return;
    cv.reported_cycles = array_append_int(cv.reported_cycles, number);
    diag_error(3, "instance definition %d refers to itself; the inner reference is not converted", number);
}

bool vertices_exhausted(converter &cv) {
    if (cv.instanced_vertices < cv.limits.instanced_vertices) return false;
    if (!cv.instancing_reported)
        diag_error(3,
                   "instance references expand to more than %lld vertices; further references are not converted "
                   "(SCENEPRESS_INSTANCE_VERTICES raises the limit)",
                   (long long)cv.limits.instanced_vertices);
    cv.instancing_reported = true;
    return true;
}

// Instance expansion multiplies: the work is bounded by the records it visits and by the
// vertices it gathers, whichever budget runs out first; past it nothing more is expanded.
bool instancing_exhausted(converter &cv) {
    if (cv.instanced_records >= cv.limits.instanced_records) {
        if (!cv.instancing_reported)
            diag_error(3, "instance references expand to more than %lld records; further references are not converted",
                       (long long)cv.limits.instanced_records);
        cv.instancing_reported = true;
        return true;
    }
    return vertices_exhausted(cv);
}

void convert_reference(converter &cv, node *n, state *s) {
    node *definition = state_find_instance_definition(s, n);
    if (!definition) return;
    if (definition_active(cv, definition)) return report_cycle(cv, definition);
    if (instancing_exhausted(cv)) return;
    cv.active_definitions = array_append_ptr(cv.active_definitions, definition);
    state_push(s);
    if (definition->children)
        for (int i = 0; i < array_count(definition->children); i++) walk_nested(cv, definition->children[i], s);
    state_pop(s);
    array_set_count(cv.active_definitions, array_count(cv.active_definitions) - 1);
}

// One frame of an animated group: its first child behind its push record.
void convert_frame(converter &cv, node *n, state *s) {
    state_push(s);
    if (n->children && array_count(n->children) >= 2) walk_nested(cv, n->children[1], s);
    state_pop(s);
}

}  // namespace

void transform_point(const float *m, float *p) {
    float x = p[0], y = p[1], z = p[2];
    float w = ((y * m[13] + x * m[12]) + z * m[14]) + m[15];
    float s = std::fabs((double)w) > 1.1920928955078125e-07 ? 1.0f / w : 1.0f;
    p[0] = (((y * m[1] + x * m[0]) + z * m[2]) + m[3]) * s;
    p[1] = (((y * m[5] + x * m[4]) + z * m[6]) + m[7]) * s;
    p[2] = (((y * m[9] + x * m[8]) + z * m[10]) + m[11]) * s;
}

uint32_t color_from_index(state *s, uint16_t format_revision, uint32_t a) {
    uint32_t index, intensity;
    if (format_revision < 1500) {
        index = a & 0x1ff;
        intensity = a >> 9;
    } else {
        index = a >> 7;
        intensity = a & 0x7f;
    }
    float scale = (float)intensity / 127.0f;
    uint32_t d = state_get_color(s, index);
    float r, g, b;
    if ((d >> 24) == 0xff) {
        r = ((float)(d & 0xff) / 255.0f) * scale;
        g = ((float)(d & 0xff00) / 65280.0f) * scale;
        b = ((float)(d & 0xff0000) / 16711680.0f) * scale;
    } else {
        r = (float)(d & 0x1f) * 0.03125f;
        g = (float)((d >> 5) & 0x1f) * 0.03125f;
        b = (float)((d >> 10) & 0x1f) * 0.03125f;
    }
    return (uint32_t)(int32_t)(r * 255.0f) + ((uint32_t)(int32_t)(g * 255.0f) << 8) +
           ((uint32_t)(int32_t)(b * 255.0f) << 16);
}

int convert_node(state *s, uint64_t user) {
    converter &cv = of(user);
    if (cv.too_large) return WALK_SKIP_CHILDREN;  // the document is given up: walk out fast
    node *n = s->current;
    if (array_count(cv.active_definitions)) cv.instanced_records++;
    switch (n->opcode) {
        case OPCODE_GROUP: {
            const group_body *g = (const group_body *)n->body;
            if (g && (g->flags & GROUP_ANIMATION_MASK)) {
                convert_frame(cv, n, s);
                return WALK_SKIP_CHILDREN;
            }
            break;
        }
        case OPCODE_INSTANCE_DEFINITION: return WALK_SKIP_CHILDREN;
        case OPCODE_INSTANCE_REFERENCE: convert_reference(cv, n, s); return WALK_CONTINUE;
        case OPCODE_FACE:
            // Inside an expansion whose budget is spent, not even the face in hand is taken.
            if (array_count(cv.active_definitions) && vertices_exhausted(cv)) return WALK_SKIP_CHILDREN;
            return face_start(cv, n, s);
        default: break;
    }
    if (!cv.face_open) return WALK_CONTINUE;
    if (!gather_holder(cv, n, s) && n->opcode == OPCODE_POP_LEVEL) face_end(cv, s);
    return WALK_CONTINUE;
}

int convert_model(model *m, vrml_out *out, const convert_limits &limits) {
    vrml_write_opening(out);
    converter cv{};
    cv.limits = limits;
    cv.face_positions = array_create<float>(4);
    cv.face_texcoords = array_create<float>(4);
    cv.face_colors = array_create<int32_t>(4);
    cv.shapes = array_create<shape *>(4);
    cv.keys = pointset_new(3);
    cv.current_shape = -1;
    cv.m = m;
    cv.active_definitions = array_create<node *>(4);
    cv.reported_cycles = array_create<int32_t>(4);
    cv.memo = (vertex_memo_entry *)memory_calloc(VERTEX_MEMO_SIZE, sizeof(vertex_memo_entry));
    cv.memo_size = VERTEX_MEMO_SIZE;
    cv.memo_generation = 1;
    // The header holds the format revision only when its length covers the whole field.
    const node *root = m->root;
    if (root && root->opcode == OPCODE_HEADER && root->body && root->length >= 16)
        cv.format_revision = (uint16_t)((const header_body *)root->body)->format_revision;
    model_walk(m, walk_handler{convert_node, (uint64_t)&cv});
    progress_phase("writing", (uint64_t)array_count(cv.shapes));
    bool whole = !cv.too_large;
    for (int i = 0; i < array_count(cv.shapes); i++) {
        if (whole) shape_write(cv.shapes[i], out);
        shape_free(cv.shapes[i]);
        progress_update((uint64_t)i + 1);
    }
    if (whole) vrml_write_closing(out);
    array_free(cv.face_positions);
    array_free(cv.face_texcoords);
    array_free(cv.face_colors);
    array_free(cv.shapes);
    pointset_free(cv.keys);
    array_free(cv.active_definitions);
    array_free(cv.reported_cycles);
    std::free(cv.memo);
    return whole ? 1 : 0;
}

}  // namespace modeldb
