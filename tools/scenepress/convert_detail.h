// The converter's inner parts, shared by its walk (convert.cpp) and by the walk spread over
// threads (convert_parallel.cpp): the gathering context, the shape filling, and the sink and
// hook through which another engine takes the walk's faces and records.
#pragma once

#include <cstdint>

#include "convert.h"
#include "modeldb.h"
#include "pointset.h"
#include "vrml.h"

namespace modeldb::convert_detail {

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

// What one thread writes at every vertex or face (a memo, a converter, a segment, a walk
// state) lies in cache lines of its own: two threads' writes to one line would take it from
// each other's cache at every turn.
enum : size_t { CACHE_LINE = 64 };

// The memo is a cache of what a shape's sets answer, so each thread that fills shapes keeps
// one of its own.
struct alignas(CACHE_LINE) vertex_memo {
    vertex_memo_entry *entries;  // size entries, a power of two
    uint32_t size;
    uint32_t generation;
    float matrix[16];
};

// One gathered face as the shape filling reads it: its vertices' positions (3 floats each),
// texture coordinates (2) and, for faces coloured by vertex, packed colours.
struct face_view {
    const float *positions;
    const float *texcoords;
    const int32_t *colors;  // null unless the face takes its colours from its vertices
    int32_t shape;
};

struct converter;

// Where the walk's gathered faces go. One thread enters each face into its shape at once; the
// threaded conversion keeps them in segments, to enter them once the segments are merged.
// Its state for the walk is the converter's `hook_context`.
struct face_sink {
    // A face is opened: its shape is found next (among the sink's shapes).
    void (*open)(converter &cv);
    // The face in hand is gathered: n vertices, under matrix m.
    void (*close)(converter &cv, const float *m, int n);
    // Whether its shapes stand for their keys only (their sets are made when merged).
    bool bare_shapes;
};

// What the walk asks of whoever spreads it over threads, at a record it meets at the top
// (outside any face and any nested walk). claim: whether the record (with its children, or a
// run of faces from it on) is walked elsewhere, so that the walk passes over it. A hook that
// cannot stand for the one walk any more sets the converter's `stopped`. Its state for the walk
// is the converter's `hook_context`.
struct unit_hook {
    bool (*claim)(converter &cv, node *n, state *s);
};

// The gathering context of one conversion: it travels as the walk's user value.
struct alignas(CACHE_LINE) converter {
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
    bool too_large;    // a shape outgrew what an index list can hold: the conversion fails
    uint32_t faces;    // faces closed so far
    vertex_memo memo;  // for the faces it enters into their shapes itself
    // Per shape: the indices its lists hold once every face met so far is entered.
    int64_t *planned_indices;
    const face_sink *sink;   // the shapes' own (converter_init's) unless another is installed
    const unit_hook *units;  // null: the walk claims no record
    // What the installed sink and hook keep of their own for this walk, or null: the walk
    // hands it on without reading it.
    void *hook_context;
    // A hook gave the walk up (the one-thread conversion is to run instead): it stops.
    bool stopped;
};

// convert.cpp: the memo, the shape filling and the converter's own arrays.
void memo_init(vertex_memo &memo);
void add_face(vertex_memo &memo, const face_view &f, shape *sh, const float *m, int n);
void converter_init(converter &cv, model *m, const convert_limits &limits);
void converter_release(converter &cv);

// convert_parallel.cpp: segments, units and rounds.
// The shapes of the model as one walk makes them, or null when the threads cannot stand for
// it; nothing is posted either way.
shape **convert_parallel(model *m, const convert_limits &limits, int threads);

}  // namespace modeldb::convert_detail
