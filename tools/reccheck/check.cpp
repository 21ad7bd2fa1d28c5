#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "modeldb.h"

namespace modeldb {

namespace {

// ---- findings ---------------------------------------------------------------------------

std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

void add(check_report *r, uint64_t offset, int severity, int32_t opcode, std::string what) {
    r->findings.push_back(check_finding{offset, severity, opcode, std::move(what)});
}

// A name held in a fixed field of a record: up to the first zero byte, or the whole field.
std::string field_text(const char *field, size_t width) {
    size_t n = 0;
    while (n < width && field[n]) n++;
    return std::string(field, n);
}

// The push record that a pop record closes, by kind: a Pop Subface must close a Push
// Subface, and so on.
uint16_t push_for(uint16_t pop) {
    switch (pop) {
        case OPCODE_POP_LEVEL: return OPCODE_PUSH_LEVEL;
        case OPCODE_POP_SUBFACE: return OPCODE_PUSH_SUBFACE;
        case OPCODE_POP_EXTENSION: return OPCODE_PUSH_EXTENSION;
        case OPCODE_POP_ATTRIBUTE: return OPCODE_PUSH_ATTRIBUTE;
        default: return 0;
    }
}

const char *name_of(uint16_t opcode) {
    const nodeinfo *d = nodeinfo_find(opcode);
    return d ? d->name : "record";
}

// ---- the load ---------------------------------------------------------------------------

// Everything is checked in one pass, from the loader's hook, which sees each record once it
// is placed, in file order, with its body decoded and its parent link set: the records of a
// large database are not visited a second time.

// A message that the load posted, with the offset of the record it is about: the load posts
// a record's messages before the record is placed (and the hook called), and a failing
// record's before the load gives up, so it is the record that starts where the last placed
// one ended.
struct posted {
    uint64_t offset;
    int level;
    std::string text;
    int32_t opcode;  // the record's, once it is placed; -1 before, or when it never is
};

struct instance_use {
    uint16_t number;
    uint64_t offset;
    int64_t inside;  // index of the innermost definition around it, or -1
};

// Draw types that make a polygon of the vertices: solid with and without back faces,
// closed wireframe, and solid surrounded by a wireframe. Open wireframe (3) draws a line,
// the light point types (8 to 10) points.
bool draws_polygon(uint8_t draw_type) { return draw_type <= 2 || draw_type == 4; }

// What the loader's hook sees, record by record: where each starts, and the levels as the
// loader places them (the same rules: a push or ancillary record with no record before it,
// and a pop record at the outermost level, are plain members).
struct load_watch {
    bfile *f;
    check_report *r;
    std::string database;
    uint64_t end = 0;  // behind the last record placed: where the next one starts
    uint64_t at = 0;   // where the messages posted now belong
    uint64_t records = 0;
    uint64_t roots = 0;  // records placed at the outermost level
    struct open_level {
        uint64_t offset;
        uint16_t opcode;
        int64_t definition;  // the innermost instance definition around the level, or -1
        node *face;          // the face whose own level it is, or null
        uint64_t face_offset;
        int vertices;  // of the face's vertex lists in the level so far
    };
    std::vector<open_level> open;
    std::vector<posted> messages;

    // The palettes as a walk registers them, by the records' own entry methods.
    state *s = nullptr;
    uint16_t revision = 0;
    // The vertex palette, and which of its palette offsets start a vertex record.
    const node *palette = nullptr;
    uint32_t palette_size = 0;
    std::vector<uint64_t> starts;
    // The last face, until it is known whether a level of its own follows it.
    node *face = nullptr;
    uint64_t face_offset = 0;

    std::vector<instance_use> definitions;
    std::unordered_map<const node *, int64_t> definition_index;
    std::vector<instance_use> references;
};

void watch_message(int, int level, const char *message, uint64_t user) {
    load_watch &w = *(load_watch *)user;
    w.messages.push_back(posted{w.at, level, message, -1});
}

void index_palette(load_watch &w, const node *p) {
    w.palette = p;
    w.palette_size = 0;
    w.starts.clear();
    if (!p || !p->body) return;
    int32_t size;
    std::memcpy(&size, p->body, 4);
    if (size <= 8) return;
    w.palette_size = (uint32_t)size;
    w.starts.assign(w.palette_size / 64 + 1, 0);
    const uint8_t *block = (const uint8_t *)p->body;
    for (uint32_t off = 8; off + 4 <= w.palette_size;) {
        uint16_t opcode, length;
        std::memcpy(&opcode, block + off, 2);
        std::memcpy(&length, block + off + 2, 2);
        if (length < 4) break;  // the palette's load refuses such a record; never loops
        if (opcode_is_vertex(opcode)) w.starts[off / 64] |= uint64_t(1) << (off % 64);
        off += length;
    }
}

bool starts_vertex(const load_watch &w, uint32_t offset) {
    return offset < w.palette_size && (w.starts[offset / 64] >> (offset % 64) & 1);
}

// The palette offsets of a vertex list, or of both offsets of a morph vertex list's pairs.
void check_offsets(load_watch &w, const node *n, uint64_t offset) {
    bool morph = n->opcode == OPCODE_MORPH_VERTEX_LIST;
    int count = morph ? morph_vertex_list_get_count(n) : vertex_list_get_count(n);
    if (count <= 0 || !n->body) return;
    const uint32_t *words = (const uint32_t *)n->body;
    int words_count = morph ? 2 * count : count;
    int bad = 0;
    std::string first;
    for (int i = 0; i < words_count; i++) {
        uint32_t v = words[i];
        if (w.palette && starts_vertex(w, v)) continue;
        if (bad++) continue;
        int vertex = (morph ? i / 2 : i) + 1;
        if (!w.palette)
            first = text_of("offset %u (vertex %d of %d) with no vertex palette before it", v, vertex, count);
        else if (v >= w.palette_size || v < 8)
            first = text_of("offset %u (vertex %d of %d) lies outside the vertex palette (size %u)", v, vertex, count,
                            w.palette_size);
        else
            first = text_of("offset %u (vertex %d of %d) is not at the start of a vertex record", v, vertex, count);
    }
    if (!bad) return;
    if (bad > 1) first += text_of(" (%d bad offsets in all)", bad);
    add(w.r, offset, CHECK_ERROR, n->opcode, first);
}

// Colours of a registered palette: what its length holds, at most 1024.
int palette_colors(const node *p) {
    if (p->length < 136) return 0;
    int n = (p->length - 132) / 4;
    return n < 1024 ? n : 1024;
}

// A face's colour, material and texture, by the palettes registered before it.
void check_face_references(load_watch &w, const node *n, uint64_t offset) {
    const face_body *f = (const face_body *)n->body;
    if (!f) return;
    check_report *r = w.r;
    state *s = w.s;
    // The colour word: the 16-bit colour name index (index in its low 9 bits) before format
    // revision 1500, the 32-bit colour index (index above the 7 intensity bits) from it on,
    // where all ones means none. A face with a packed colour or no colour uses none.
    if (!(f->flags & (FACE_NO_COLOR | FACE_PACKED_COLOR))) {
        bool none = w.revision >= 1500 && f->color_index == 0xFFFFFFFFu;
        uint32_t index = w.revision >= 1500 ? f->color_index >> 7 : f->color_name_index & 0x1ffu;
        if (!none && s->color_palette && index >= (uint32_t)palette_colors(s->color_palette))
            add(r, offset, CHECK_ERROR, n->opcode,
                text_of("colour index %u past the colour palette (%d colours)", index,
                        palette_colors(s->color_palette)));
        else if (!none && !s->color_palette && index >= 1024)
            add(r, offset, CHECK_ERROR, n->opcode,
                text_of("colour index %u past the default colour palette (1024 colours)", index));
    }
    material m;
    if (f->material_index >= 0 && !state_get_material(s, f->material_index, &m))
        add(r, offset, CHECK_ERROR, n->opcode, text_of("material index %d has no material", f->material_index));
    texture_body t;
    if (f->texture_pattern_index >= 0 && !state_get_texture(s, f->texture_pattern_index, &t))
        add(r, offset, CHECK_ERROR, n->opcode,
            text_of("texture index %d has no texture palette entry", f->texture_pattern_index));
}

// A face drawn as a polygon needs 3 vertices in its own vertex lists (those of its level;
// its subfaces lie one level further down).
void check_face_vertices(load_watch &w, const node *n, uint64_t offset, int vertices) {
    const face_body *f = (const face_body *)n->body;
    if (!f || !draws_polygon(f->draw_type) || vertices >= 3) return;
    add(w.r, offset, CHECK_WARNING, n->opcode,
        text_of("face with %d vert%s; draw type %d needs a polygon", vertices, vertices == 1 ? "ex" : "ices",
                f->draw_type));
}

bool is_file(const std::string &path);

void check_file_named(load_watch &w, const node *n, uint64_t offset, int kind, std::string name) {
    const char *what = kind == CHECK_TEXTURE ? "texture" : "external reference";
    if (kind == CHECK_EXTERNAL && !name.empty() && name.back() == '>') {
        // "file.flt<node>" names one node of the file.
        size_t open = name.rfind('<');
        if (open != std::string::npos) name.resize(open);
    }
    if (name.empty()) {
        add(w.r, offset, CHECK_WARNING, n->opcode, text_of("%s names no file", what));
        return;
    }
    std::string found = check_find_file(name, w.database);
    w.r->dependencies.push_back(check_dependency{kind, name, found.empty() ? name : found, !found.empty(), offset});
    // A texture's filtering, wrapping and placement are kept beside its image, in an
    // attribute file that moves with it; without one, readers take their defaults.
    if (kind == CHECK_TEXTURE && !found.empty() && is_file(found + ".attr"))
        w.r->dependencies.push_back(
            check_dependency{CHECK_TEXTURE_ATTRIBUTES, name + ".attr", found + ".attr", true, offset});
    if (found.empty())
        add(w.r, offset, CHECK_WARNING, n->opcode, text_of("%s file not found: %s", what, check_quote(name).c_str()));
}

// The checks of one record's contents, at `offset`, with the levels as they are around it.
void check_record(load_watch &w, node *n, uint64_t offset) {
    // The palettes register themselves as in a walk; what their entry methods refuse (a
    // second colour palette, say) is posted at the record.
    switch (n->opcode) {
        case OPCODE_HEADER:
            if (w.records == 1 && n->body && n->length >= 16)
                w.revision = (uint16_t)((const header_body *)n->body)->format_revision;
            break;
        case OPCODE_COLOR_PALETTE:
        case OPCODE_MATERIAL:
        case OPCODE_TEXTURE:
        case OPCODE_MATERIAL_PALETTE:
        case OPCODE_VERTEX_PALETTE:
            if (const nodeinfo *d = nodeinfo_find(n->opcode); d && d->entry_state) {
                w.s->current = n;
                d->entry_state(n, w.s);
            }
            break;
        default: break;
    }
    switch (n->opcode) {
        case OPCODE_FACE: check_face_references(w, n, offset); break;
        case OPCODE_VERTEX_LIST:
        case OPCODE_MORPH_VERTEX_LIST:
            if (w.s->vertex_palette != w.palette) index_palette(w, w.s->vertex_palette);
            check_offsets(w, n, offset);
            if (!w.open.empty() && w.open.back().face && w.open.back().face == n->parent) {
                int count = n->opcode == OPCODE_VERTEX_LIST ? vertex_list_get_count(n) : morph_vertex_list_get_count(n);
                if (count > 0) w.open.back().vertices += count;
            }
            break;
        case OPCODE_INSTANCE_DEFINITION:
        case OPCODE_INSTANCE_REFERENCE: {
            if (!n->body) break;  // shorter than its number: the load refuses it
            uint16_t number = (uint16_t)((const instance_body *)n->body)->instance_number;
            int64_t inside = w.open.empty() ? -1 : w.open.back().definition;
            if (n->opcode == OPCODE_INSTANCE_REFERENCE) {
                w.references.push_back({number, offset, inside});
            } else {
                w.definition_index[n] = (int64_t)w.definitions.size();
                w.definitions.push_back({number, offset, inside});
            }
            break;
        }
        case OPCODE_TEXTURE:
            if (n->body)
                check_file_named(w, n, offset, CHECK_TEXTURE,
                                 field_text((const char *)n->body, std::min<size_t>(200, n->length - 4u)));
            break;
        case OPCODE_EXTERNAL_REFERENCE:
            if (n->body)
                check_file_named(w, n, offset, CHECK_EXTERNAL,
                                 field_text(((const external_reference_body *)n->body)->path, 200));
            break;
        default: break;
    }
}

int watch_record(node *n, uint64_t user) {
    load_watch &w = *(load_watch *)user;
    check_report *r = w.r;
    uint64_t start = w.end;
    w.end = bfile_get_position(w.f);
    w.at = start;
    if (n->length < 4) add(r, start, CHECK_ERROR, n->opcode, text_of("record length %d is below 4", n->length));

    const nodeinfo *d = nodeinfo_find(n->opcode);
    uint16_t flags = d ? d->flags : 0;
    if (w.records++ == 0) flags &= ~(NODEINFO_PUSH | NODEINFO_ANCILLARY);
    // A face without a level of its own is whole once the next record is not its own.
    if (w.face && n->parent != w.face) {
        check_face_vertices(w, w.face, w.face_offset, 0);  // vertex lists are no ancillary records
        w.face = nullptr;
    }
    if (w.open.empty()) {
        if (flags & NODEINFO_POP) {
            // Placed as a plain record beside the root: the load fails on it.
            add(r, start, CHECK_ERROR, n->opcode,
                text_of("%s without %s", name_of(n->opcode), name_of(push_for(n->opcode))));
            w.roots++;
            flags &= ~NODEINFO_POP;
        } else if (!(flags & (NODEINFO_PUSH | NODEINFO_ANCILLARY)) && ++w.roots > 1) {
            add(r, start, CHECK_ERROR, n->opcode,
                n->opcode == OPCODE_HEADER ? "second header record" : "record after the root at the outermost level");
        }
    }
    check_record(w, n, start);
    if (flags & NODEINFO_PUSH) {
        // The level belongs to the record before it, the push record's parent.
        int64_t definition = w.open.empty() ? -1 : w.open.back().definition;
        if (n->parent && n->parent->opcode == OPCODE_INSTANCE_DEFINITION) {
            auto k = w.definition_index.find(n->parent);
            if (k != w.definition_index.end()) definition = k->second;
        }
        // A face's level holds its vertex lists: the face is checked when it closes.
        bool face_level = w.face && n->parent == w.face;
        w.open.push_back({start, n->opcode, definition, face_level ? w.face : nullptr, w.face_offset, 0});
        if (face_level) w.face = nullptr;
    }
    if (flags & NODEINFO_POP) {
        load_watch::open_level o = w.open.back();
        if (push_for(n->opcode) != o.opcode)
            add(r, start, CHECK_ERROR, n->opcode,
                text_of("%s closes the %s at %" PRIu64, name_of(n->opcode), name_of(o.opcode), o.offset));
        w.open.pop_back();
        if (o.face) check_face_vertices(w, o.face, o.face_offset, o.vertices);
    }
    if (n->opcode == OPCODE_FACE) {
        w.face = n;
        w.face_offset = start;
    }
    for (size_t i = w.messages.size(); i-- > 0 && w.messages[i].offset == start && w.messages[i].opcode < 0;)
        w.messages[i].opcode = n->opcode;
    w.at = w.end;
    progress_update(w.end);
    return 1;
}

// Reads the opcode and length of the record at `at` of the file; the bytes read (0 to 4).
int read_record_header(const char *path, uint64_t at, uint16_t *opcode, uint16_t *length) {
    uint8_t h[4] = {};
    FILE *file = std::fopen(path, "rb");
    size_t got = 0;
    if (file) {
        if (std::fseek(file, (long)at, SEEK_SET) == 0) got = std::fread(h, 1, 4, file);
        std::fclose(file);
    }
    *opcode = (uint16_t)(h[0] << 8 | h[1]);
    *length = (uint16_t)(h[2] << 8 | h[3]);
    return (int)got;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The record that the load could not read, at `at`, by its framing when that is what is
// wrong, else by what its type's load method said of it.
void report_failed_record(load_watch &w, uint64_t at, const std::vector<const posted *> &said) {
    check_report *r = w.r;
    bfile *f = w.f;
    uint64_t size = bfile_get_size(f);
    uint64_t left = at <= size ? size - at : 0;
    if (left < 4) {
        add(r, at, CHECK_ERROR, CHECK_NO_RECORD,
            text_of("record header cut by the end of the file (%d bytes left)", (int)left));
        return;
    }
    uint16_t opcode, length;
    read_record_header(bfile_get_name(f), at, &opcode, &length);
    if (length < 4) {
        add(r, at, CHECK_ERROR, opcode, text_of("record length %d is below 4", length));
        return;
    }
    if (length > left) {
        add(r, at, CHECK_ERROR, opcode,
            text_of("record of length %d cut by the end of the file (%" PRIu64 " bytes left)", length, left));
        return;
    }
    // A vertex palette names the vertex record it could not take by its palette offset: its
    // messages are about that record.
    uint64_t record = at;
    int32_t named = opcode;
    for (const posted *p : said) {
        const char *inside = std::strstr(p->text.c_str(), "at palette offset ");
        if (opcode != OPCODE_VERTEX_PALETTE || !inside) continue;
        record = at + std::strtoull(inside + 18, nullptr, 10);
        uint16_t vertex_opcode, vertex_length;
        bool whole = read_record_header(bfile_get_name(f), record, &vertex_opcode, &vertex_length) == 4;
        named = whole ? (int32_t)vertex_opcode : (int32_t)CHECK_NO_RECORD;
        break;
    }
    for (const posted *p : said) add(r, record, CHECK_ERROR, named, p->text);
    if (said.empty()) add(r, at, CHECK_ERROR, opcode, "record could not be loaded");
}

// The load's messages as findings. Those of the failure report itself ("could not load
// model database." and the lines after it) only say that and where the load stopped: the
// failing record is described once, by report_failed_record.
void report_messages(load_watch &w, bool loaded) {
    check_report *r = w.r;
    uint64_t size = bfile_get_size(w.f);
    bool failed_at_record = false;
    uint64_t failed_at = 0;
    for (const posted &p : w.messages) {
        if (!starts_with(p.text, "could not load model database.")) continue;
        failed_at_record = true;
        failed_at = p.offset;
        break;
    }
    std::vector<const posted *> said;  // by the failing record's load method
    bool reported = false;             // the failure report has begun
    for (const posted &p : w.messages) {
        unsigned opcode = 0;
        int level = 0;
        long long location = 0, total = 0;
        if (std::sscanf(p.text.c_str(), "bogus node opcode 0x%x at level %d, location %lld/%lld", &opcode, &level,
                        &location, &total) == 4) {
            uint64_t at = (uint64_t)location;
            if (level > 0) {
                add(r, at, CHECK_ERROR, (int32_t)opcode, text_of("bogus opcode 0x%04x inside a level", opcode));
            } else if (opcode == OPCODE_POP_LEVEL) {
                add(r, at, CHECK_ERROR, (int32_t)opcode,
                    text_of("Pop Level without Push Level; the %" PRIu64 " bytes from here on are not read",
                            size - at));
            } else if (at > 0) {
                add(r, at, CHECK_ERROR, CHECK_NO_RECORD,
                    text_of("data after the last record (%" PRIu64 " bytes)", size - at));
            }
            continue;
        }
        if (starts_with(p.text, "since level != 0")) continue;
        if (starts_with(p.text, "detected continuation")) {
            add(r, p.offset, CHECK_WARNING, p.opcode, "Continuation record not supported");
            continue;
        }
        if (starts_with(p.text, "file ends with ")) {
            for (const load_watch::open_level &o : w.open)
                add(r, o.offset, CHECK_ERROR, o.opcode, "level still open at the end of the file");
            continue;
        }
        if (starts_with(p.text, "model got multiple ")) {
            if (w.roots == 0) add(r, 0, CHECK_ERROR, CHECK_NO_RECORD, "file holds no records");
            continue;  // the records beside the root are findings of their own (watch_record)
        }
        if (starts_with(p.text, "could not load model database.")) reported = true;
        if (reported || starts_with(p.text, "would reach EOF")) continue;
        // What the failing record's load method said of it, or what another record posted.
        if (failed_at_record && p.offset == failed_at) {
            said.push_back(&p);
            continue;
        }
        add(r, p.offset, p.level >= 6 ? CHECK_ERROR : CHECK_WARNING, p.opcode, p.text);
    }
    if (failed_at_record) report_failed_record(w, failed_at, said);
    // A load that failed has at least one error, whatever the message that said so.
    if (!loaded && std::none_of(r->findings.begin(), r->findings.end(),
                                [](const check_finding &x) { return x.severity == CHECK_ERROR; }))
        add(r, w.end, CHECK_ERROR, CHECK_NO_RECORD, "file could not be loaded");
}

// References to numbers without a definition, and cycles: a definition whose expansion
// reaches a reference to itself, directly or through other definitions.
void check_instances(load_watch &c) {
    check_report *r = c.r;
    std::vector<int64_t> first(65536, -1);
    for (size_t i = 0; i < c.definitions.size(); i++) {
        const instance_use &d = c.definitions[i];
        if (first[d.number] < 0)
            first[d.number] = (int64_t)i;
        else
            add(r, d.offset, CHECK_WARNING, OPCODE_INSTANCE_DEFINITION,
                text_of("instance definition %d defined again (first at %" PRIu64 ")", d.number,
                        c.definitions[(size_t)first[d.number]].offset));
    }
    // Edges: the definition around a reference reaches the definition it names.
    struct edge {
        int64_t from, to;
        size_t reference;
    };
    std::vector<edge> edges;
    for (size_t i = 0; i < c.references.size(); i++) {
        const instance_use &u = c.references[i];
        int64_t to = first[u.number];
        if (to < 0) {
            add(r, u.offset, CHECK_ERROR, OPCODE_INSTANCE_REFERENCE,
                text_of("instance reference %d has no definition", u.number));
            continue;
        }
        if (c.definitions[(size_t)to].offset > u.offset)
            add(r, u.offset, CHECK_WARNING, OPCODE_INSTANCE_REFERENCE,
                text_of("instance reference %d comes before its definition (at %" PRIu64 ")", u.number,
                        c.definitions[(size_t)to].offset));
        if (u.inside >= 0) edges.push_back({u.inside, to, i});
    }
    if (edges.empty()) return;
    std::sort(edges.begin(), edges.end(), [](const edge &a, const edge &b) {
        return a.from != b.from ? a.from < b.from : a.reference < b.reference;
    });
    size_t count = c.definitions.size();
    std::vector<size_t> out_begin(count + 1, 0);
    for (const edge &e : edges) out_begin[(size_t)e.from + 1]++;
    for (size_t i = 0; i < count; i++) out_begin[i + 1] += out_begin[i];
    // Depth-first from each definition in file order, on an explicit stack; an edge to a
    // definition still on the stack closes a cycle.
    enum : uint8_t { NEW, ON_STACK, DONE };
    std::vector<uint8_t> mark(count, NEW);
    std::vector<std::pair<size_t, size_t>> stack;  // definition, next edge
    for (size_t root = 0; root < count; root++) {
        if (mark[root] != NEW) continue;
        mark[root] = ON_STACK;
        stack.push_back({root, out_begin[root]});
        while (!stack.empty()) {
            auto &[at, next] = stack.back();
            if (next == out_begin[at + 1]) {
                mark[at] = DONE;
                stack.pop_back();
                continue;
            }
            const edge &e = edges[next++];
            size_t to = (size_t)e.to;
            if (mark[to] == ON_STACK) {
                const instance_use &u = c.references[e.reference];
                add(r, u.offset, CHECK_ERROR, OPCODE_INSTANCE_REFERENCE,
                    text_of("instance reference %d inside definition %d makes a cycle", u.number,
                            c.definitions[(size_t)e.from].number));
            } else if (mark[to] == NEW) {
                mark[to] = ON_STACK;
                stack.push_back({to, out_begin[to]});
            }
        }
    }
}

}  // namespace

std::string check_quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20 || ch > 0x7e) {
            out += text_of("\\x%02x", ch);
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

namespace {

bool is_file(const std::string &path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string check_find_file(const std::string &written, const std::string &database) {
    if (is_file(written)) return written;
    size_t slash = database.rfind('/');
    std::string folder = slash == std::string::npos ? "" : database.substr(0, slash + 1);
    if (written[0] != '/') {
        std::string below = folder + written;
        if (is_file(below)) return below;
    }
    // Databases name files as the modelling machine saw them, often with its absolute paths
    // and either kind of separator: the file's own name beside the database.
    size_t cut = written.find_last_of("/\\");
    std::string beside = folder + (cut == std::string::npos ? written : written.substr(cut + 1));
    if (is_file(beside)) return beside;
    return "";
}

void check_database(const char *path, check_report *out) {
    *out = check_report{};
    struct stat st;
    if (stat(path, &st) != 0) {
        out->reason = std::strerror(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        out->reason = "not a regular file";
        return;
    }
    bfile *f = bfile_open(path);
    if (!f) {
        out->reason = std::strerror(errno);
        return;
    }
    model *m = model_new();
    if (!m) {
        bfile_close(f);
        out->reason = "out of memory";
        return;
    }
    model_use_pool(m);
    out->readable = true;

    load_watch w;
    w.f = f;
    w.r = out;
    w.database = path;
    w.s = state_new();
    if (!w.s) {
        bfile_close(f);
        model_free(m);
        out->readable = false;
        out->reason = "out of memory";
        return;
    }
    w.s->model = m;
    diag_add_handler(DIAG_CHANNEL_ERROR, 1, watch_message, (uint64_t)&w);
    progress_phase("loading", bfile_get_size(f));
    out->loaded = model_load_with_hook(m, f, model_load_hook{watch_record, (uint64_t)&w}) != 0;
    diag_remove_handler(DIAG_CHANNEL_ERROR, watch_message, (uint64_t)&w);
    if (bfile_get_read_error(f)) {
        // The file delivered less than its size: what it holds cannot be told.
        out->readable = false;
        out->reason = std::strerror(bfile_get_read_error(f));
    }
    uint16_t opcode, length;
    if (read_record_header(path, 0, &opcode, &length) >= 2 && opcode != OPCODE_HEADER)
        add(out, 0, CHECK_ERROR, opcode, "file does not begin with a header record");
    report_messages(w, out->loaded);
    bfile_close(f);
    w.messages.clear();

    if (w.face) check_face_vertices(w, w.face, w.face_offset, 0);
    // References may name definitions further on; of a file that did not load, not all
    // definitions were seen.
    if (out->loaded) check_instances(w);
    state_free(w.s);
    model_free(m);

    std::stable_sort(out->findings.begin(), out->findings.end(),
                     [](const check_finding &a, const check_finding &b) { return a.offset < b.offset; });
    for (const check_finding &x : out->findings) (x.severity == CHECK_ERROR ? out->errors : out->warnings)++;
}

}  // namespace modeldb
