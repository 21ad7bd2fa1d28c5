// The converter: walks a loaded OpenFlight model and gathers its visible polygons into
// shapes, one per combination of colour, material, texture, light mode, transparency and
// subface level, then writes them as a VRML 1.0 document.
#pragma once

#include <cstdint>

#include "support/array.h"
#include "vrml.h"

namespace modeldb {

struct model;
struct state;

// The budgets of one conversion.
enum : int64_t { CONVERT_INSTANCED_VERTICES_DEFAULT = 33554432 };
struct convert_limits {
    // Records visited through instance references, all references of a conversion
    // together, beyond which references are no longer expanded (with one message).
    // Definitions that reference other definitions several times multiply: a file of a few
    // hundred bytes could otherwise ask for 2^40 faces. Walks that the converter starts
    // below a face, an animated group or an instance reference nest at most 1000 deep;
    // deeper records are not converted.
    int64_t instanced_records = 1 << 22;
    // Vertices gathered through instance references, all references of a conversion
    // together: past it the rest of the expansion is skipped, with the same one message.
    // The program takes it from the environment variable SCENEPRESS_INSTANCE_VERTICES when
    // set.
    int64_t instanced_vertices = CONVERT_INSTANCED_VERTICES_DEFAULT;
    // Indices one shape's lists may hold (each polygon's vertices and a closing -1): the
    // growable array's count limit.
    int64_t shape_indices = ARRAY_COUNT_MAX;
};

// Writes the whole document (opening, one Separator per shape, closing) for a loaded model.
// Returns 1, or 0 when a shape outgrew its index lists (said on the error channel): then
// nothing but the opening was written and the document is to be given up.
int convert_model(model *m, vrml_out *out, const convert_limits &limits = {});

// The same in two steps, so that the model can be released before the document is written:
// the shapes of a loaded model in document order (an array, freed with convert_free_shapes),
// or null when a shape outgrew its index lists (said on the error channel); then the whole
// document of the shapes. The shapes hold nothing of the model.
shape **convert_shapes(model *m, const convert_limits &limits = {});
void convert_write(shape *const *shapes, vrml_out *out);
void convert_free_shapes(shape **shapes);

// The walk callback: gathers faces and their vertices; the user value is the conversion's
// context (convert_model's own). Returns WALK_CONTINUE or WALK_SKIP_CHILDREN.
int convert_node(state *s, uint64_t user);

// Transforms (x, y, z) in place by a 4x4 matrix with the translation in m[3], m[7], m[11].
void transform_point(const float *m, float *p);
// An OpenFlight colour reference (palette index and intensity, laid out by the format
// revision) as a packed colour, from the walk state's colour palette.
uint32_t color_from_index(state *s, uint16_t format_revision, uint32_t value);

}  // namespace modeldb
