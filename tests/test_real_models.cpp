// scenepress on the modelling-tool files of the corpus, read back from its documents as a
// viewer sees them: the colours that the faces and vertices ask for, and every notched polygon
// in a shape that says its faces may be concave.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

struct document_shape {
    bool hints = false;
    bool black = true;                        // every diffuse colour is 0 0 0
    std::vector<std::vector<double>> points;  // in the file's axes: (x, -z, y) of the document's
    std::vector<std::vector<int>> polygons;
};

// The numbers of a bracketed list that starts behind `from`.
std::vector<double> numbers_after(const std::string &text, size_t from) {
    size_t open = text.find('[', from), close = text.find(']', open);
    std::string list = text.substr(open + 1, close - open - 1);
    for (char &c : list)
        if (c == ',') c = ' ';
    std::istringstream in(list);
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    return values;
}

std::vector<document_shape> read_document(const std::string &text) {
    std::vector<document_shape> shapes;
    const std::string opening = "  Separator {\n";
    for (size_t at = text.find(opening); at != std::string::npos;) {
        size_t next = text.find(opening, at + 1);
        std::string body = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        document_shape sh;
        sh.hints =
            body.find("  ShapeHints {\n    faceType UNKNOWN_FACE_TYPE\n  }\n  IndexedFaceSet {\n") != std::string::npos;
        size_t diffuse = body.find("diffuseColor ");
        std::vector<double> colors;
        if (body.compare(diffuse + 13, 1, "[") == 0) {
            colors = numbers_after(body, diffuse);
        } else {
            std::istringstream in(body.substr(diffuse + 13, body.find('\n', diffuse) - diffuse - 13));
            for (double v; in >> v;) colors.push_back(v);
        }
        for (double c : colors) sh.black = sh.black && c == 0;
        std::vector<double> p = numbers_after(body, body.find("Coordinate3 {"));
        for (size_t i = 0; i + 2 < p.size(); i += 3) sh.points.push_back({p[i], -p[i + 2], p[i + 1]});
        size_t faces = body.find("coordIndex [");
        if (faces != std::string::npos) {
            std::vector<int> polygon;
            for (double i : numbers_after(body, faces)) {
                if (i >= 0) {
                    polygon.push_back((int)i);
                } else {
                    sh.polygons.push_back(polygon);
                    polygon.clear();
                }
            }
        }
        shapes.push_back(sh);
    }
    return shapes;
}

// The sharpest inward turn of a polygon: the least cosine-like ratio of a corner's turn
// against the polygon's Newell normal, over corners where both edges and the normal have a
// length. Below 0 some corner turns against the others: the polygon is notched.
double sharpest_turn(const std::vector<std::vector<double>> &p) {
    size_t n = p.size();
    double normal[3] = {0, 0, 0};
    for (size_t i = 0; i < n; i++) {
        const std::vector<double> &a = p[i], &b = p[(i + 1) % n];
        normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
        normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
        normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    auto length = [](const double *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    double least = 0;
    for (size_t i = 0; i < n; i++) {
        double a[3], b[3];
        for (int d = 0; d < 3; d++) {
            a[d] = p[(i + 1) % n][d] - p[i][d];
            b[d] = p[(i + 2) % n][d] - p[(i + 1) % n][d];
        }
        double turn[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        double s = length(a) * length(b) * length(normal);
        if (s > 0) least = std::min(least, (turn[0] * normal[0] + turn[1] * normal[1] + turn[2] * normal[2]) / s);
    }
    return least;
}

struct tally {
    long polygons = 0, black = 0, notched = 0, notched_without_hints = 0, hinted_without_notch = 0;
};

tally convert_and_tally(const std::string &flt) {
    fixture::result r = fixture::run("scenepress", {flt});
    EXPECT_EQ(r.status, 0) << r.err;
    tally t;
    for (const document_shape &sh : read_document(r.out)) {
        bool notched_here = false;
        for (const std::vector<int> &polygon : sh.polygons) {
            t.polygons++;
            if (sh.black) t.black++;
            if (polygon.size() < 4) continue;
            std::vector<std::vector<double>> points;
            for (int i : polygon) points.push_back(sh.points[i]);
            // The document's six digits move a corner's ratio by far less than this.
            double turn = sharpest_turn(points);
            if (turn < -1e-4) {
                t.notched++;
                if (!sh.hints) t.notched_without_hints++;
            }
            notched_here = notched_here || turn < -1e-7;
        }
        if (sh.hints && !notched_here) t.hinted_without_notch++;
    }
    return t;
}

std::string real_model(const std::string &name) {
    std::string dir = fixture::corpus_dir();
    std::string path = dir + "/real/" + name;
    return !dir.empty() && std::filesystem::exists(path) ? path : "";
}

}  // namespace

TEST(RealModels, TheShipIsColouredByItsVertices) {
    std::string ddg = real_model("ddg-51.flt");
    if (ddg.empty()) GTEST_SKIP() << "no corpus of real-world files";
    tally t = convert_and_tally(ddg);
    EXPECT_EQ(t.polygons, 5766);
    EXPECT_LE(t.black * 10, t.polygons) << t.black << " polygons in all-black shapes";
}

TEST(RealModels, NotchedPolygonsSitInShapesThatSaySo) {
    for (const char *name : {"tank.flt", "ddg-51.flt"}) {
        SCOPED_TRACE(name);
        std::string flt = real_model(name);
        if (flt.empty()) GTEST_SKIP() << "no corpus of real-world files";
        tally t = convert_and_tally(flt);
        EXPECT_GT(t.notched, 30);
        EXPECT_EQ(t.notched_without_hints, 0);
        EXPECT_EQ(t.hinted_without_notch, 0);
    }
}
