// Synthetic OpenFlight terrain databases for the benchmarks.
//
// A database is a height field cut into square tiles of 32 x 32 cells, two triangles a
// cell. Each tile is a group with a long identifier, a level of detail, and an object whose
// matrix moves the tile's local vertices into place; the object holds the tile's faces, each
// with its vertex list one level down, and every 64th face carries a decal as a subface. Two
// instance references per tile place a small tree defined once at the top of the database.
// The vertex palette holds every vertex, tile by tile, each tile in one of the four vertex
// kinds (68 to 71) that also decide its faces' light mode and texture. The colour palette,
// four materials and four textures come right after the header.
//
// Everything is computed from the seed and the tile count, so a seed and a size always give
// the same bytes. Records are built with the tests' builder and written out tile by tile, so
// that a file of a gigabyte needs no more memory than one tile.
#pragma once

#include <cstdint>

namespace terrain {

struct totals {
    uint64_t bytes = 0, triangles = 0, subfaces = 0, vertices = 0;
};

// The tile count that comes closest to a file of `megabytes` (10^6 bytes), or to a number
// of triangles (subfaces not counted).
int tiles_for_megabytes(uint64_t seed, double megabytes);
int tiles_for_triangles(double triangles);

// Writes the database of `tiles` tiles; 0 when the file cannot be written.
int write(const char *path, uint64_t seed, int tiles, totals *result);

// Other layouts of the same kind of content, as other writers and editors store it. Each is
// computed from the seed and a unit count, written record by record, and loads without a
// message. Faces are triangles of a height-field grid whose vertices (kind 69, one row of
// 1024 after the other) are in the vertex palette; every face holds its vertex list one
// level down (Push Level, Vertex List, Pop Level).
//   tiled    the terrain above (units: tiles)
//   flat     one vertex palette, then every face straight under the header, the way common
//            converters write a mesh: millions of records in the header's one list (units: faces)
//   deep     chains of groups, each group's Push Level opening the level of the next, 65000
//            levels deep (the 16-bit level count of a walk stays below its limit), one face
//            in every group (units: groups, one face each)
//   wide     one group with every face as its child, and a small object among them now and
//            then (units: faces)
//   palette  one giant vertex palette of four vertex kinds, most of the bytes, and one face
//            per row of 1024 vertices (units: vertices)
//   middle   segments of 32768 faces, each a group with its own vertex palette and texture
//            behind it, an instance definition, faces, instance references to its own and an
//            earlier definition, then more faces (units: faces)
enum class shape { tiled, flat, deep, wide, palette, middle };

// The shape of that name (tiled, flat, deep, wide, palette, middle); 0 when there is none.
int shape_from_name(const char *name, shape *result);
const char *shape_name(shape s);

struct shape_totals {
    uint64_t bytes = 0, faces = 0, vertices = 0, depth = 0, palettes = 0, instances = 0;
};

// The unit count that comes closest to a file of `megabytes` (10^6 bytes); for the tiled
// shape, tiles_for_megabytes.
uint64_t units_for_megabytes(shape s, uint64_t seed, double megabytes);

// Writes a database of another shape than tiled; 0 when the file cannot be written.
int write_shape(const char *path, shape s, uint64_t seed, uint64_t units, shape_totals *result);

}  // namespace terrain
