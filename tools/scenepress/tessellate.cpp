#include "tessellate.h"

#include <GL/glu.h>

#include <cmath>

namespace modeldb {

namespace {

void newell_normal(const double *p, int n, double out[3]) {
    out[0] = out[1] = out[2] = 0;
    for (int i = 0; i < n; i++) {
        const double *a = p + 3 * i, *b = p + 3 * ((i + 1) % n);
        out[0] += (a[1] - b[1]) * (a[2] + b[2]);
        out[1] += (a[2] - b[2]) * (a[0] + b[0]);
        out[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
}

void fan(int n, std::vector<uint32_t> &triangles) {
    for (int i = 1; i + 1 < n; i++) triangles.insert(triangles.end(), {0u, (uint32_t)i, (uint32_t)i + 1});
}

// A quadrilateral whose four corners all turn the same way about its normal is convex and
// not crossed (a crossed one turns both ways).
bool quad_is_convex(const double *p, const double normal[3]) {
    for (int i = 0; i < 4; i++) {
        const double *p0 = p + 3 * i, *p1 = p + 3 * ((i + 1) % 4), *p2 = p + 3 * ((i + 2) % 4);
        double ax = p1[0] - p0[0], ay = p1[1] - p0[1], az = p1[2] - p0[2];
        double bx = p2[0] - p1[0], by = p2[1] - p1[1], bz = p2[2] - p1[2];
        double c = (ay * bz - az * by) * normal[0] + (az * bx - ax * bz) * normal[1] + (ax * by - ay * bx) * normal[2];
        if (!(c > 0)) return false;
    }
    return true;
}

struct tess_context {
    std::vector<double> *points;
    std::vector<uint32_t> *triangles;
    std::vector<uint32_t> *blend_indices;
    std::vector<float> *blend_weights;
    int n;
    // Points added where edges cross, kept apart so that the coordinates handed to GLU
    // never move while it works.
    std::vector<double *> added;
    bool failed;
};

// Vertices travel through GLU as their index + 1: GLU marks unused slots with null.
void *as_data(uint32_t index) { return (void *)((uintptr_t)index + 1); }
uint32_t index_of(void *data) { return (uint32_t)((uintptr_t)data - 1); }

void APIENTRY on_vertex(void *vertex, void *data) {
    auto *c = (tess_context *)data;
    c->triangles->push_back(index_of(vertex));
}

// Called with GL_TRUE/GL_FALSE for each edge: registering it makes GLU hand out separate
// triangles only (no fans or strips).
void APIENTRY on_edge_flag(GLboolean, void *) {}

void APIENTRY on_combine(GLdouble coords[3], void *vertex_data[4], GLfloat weight[4], void **out, void *data) {
    auto *c = (tess_context *)data;
    uint32_t index = (uint32_t)(c->n + c->added.size());
    double *p = new double[3]{coords[0], coords[1], coords[2]};
    c->added.push_back(p);
    for (int k = 0; k < 4; k++) {
        // An unused slot: index 0 with weight 0 stands for it.
        c->blend_indices->push_back(vertex_data[k] ? index_of(vertex_data[k]) : 0u);
        c->blend_weights->push_back(vertex_data[k] ? weight[k] : 0.0f);
    }
    *out = as_data(index);
}

void APIENTRY on_error(GLenum, void *data) { ((tess_context *)data)->failed = true; }

}  // namespace

void polygon_triangulate(std::vector<double> &points, int n, std::vector<uint32_t> &triangles,
                         std::vector<uint32_t> &blend_indices, std::vector<float> &blend_weights) {
    if (n < 3) return;
    if (n == 3) return fan(3, triangles);
    double normal[3];
    newell_normal(points.data(), n, normal);
    double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    if (!(length > 0) || !std::isfinite(length)) return fan(n, triangles);
    if (n == 4 && quad_is_convex(points.data(), normal)) return fan(4, triangles);

    // One tessellator per thread, made at its first polygon and deleted when the thread ends.
    struct tessellator {
        GLUtesselator *tess = nullptr;
        ~tessellator() {
            if (tess) gluDeleteTess(tess);
        }
    };
    static thread_local tessellator own;
    GLUtesselator *&tess = own.tess;
    if (!tess) {
        tess = gluNewTess();
        if (!tess) return fan(n, triangles);
        gluTessCallback(tess, GLU_TESS_VERTEX_DATA, (void(APIENTRY *)())on_vertex);
        gluTessCallback(tess, GLU_TESS_EDGE_FLAG_DATA, (void(APIENTRY *)())on_edge_flag);
        gluTessCallback(tess, GLU_TESS_COMBINE_DATA, (void(APIENTRY *)())on_combine);
        gluTessCallback(tess, GLU_TESS_ERROR_DATA, (void(APIENTRY *)())on_error);
        gluTessProperty(tess, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_ODD);
    }
    tess_context c{&points, &triangles, &blend_indices, &blend_weights, n, {}, false};
    size_t first = triangles.size(), first_blend = blend_indices.size();
    // With the polygon's own normal, GLU winds its triangles as the polygon is wound, so
    // that back-face culling keeps the side the file faces.
    gluTessNormal(tess, normal[0] / length, normal[1] / length, normal[2] / length);
    gluTessBeginPolygon(tess, &c);
    gluTessBeginContour(tess);
    for (int i = 0; i < n; i++) gluTessVertex(tess, &points[3 * i], as_data((uint32_t)i));
    gluTessEndContour(tess);
    gluTessEndPolygon(tess);
    for (double *p : c.added) {
        if (!c.failed) points.insert(points.end(), p, p + 3);
        delete[] p;
    }
    // A polygon that GLU cuts into nothing (too thin for its sweep) is cut as a fan.
    if (c.failed || triangles.size() == first || (triangles.size() - first) % 3 != 0) {
        triangles.resize(first);
        blend_indices.resize(first_blend);
        blend_weights.resize(first_blend);
        points.resize(3 * n);
        fan(n, triangles);
    }
}

}  // namespace modeldb
