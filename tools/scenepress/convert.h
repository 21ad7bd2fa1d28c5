// The converter: walks a loaded OpenFlight model and gathers its visible polygons into
// shapes, one per combination of colour, material, texture, light mode, transparency and
// subface level, then writes them as a VRML 1.0 document.
#pragma once

#include <cstdint>

#include "vrml.h"

namespace modeldb {

struct model;
struct state;

// Writes the whole document (opening, one Separator per shape, closing) for a loaded model.
void convert_model(model *m, vrml_out *out);

// Records visited through instance references, all references of a conversion together,
// beyond which references are no longer expanded (with one message). Definitions that
// reference other definitions several times multiply: a file of a few hundred bytes could
// otherwise ask for 2^40 faces. Walks that the converter starts below a face, an animated
// group or an instance reference nest at most 1000 deep; deeper records are not converted.
extern int64_t convert_instanced_records_max;

// The walk callback: gathers faces and their vertices. Returns WALK_CONTINUE or
// WALK_SKIP_CHILDREN.
int convert_node(state *s, uint64_t user);

// Transforms (x, y, z) in place by a 4x4 matrix with the translation in m[3], m[7], m[11].
void transform_point(const float *m, float *p);
// An OpenFlight colour reference (palette index and intensity) as a packed colour.
uint32_t color_from_index(state *s, uint32_t value);

}  // namespace modeldb
