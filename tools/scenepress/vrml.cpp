#include "vrml.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/memory.h"
#include "support/progress.h"
#include "support/ring.h"
#include "support/threads.h"

namespace modeldb {

namespace {

// ---- buffer ----------------------------------------------------------------------------

// After a short write the rest of the document is dropped: the result is already lost.
void write_through(vrml_out *out, const char *s, size_t n) {
    errno = 0;
    if (n && !out->failed && std::fwrite(s, 1, n, out->file) != n) {
        out->failed = true;
        out->error = errno ? errno : EIO;
    }
}

void out_flush(vrml_out *out) {
    if (out->grows) {
        out->size *= 2;
        out->buffer = (char *)memory_realloc(out->buffer, out->size);
        return;
    }
    write_through(out, out->buffer, out->used);
    out->used = 0;
}

void put_slow(vrml_out *out, const char *s, size_t n) {
    // A text longer than the buffer (a shape's, made in memory) goes to the stream as it is.
    if (!out->grows && n >= out->size) {
        out_flush(out);
        return write_through(out, s, n);
    }
    while (n) {
        if (out->used == out->size) out_flush(out);
        size_t chunk = out->size - out->used;
        if (chunk > n) chunk = n;
        std::memcpy(out->buffer + out->used, s, chunk);
        out->used += chunk;
        s += chunk;
        n -= chunk;
    }
}

inline void put(vrml_out *out, const char *s, size_t n) {
    if (out->size - out->used < n) return put_slow(out, s, n);
    std::memcpy(out->buffer + out->used, s, n);
    out->used += n;
}

template <size_t N>
inline void put(vrml_out *out, const char (&text)[N]) {
    put(out, text, N - 1);
}

// Room for n more bytes (n at most VRML_BUFFER_MIN) straight in the buffer.
inline char *reserve(vrml_out *out, size_t n) {
    if (out->size - out->used < n) out_flush(out);
    return out->buffer + out->used;
}

inline void commit(vrml_out *out, char *end) { out->used = (size_t)(end - out->buffer); }

// The two digits of 0 to 99.
constexpr char pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal text of an integer, as std::to_chars writes it. Writes at most 11 bytes.
inline char *format_int(char *p, int32_t v) {
    uint32_t u = (uint32_t)v;
    if (v < 0) {
        *p++ = '-';
        u = 0u - u;
    }
    int length = 1 + (u >= 10) + (u >= 100) + (u >= 1000) + (u >= 10000) + (u >= 100000) + (u >= 1000000) +
                 (u >= 10000000) + (u >= 100000000) + (u >= 1000000000);
    char *end = p + length;
    for (; u >= 100; u /= 100) {
        end -= 2;
        std::memcpy(end, pairs + 2 * (u % 100), 2);
    }
    if (u >= 10)
        std::memcpy(end - 2, pairs + 2 * u, 2);
    else
        end[-1] = (char)('0' + u);
    return p + length;
}

// The text of "%g" for a float widened to double: six significant digits rounded half to
// even, trailing zeros dropped, exponent form outside 1e-4 .. 1e6, "inf", "nan", "-0".
// Coordinates and colours live in the fixed-point range, so that range is done here with
// exact integer arithmetic: |v| = m / 2^shift with a 24-bit m, scaled by a power of ten and
// divided with the remainder kept for rounding. Everything else goes to to_chars in general
// form at precision 6, which is specified as that printf conversion. Both were compared with
// snprintf("%g") over all 2^32 float bit patterns. Writes at most 16 bytes.
inline char *format_g(char *p, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const int b = (int)((bits >> 23) & 0xff) - 127;  // 2^b <= |v| < 2^(b+1)
    if (b >= -17 && b < 20) {
        static const uint64_t pow10[] = {1,       10,       100,       1000,       10000,       100000,
                                         1000000, 10000000, 100000000, 1000000000, 10000000000, 100000000000};
        const uint64_t m = (bits & 0x7fffff) | 0x800000;
        const int shift = 23 - b;  // 4 to 40; m * 10^11 still fits 64 bits
        int x = (b * 1233) >> 12;  // decimal exponent: floor(log10 |v|) or one less
        if (x > 5) x = 5;
        uint64_t scaled = m * pow10[5 - x];
        uint64_t digits = scaled >> shift;
        if (digits >= 1000000) {
            if (x == 5) goto general;
            x++;
            scaled = m * pow10[5 - x];
            digits = scaled >> shift;
        }
        const uint64_t rest = scaled & (((uint64_t)1 << shift) - 1), half = (uint64_t)1 << (shift - 1);
        if (rest > half || (rest == half && (digits & 1))) digits++;
        if (digits == 1000000) {  // 999999.5 and the like carry into the next decade
            digits = 100000;
            x++;
        }
        if (x < -4 || x > 5) goto general;

        char d[6];
        const uint32_t n = (uint32_t)digits, low = n % 10000;
        std::memcpy(d, pairs + 2 * (n / 10000), 2);
        std::memcpy(d + 2, pairs + 2 * (low / 100), 2);
        std::memcpy(d + 4, pairs + 2 * (low % 100), 2);
        int last = 5;  // the last digit kept once trailing zeros of the fraction are gone
        while (last > x && last > 0 && d[last] == '0') last--;
        if (bits >> 31) *p++ = '-';
        if (x >= 0) {
            std::memcpy(p, d, 6);
            p += x + 1;
            if (last > x) {
                *p = '.';
                std::memcpy(p + 1, d + x + 1, 5 - x);
                p += 1 + last - x;
            }
            return p;
        }
        std::memcpy(p, "0.0000", 6);
        p += 1 - x;
        std::memcpy(p, d, 6);
        return p + last + 1;
    }
    if ((bits & 0x7fffffff) == 0) {
        if (bits >> 31) *p++ = '-';
        *p++ = '0';
        return p;
    }
general:
    return std::to_chars(p, p + 16, (double)v, std::chars_format::general, 6).ptr;
}

inline void put_g(vrml_out *out, float v) { commit(out, format_g(reserve(out, 16), v)); }

// "%g %g %g" of three floats, as the Material fields take them.
void put_g3(vrml_out *out, float a, float b, float c) {
    char *p = format_g(reserve(out, 3 * 17), a);
    *p++ = ' ';
    p = format_g(p, b);
    *p++ = ' ';
    commit(out, format_g(p, c));
}

// The longest text of one list element: a point's line, an index with its comma and break.
constexpr size_t POINT_MOST = 6 + 3 * 17 + 2, INDEX_MOST = 12 + 1 + 7;

// One list line "      %g %g,\n" or "      %g %g %g,\n" at p; the last of a list ends without
// comma. Writes at most POINT_MOST bytes.
inline char *format_point(char *p, const float *v, int dims, bool last) {
    std::memcpy(p, "      ", 6);
    p += 6;
    for (int d = 0; d < dims; d++) {
        if (d) *p++ = ' ';
        p = format_g(p, v[d]);
    }
    if (!last) *p++ = ',';
    *p++ = '\n';
    return p;
}

// The list writers keep their place in the buffer in hand and go back to the stream only
// when an element might not fit.
inline char *room(vrml_out *out, char *p, size_t n) {
    if ((size_t)(out->buffer + out->size - p) >= n) return p;
    commit(out, p);
    return reserve(out, n);
}

// Text is cut for the threads in pieces of TEXT_GRAINS grains of model (16 MiB at the
// program's grain): formatting a byte of text is cheap beside converting one, and each piece
// is a hand-over between threads.
constexpr uint64_t TEXT_GRAINS = 8;
uint64_t text_grain() { return threads_grain() * TEXT_GRAINS; }

// A range of a long list's elements, made by one thread, is a sixteenth of a grain of text
// (a megabyte by default).
int list_range(size_t most_bytes) {
    uint64_t elements = text_grain() / 16 / most_bytes;
    return elements < 256 ? 256 : elements > (1 << 20) ? (1 << 20) : (int)elements;
}

// ---- text made by threads -----------------------------------------------------------

// A buffer goes back to its first size, once written, when a piece grew it past this (and
// past its first size): the buffers kept from piece to piece stay small.
constexpr size_t TEXT_BUFFER_KEPT = 1 << 20;

// Text made in pieces by threads and written in order: piece k is made by any worker into
// the buffer of slot k % slots (a growing buffer, kept from piece to piece), and written to
// the document by the caller's thread, which makes pieces itself while its next one is not
// ready. What waits in memory is the text of `slots` pieces at most.
struct text_job {
    // Set before the threads start, read by all.
    vrml_out *out;
    void (*make)(const text_job &job, int64_t k, vrml_out *text);
    // Called by the writing thread once piece k is in the document; may be null.
    void (*written)(const text_job &job, int64_t k);
    const void *data;  // the pieces' own, read by make and written
    size_t buffer;     // the buffers' first size
    ordered_ring ring;
    // Per slot: written by the maker of the piece in it, then read and emptied by the writing
    // thread, as the ring hands the slot from one to the other.
    std::vector<vrml_out> texts;
};

void text_work(int worker, void *context) {
    text_job &job = *(text_job *)context;
    auto make = [&job](int64_t k, int slot) {
        vrml_out &text = job.texts[(size_t)slot];
        assert(text.used == 0);
        job.make(job, k, &text);
    };
    if (worker) return ring_make(job.ring, make);
    ring_consume(job.ring, RING_MAKE_ANY, make, [&job](int64_t k, int slot, bool) {
        vrml_out &text = job.texts[(size_t)slot];
        put(job.out, text.buffer, text.used);
        text.used = 0;
        if (text.size > job.buffer && text.size > TEXT_BUFFER_KEPT) {
            std::free(text.buffer);
            text.buffer = (char *)memory_alloc(job.buffer);
            text.size = job.buffer;
        }
        if (job.written) job.written(job, k);
        return true;
    });
}

// Writes the job's pieces 0 .. count - 1 in order, made on `threads` threads.
void text_run(text_job &job, int64_t count, int threads, int slots) {
    job.texts.assign((size_t)slots, vrml_out{nullptr, nullptr, job.buffer, 0, false, 0, true});
    for (vrml_out &text : job.texts) text.buffer = (char *)memory_alloc(job.buffer);
    ring_init(job.ring, count, slots);
    threads_run(threads, text_work, &job);
    for (vrml_out &text : job.texts) std::free(text.buffer);
    job.texts.clear();
}

// ---- lists ---------------------------------------------------------------------------

// Writes the elements [begin, end) of a list.
using put_range = void (*)(vrml_out *out, int begin, int end, const void *data);

// A long list's text is made by threads in ranges of elements: each element's text depends
// on its index and value alone. A range's buffer is sized for the longest text its elements
// can have, so that it never grows.
struct list_ranges {
    put_range put_elements;
    const void *data;
    int n;
    int range;  // elements per range
};

void make_range(const text_job &job, int64_t k, vrml_out *text) {
    const list_ranges &l = *(const list_ranges *)job.data;
    int64_t begin = k * l.range;
    int end = begin + l.range < l.n ? (int)(begin + l.range) : l.n;
    l.put_elements(text, (int)begin, end, l.data);
}

void put_list(vrml_out *out, int n, size_t most_bytes, put_range put_elements, const void *data) {
    int threads = threads_for((uint64_t)n * most_bytes / TEXT_GRAINS);
    if (threads < 2) {
        put_elements(out, 0, n, data);
        return;
    }
    list_ranges l{put_elements, data, n, list_range(most_bytes)};
    text_job job{out, make_range, nullptr, &l, (size_t)l.range * most_bytes + VRML_BUFFER_MIN, {}, {}};
    text_run(job, ((int64_t)n + l.range - 1) / l.range, threads, threads + 2);
}

struct set_list {
    const pointset *set;
    int dims;
    int n;
};

void put_set_points(vrml_out *out, int begin, int end, const void *data) {
    const set_list *l = (const set_list *)data;
    const float *points = l->set->points;
    const size_t stride = l->set->dims;
    char *p = out->buffer + out->used;
    for (int i = begin; i < end; i++) {
        p = room(out, p, POINT_MOST);
        p = format_point(p, points + stride * (size_t)i, l->dims, i == l->n - 1);
    }
    commit(out, p);
}

// The points of a set of 2 or 3 dimensions, one line each.
void put_set(vrml_out *out, const pointset *set) {
    set_list l{set, set->dims < 3 ? set->dims : 3, pointset_count(set)};
    put_list(out, l.n, POINT_MOST, put_set_points, &l);
}

// VRML strings end at a double quote; one inside the name is written escaped.
void put_quoted(vrml_out *out, const char *s) {
    put(out, "\"");
    for (const char *q; (q = std::strchr(s, '"')); s = q + 1) {
        put(out, s, (size_t)(q - s));
        put(out, "\\\"");
    }
    put(out, s, std::strlen(s));
    put(out, "\"");
}

bool uses_vertex_colors(const shape *s) { return s->light_mode == 1 || s->light_mode == 3; }

int list_count(const int32_t *list) { return list ? array_count(list) : 0; }

}  // namespace

// ---- stream ----------------------------------------------------------------------------

vrml_out *vrml_out_open(FILE *file, size_t buffer_size) {
    if (buffer_size < VRML_BUFFER_MIN) buffer_size = VRML_BUFFER_MIN;
    vrml_out *out = (vrml_out *)memory_alloc(sizeof(vrml_out));
    out->file = file;
    out->buffer = (char *)memory_alloc(buffer_size);
    out->size = buffer_size;
    out->used = 0;
    out->failed = false;
    out->error = 0;
    out->grows = false;
    return out;
}

int vrml_out_close(vrml_out *out) {
    out_flush(out);
    int error = out->error;
    if (!error && std::fflush(out->file) != 0) error = errno ? errno : EIO;
    if (!error && std::ferror(out->file)) error = EIO;
    std::free(out->buffer);
    std::free(out);
    errno = error;
    return error ? 0 : 1;
}

// ---- document --------------------------------------------------------------------------

void vrml_write_opening(vrml_out *out) {
    put(out, "#VRML V1.0 ascii\n");
    put(out, "#[generated by scenepress v0.2, ");
    put(out, "https://modeldb.example.org/]\n");
    put(out, "\nSeparator {\n");
}

void vrml_write_closing(vrml_out *out) { put(out, "}\n"); }

namespace {

void put_indices(vrml_out *out, int begin, int end, const void *data) {
    const int32_t *list = (const int32_t *)data;
    const int last = list_count(list) - 1;
    char *p = out->buffer + out->used;
    for (int i = begin; i < end; i++) {
        p = room(out, p, INDEX_MOST);
        p = format_int(p, list[i]);
        *p++ = i < last ? ',' : '\n';
        // Sixteen to a line; a full last line still gets its break and indent.
        if (i % 16 == 15) {
            std::memcpy(p, "\n      ", 7);
            p += 7;
        }
    }
    commit(out, p);
}

}  // namespace

void shape_write_indices(vrml_out *out, const int32_t *list) {
    put_list(out, list_count(list), INDEX_MOST, put_indices, list);
}

namespace {

// The Material: the face colour (or the one distinct vertex colour) times the material's
// diffuse and ambient colours, or the list of vertex colours with the material's ambient
// colour; then the material's other colours, its shininess and the transparency of the
// face and its object with the material's alpha.
void write_material(const shape *s, bool per_vertex, vrml_out *out) {
    float base[3] = {(float)(s->color & 0xff) / 255.0f, (float)(s->color & 0xff00) / 65280.0f,
                     (float)(s->color & 0xff0000) / 16711680.0f};
    int color_count = s->colors ? pointset_count(s->colors) : 0;
    // One distinct vertex colour stands in for the face colour; without any (a shape the
    // converter did not fill by vertex) the face colour stays.
    if (uses_vertex_colors(s) && color_count == 1) pointset_get(s->colors, 0, base);
    if (per_vertex) {
        put(out, "  Material {\n    ambientColor ");
        put_g3(out, s->ambient[0], s->ambient[1], s->ambient[2]);
        put(out, "\n    diffuseColor [\n");
        put_set(out, s->colors);
        put(out, "    ]\n");
    } else {
        put(out, "  Material {\n    diffuseColor ");
        put_g3(out, base[0] * s->diffuse[0], base[1] * s->diffuse[1], base[2] * s->diffuse[2]);
        put(out, "\n    ambientColor ");
        put_g3(out, s->ambient[0] * base[0], s->ambient[1] * base[1], s->ambient[2] * base[2]);
        put(out, "\n");
    }
    float t = 1.0f - (1.0f - (float)s->transparency / 65535.0f) * s->alpha;
    if (t < 1.0f / 255.0f)
        t = 0.0f;
    else if (t > 1.0f)
        t = 1.0f;
    put(out, "    specularColor ");
    put_g3(out, s->specular[0], s->specular[1], s->specular[2]);
    put(out, "\n    emissiveColor ");
    put_g3(out, s->emissive[0], s->emissive[1], s->emissive[2]);
    put(out, "\n    shininess ");
    put_g(out, s->shininess * 0.0078125f);
    put(out, "\n    transparency ");
    put_g(out, t);
    put(out, "\n  }\n");
}

void put_coordinates(vrml_out *out, int begin, int end, const void *data) {
    const pointset *coords = (const pointset *)data;
    const int last = pointset_count(coords) - 1;
    char *p = out->buffer + out->used;
    for (int i = begin; i < end; i++) {
        const float *c = coords->points + 3 * (size_t)i;
        float v[3] = {c[0], c[2], -c[1]};
        p = room(out, p, POINT_MOST);
        p = format_point(p, v, 3, i == last);
    }
    commit(out, p);
}

// The points, and the texture coordinates when the shape has any. OpenFlight is z up, VRML
// y up: (x, y, z) becomes (x, z, -y); -0 shows where y was 0.
void write_points(const shape *s, vrml_out *out) {
    put(out, "  Coordinate3 {\n    point [\n");
    put_list(out, pointset_count(s->coords), POINT_MOST, put_coordinates, s->coords);
    put(out, "    ]\n  }\n");
    if (s->texcoords && pointset_count(s->texcoords) > 0) {
        put(out, "  TextureCoordinate2 {\n    point [\n");
        put_set(out, s->texcoords);
        put(out, "    ]\n  }\n");
    }
}

void write_index_field(vrml_out *out, const char *name, const int32_t *list) {
    put(out, name, std::strlen(name));
    put(out, " [\n      ");
    shape_write_indices(out, list);
    put(out, "    ]\n");
}

// The polygons, when the shape has any: the binding of the vertex colours, the hint for
// concave polygons, and the IndexedFaceSet with its index lists.
void write_faces(const shape *s, bool per_vertex, vrml_out *out) {
    if (list_count(s->coord_indices) == 0) return;
    if (per_vertex) put(out, "  MaterialBinding {\n    value PER_VERTEX_INDEXED\n  }\n");
    if (shape_has_concave_polygon(s)) put(out, "  ShapeHints {\n    faceType UNKNOWN_FACE_TYPE\n  }\n");
    put(out, "  IndexedFaceSet {\n");
    if (per_vertex) write_index_field(out, "    materialIndex", s->material_indices);
    write_index_field(out, "    coordIndex", s->coord_indices);
    if (list_count(s->texcoord_indices) > 0) write_index_field(out, "    textureCoordIndex", s->texcoord_indices);
    put(out, "  }\n");
}

}  // namespace

void shape_write(const shape *s, vrml_out *out) {
    if (!s->coords || pointset_count(s->coords) == 0) return;
    put(out, "  Separator {\n");
    if (s->texture_index >= 0 && s->texture_file && *s->texture_file) {
        put(out, "  Texture2 {\n    filename ");
        put_quoted(out, s->texture_file);
        put(out, "\n  }\n");
    }
    bool per_vertex = uses_vertex_colors(s) && s->colors && pointset_count(s->colors) > 1;
    write_material(s, per_vertex, out);
    write_points(s, out);
    write_faces(s, per_vertex, out);
    put(out, "  }\n");
}

namespace {

// Most bytes of a shape's text: every list line at its longest, and the fixed lines.
uint64_t shape_text_most(const shape *s) {
    uint64_t points = (uint64_t)pointset_count(s->coords) + (s->texcoords ? pointset_count(s->texcoords) : 0) +
                      (s->colors ? pointset_count(s->colors) : 0);
    uint64_t indices =
        (uint64_t)list_count(s->coord_indices) + list_count(s->texcoord_indices) + list_count(s->material_indices);
    return 2048 + (s->texture_file ? 2 * std::strlen(s->texture_file) : 0) + points * POINT_MOST + indices * INDEX_MOST;
}

// Consecutive shapes whose text one thread makes.
struct shape_batch {
    int first, count;
};

struct shape_batches {
    shape *const *shapes;
    const shape_batch *batches;
};

void make_batch(const text_job &job, int64_t k, vrml_out *text) {
    const shape_batches &l = *(const shape_batches *)job.data;
    const shape_batch &b = l.batches[k];
    for (int i = b.first; i < b.first + b.count; i++) shape_write(l.shapes[i], text);
}

void batch_written(const text_job &job, int64_t k) {
    const shape_batch &b = ((const shape_batches *)job.data)->batches[k];
    progress_update((uint64_t)(b.first + b.count));
}

// A batch buffer starts at this size, and grows with the largest batch's text.
constexpr size_t BATCH_BUFFER = 4096;
// Batches per thread that may wait in memory, so that threads that drew short batches take
// more.
constexpr int BATCHES_PER_THREAD = 8;

// Writes the batches, in order, on threads.
void put_batches(vrml_out *out, shape *const *shapes, const std::vector<shape_batch> &batches, int threads) {
    if (batches.empty()) return;
    if (threads > (int)batches.size()) threads = (int)batches.size();
    shape_batches l{shapes, batches.data()};
    text_job job{out, make_batch, batch_written, &l, BATCH_BUFFER, {}, {}};
    text_run(job, (int64_t)batches.size(), threads, threads * BATCHES_PER_THREAD);
}

}  // namespace

void shapes_write(shape *const *shapes, int count, vrml_out *out) {
    // A shape whose lists are formatted by threads of their own (two grains of text or more)
    // is written in place; the others go in batches of a sixty-fourth of a grain of text
    // (reckoned at the longest), eight per thread waiting at most, which bounds the text in
    // memory to a few megabytes whatever the number of shapes. The document as a whole is
    // worth threads at the grain of the conversion that made its shapes.
    uint64_t grain = text_grain();
    uint64_t total = 0;
    for (int i = 0; i < count; i++) total += shape_text_most(shapes[i]);
    int threads = threads_for(total);
    if (threads < 2) {
        for (int i = 0; i < count; i++) {
            shape_write(shapes[i], out);
            progress_update((uint64_t)i + 1);
        }
        return;
    }
    const uint64_t batch_bytes = grain / 16 / 4 + 1;
    std::vector<shape_batch> batches;
    for (int first = 0; first < count;) {
        if (shape_text_most(shapes[first]) >= 2 * grain) {
            put_batches(out, shapes, batches, threads);
            batches.clear();
            shape_write(shapes[first], out);
            progress_update((uint64_t)++first);
            continue;
        }
        shape_batch b{first, 0};
        for (uint64_t in_batch = 0; first < count && in_batch < batch_bytes; b.count++, first++) {
            uint64_t most = shape_text_most(shapes[first]);
            if (most >= 2 * grain) break;
            in_batch += most;
        }
        batches.push_back(b);
    }
    put_batches(out, shapes, batches, threads);
}

}  // namespace modeldb
