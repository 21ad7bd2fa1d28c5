// VRML 1.0 output of the converter: the document frame and one Separator per shape.
//
// A shape gathers every polygon that shares colour, material, texture, light mode,
// transparency and subface level; the converter fills it, the writer only reads it.
// Text goes through a `vrml_out`, a large buffer in front of an open stream, which remembers
// whether every write reached the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pointset.h"
#include "support/array.h"

namespace modeldb {

// ---- output stream ---------------------------------------------------------------------

enum : size_t {
    VRML_BUFFER_SIZE = 1 << 20,
    VRML_BUFFER_MIN = 64,  // room for the longest single number or line piece
};

struct vrml_out {
    FILE *file;  // the caller's stream; never closed here
    char *buffer;
    size_t size;
    size_t used;
    bool failed;  // a write to the stream came back short
    int error;    // the system's reason for it (an errno value)
    bool grows;   // no stream: the buffer grows to hold the whole text
};

// Wraps an open text stream (standard output or a file opened with mode "w").
vrml_out *vrml_out_open(FILE *file, size_t buffer_size = VRML_BUFFER_SIZE);
// Writes out what is buffered, flushes the stream and frees the wrapper; the stream stays
// open. Returns 1 when every byte reached the stream without error, else 0 with errno set
// to the reason (the disk may be full); closing the stream may still fail and is for the
// caller to check.
int vrml_out_close(vrml_out *out);

// ---- shapes ----------------------------------------------------------------------------

struct shape {
    pointset *coords;           // 3 dimensions: positions after transformation, file axes (z up)
    pointset *texcoords;        // 2 dimensions: (u, v)
    pointset *colors;           // 3 dimensions: per-vertex (red, green, blue), 0.0 to 1.0
    int32_t *coord_indices;     // array of indices into coords; each polygon ends with -1
    int32_t *texcoord_indices;  // one per coord_indices entry, same -1 ends; textured shapes only
    int32_t *material_indices;  // into colors, one per coord_indices entry; light modes 1 and 3
    uint32_t color;             // packed: red bits 0-7, green 8-15, blue 16-23
    int16_t texture_index;      // texture pattern index; negative for none
    char *texture_file;         // heap copy of the pattern's file name, or null
    uint16_t transparency;      // 0 opaque to 65535 clear
    uint16_t light_mode;        // 0 to 3; 1 and 3 colour by vertex
    float ambient[3];
    float diffuse[3];
    float specular[3];
    float emissive[3];
    float shininess;  // OpenFlight scale, 0 to 128
    float alpha;      // 1.0 opaque
};

// An empty shape: empty sets (3, 2 and 3 dimensions) and index lists, colour 0, no texture
// (index -1, no file name), light mode 0, transparency 0, and the material used when a face
// names none: ambient 0.2, diffuse 1, specular 1, emissive 0, shininess 25.6, alpha 1.0.
shape *shape_new();
// The same attributes without sets or index lists (null): what stands for a shape of a part
// of the model, converted on a thread of its own, until the parts are put together;
// shape_add_sets gives it the empty sets and lists of shape_new.
shape *shape_new_bare();
void shape_add_sets(shape *s);
// Stores a copy of the texture's file name; null or an empty name leaves the shape without.
void shape_set_texture_file(shape *s, const char *name);
// Frees the shape with its sets, index lists and file name.
void shape_free(shape *s);

// Whether a polygon of n points (x, y, z each, in order) is concave, by the corners' turn
// about its Newell normal: some corner whose cross product, against that normal and scaled by
// the lengths of both edges and of the normal, is below -1e-6. Triangles never are; a polygon
// with a coordinate that is not finite is not tested and counts as convex. Evaluated in
// double precision exactly in the order written, so every build decides alike.
bool polygon_is_concave(const double *points, int n);
// Whether a polygon of the shape's coordinate index list is concave. A VRML 1.0 viewer takes
// every face as convex unless a ShapeHints node says otherwise.
bool shape_has_concave_polygon(const shape *s);

// ---- document --------------------------------------------------------------------------

// The two comment lines, a blank line and the opening of the top Separator.
void vrml_write_opening(vrml_out *out);
// One Separator for a shape; nothing at all for a shape without coordinates.
void shape_write(const shape *s, vrml_out *out);
// The Separators of count shapes in order, as shape_write writes them one after another;
// threads make the text of shapes of a large model, each into memory of its own. The
// progress line, when there is one, counts the shapes written.
void shapes_write(shape *const *shapes, int count, vrml_out *out);
// The closing brace of the top Separator.
void vrml_write_closing(vrml_out *out);
// An index list, sixteen to a line, for the bracketed lists of an IndexedFaceSet.
void shape_write_indices(vrml_out *out, const int32_t *list);

}  // namespace modeldb
