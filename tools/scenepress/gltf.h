// glTF 2.0 output of the converter: the database's hierarchy kept as nodes, the faces below
// each node as its mesh, written as binary .glb or as .gltf JSON with a .bin beside it.
//
// Unlike the VRML document, which flattens everything into shapes, the document keeps what
// a viewer of the database shows: groups, objects and levels of detail with their names and
// matrices; instance definitions stored once and placed by every reference; external
// references followed; lines and points; vertex normals; back-face culling; unlit faces.
#pragma once

#include <cstdint>

namespace modeldb {

struct model;
struct gltf_document;

struct gltf_options {
    // Every level of detail, instead of the nearest level of each set.
    bool all_lods = false;
    // External references followed (as nodes of the same document).
    bool external = true;
    // Nodes the document may hold once instance and external references are placed: a
    // definition placing another a thousand times, ten deep, would otherwise ask for 10^30.
    int64_t nodes_max = 1 << 22;
};

// Whether an output name asks for glTF: ending in ".glb" (binary) or ".gltf" (JSON with its
// buffer beside it), in any case.
bool gltf_output_name(const char *name, bool *binary);

// Builds the document of a loaded model read from `input_path` (the folder that external
// references and texture images are looked up beside). External references are loaded,
// converted and released here. Warnings ("Warning: ..." lines) go to standard error.
// The document holds nothing of the model, which may be freed before it is written.
gltf_document *gltf_build(model *m, const char *input_path, const gltf_options &options);

// Writes the document to `path` through safe outputs: a .glb with its buffer and images
// embedded, or a .gltf with NAME.bin and its images beside it (those written first, the
// .gltf last). 1 when everything was written; 0 with errno set to the reason, no output
// replaced but those already complete.
int gltf_write(gltf_document *doc, const char *path, bool binary);
void gltf_free(gltf_document *doc);

// What a document holds, for tests and messages: nodes, meshes, primitives, and the
// triangles, line segments and points its meshes draw once every node is placed.
struct gltf_counts {
    int64_t nodes, meshes, primitives, triangles, lines, points;
};
gltf_counts gltf_count(const gltf_document *doc);

}  // namespace modeldb
