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

}  // namespace terrain
