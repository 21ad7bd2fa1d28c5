/*
 * Creates, fills in and frees shapes, and tests their polygons for concavity. A shape owns its
 * three point sets, its three index arrays and its copy of the texture name. It can exist without
 * the sets and arrays, so freeing and the concavity test both accept null there. Polygons are runs
 * of coordinate indices, each ended by -1, that refer to points in the coordinate set.
 */
#include "shape.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/array.h"
#include "support/memory.h"

namespace modeldb {

shape *shape_new() {
    shape *s = shape_new_bare();
    shape_add_sets(s);
    return s;
}

// Meant for a bare shape: the pointers are overwritten without freeing what they held.
void shape_add_sets(shape *s) {
    s->coords = pointset_new(3);
    s->texcoords = pointset_new(2);
    s->colors = pointset_new(3);
    s->coord_indices = (int32_t *)array_new_int(4);
    s->texcoord_indices = (int32_t *)array_new_int(4);
    s->material_indices = (int32_t *)array_new_int(4);
}

shape *shape_new_bare() {
    shape *s = (shape *)memory_alloc(sizeof(shape));
    s->coords = s->texcoords = s->colors = nullptr;
    s->coord_indices = s->texcoord_indices = s->material_indices = nullptr;
    s->color = 0;
    s->texture_index = -1;
    s->texture_file = nullptr;
    s->transparency = 0;
    s->light_mode = 0;
    for (int c = 0; c < 3; c++) {
        s->ambient[c] = 0.2f;
        s->diffuse[c] = 1.0f;
        s->specular[c] = 1.0f;
        s->emissive[c] = 0.0f;
    }
    s->shininess = 25.6f;
    s->alpha = 1.0f;
    return s;
}

// A null or empty name leaves the shape with no texture. The old copy is freed first, so name must
// not point into it.
void shape_set_texture_file(shape *s, const char *name) {
    std::free(s->texture_file);
    s->texture_file = nullptr;
    if (!name || !*name) return;
    size_t n = std::strlen(name) + 1;
    s->texture_file = (char *)memory_alloc(n);
    std::memcpy(s->texture_file, name, n);
}

void shape_free(shape *s) {
    if (!s) return;
    if (s->coords) pointset_free(s->coords);
    if (s->texcoords) pointset_free(s->texcoords);
    if (s->colors) pointset_free(s->colors);
    if (s->coord_indices) array_free(s->coord_indices);
    if (s->texcoord_indices) array_free(s->texcoord_indices);
    if (s->material_indices) array_free(s->material_indices);
    std::free(s->texture_file);
    std::free(s);
}

// ---- concave polygons ------------------------------------------------------------------

bool polygon_is_concave(const double *p, int n) {
    if (n < 4) return false;
    for (int i = 0; i < 3 * n; i++)
        if (!std::isfinite(p[i])) return false;
    // Newell's sum over all edges gives a normal that follows the winding of the whole outline,
    // even if some corners turn the other way.
    double nx = 0, ny = 0, nz = 0;
    for (int i = 0; i < n; i++) {
        const double *a = p + 3 * i, *b = p + 3 * ((i + 1) % n);
        nx += (a[1] - b[1]) * (a[2] + b[2]);
        ny += (a[2] - b[2]) * (a[0] + b[0]);
        nz += (a[0] - b[0]) * (a[1] + b[1]);
    }
    for (int i = 0; i < n; i++) {
        const double *p0 = p + 3 * i, *p1 = p + 3 * ((i + 1) % n), *p2 = p + 3 * ((i + 2) % n);
        double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
        double bx = p2[0] - p1[0], by = p2[1] - p1[1], bz = p2[2] - p1[2];
        // Negative when this corner turns against the normal. For (0,0), (4,0), (1,1), (0,4) in
        // the plane z = 0 the normal is (0,0,8); the corner at (1,1) has a cross product of -8, so
        // c is -64.
        double c = (ay * bz - az * by) * nx + (az * bx - ax * bz) * ny + (ax * by - ay * bx) * nz;
        // With s > 0, c / s < -1e-6 needs a negative c: the lengths are taken only then.
        if (!(c < 0)) continue;
        double s = std::sqrt(ax * ax + ay * ay + az * az) * std::sqrt(bx * bx + by * by + bz * bz) *
                   std::sqrt(nx * nx + ny * ny + nz * nz);
        // Dividing by the lengths makes the limit independent of scale, so rounding on nearly
        // straight corners doesn't count. In the example above, s is 80 and the ratio -0.8, which
        // is concave.
        if (std::isfinite(s) && s > 0 && c / s < -1e-6) return true;
    }
    return false;
}

bool shape_has_concave_polygon(const shape *s) {
    // Indices after the last -1 form no finished run and are not tested.
    int n = s->coord_indices ? array_count(s->coord_indices) : 0;
    std::vector<double> points;
    for (int start = 0, i = 0; i < n; i++) {
        if (s->coord_indices[i] != -1) continue;
        // A run ended by -1; its points as the set stores them, widened.
        int count = i - start;
        // Shorter runs can't be concave, so their points aren't fetched.
        if (count >= 4) {
            points.resize(3 * (size_t)count);
            for (int k = 0; k < count; k++) {
                float v[3];
                pointset_get(s->coords, s->coord_indices[start + k], v);
                for (int d = 0; d < 3; d++) points[3 * k + d] = v[d];
            }
            if (polygon_is_concave(points.data(), count)) return true;
        }
        start = i + 1;
    }
    return false;
}

}  // namespace modeldb
