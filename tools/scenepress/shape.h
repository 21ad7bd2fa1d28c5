// A shape of the converter: every polygon that shares colour, material, texture, light
// mode, transparency and subface level, with its point sets and index lists. The converter
// fills it; the writers (the VRML document's) only read it.
#pragma once

#include <cstdint>

#include "pointset.h"

namespace modeldb {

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

}  // namespace modeldb
