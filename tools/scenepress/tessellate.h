// Triangulation of one polygon for the glTF output: OpenFlight faces are planar polygons of
// any number of vertices, convex or not, which glTF can only draw as triangles.
#pragma once

#include <cstdint>
#include <vector>

namespace modeldb {

// Appends to `triangles` three indices per triangle covering the polygon of n points
// (x, y, z each), wound as the polygon is. Points that the tessellator adds where edges cross
// are appended to `points` with the weights of the polygon points they are made of (four
// indices and four weights per added point, in `blends`): their indices follow the n
// polygon points. Triangles and convex quadrilaterals are cut directly; every other polygon
// goes through GLU's tessellator (odd winding), so that concave and self-crossing ones come
// out right. A polygon without area (all points on one line) is cut as a fan, so that its
// triangles stay where the file has them.
void polygon_triangulate(std::vector<double> &points, int n, std::vector<uint32_t> &triangles,
                         std::vector<uint32_t> &blend_indices, std::vector<float> &blend_weights);

}  // namespace modeldb
