// fltgen: writes synthetic OpenFlight terrain databases for the benchmarks, and checks them.
//
//   fltgen [--shape NAME] [-s MEGABYTES | -t TRIANGLES] [-S SEED] OUTPUT
//   fltgen --verify FILE
//
// The databases and their shapes (tiled, the default, flat, deep, wide, palette, middle) are
// described in terrain.h; -t works for the tiled shape. --verify loads a file with the
// library, walks it and resolves every vertex list offset in the vertex palette the walk has
// met last (a file may hold more than one).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modeldb.h"
#include "terrain.h"

namespace {

// Parses the command line, then either writes a database or checks one. Writing turns a size or
// triangle target into a number of tiles or units, has the terrain functions write that many and
// prints the totals they fill in. Checking loads the file into a model and walks it with
// verify_node, which adds to a check that verify owns and judges once the walk is done. The exit
// status is 0 for success, 1 for a file that cannot be opened or fails the check, and 2 for a bad
// command line or a failed write.
constexpr uint16_t OP_FACE = 5, OP_VERTEX_LIST = 72;

// ---- verification ----------------------------------------------------------------------------

struct check {
    modeldb::model *model;
    // Subfaces are counted in faces as well: a tile of the tiled shape adds 2048 + 32 = 2080 to
    // faces and 32 to subfaces.
    uint64_t faces = 0, lists = 0, references = 0, bad = 0, subfaces = 0;
};

int verify_node(modeldb::state *s, uint64_t user) {
    // The walk hands back the integer that verify made from the address of its check, so that
    // object must outlive the walk.
    check *c = (check *)user;
    modeldb::node *n = s->current;
    if (n->opcode == OP_FACE) {
        c->faces++;
        if (s->subface_count) c->subfaces++;
    } else if (n->opcode == OP_VERTEX_LIST) {
        c->lists++;
        int count = modeldb::vertex_list_get_count(n);
        const uint32_t *offsets = modeldb::vertex_list_get_list_ptr(n);
        for (int i = 0; i < count; i++) {
            modeldb::vertex v;
            c->references++;
            // A miss is counted and the walk goes on, so the report gives the total of unresolved
            // references and not just the first.
            if (!modeldb::vertex_lookup_in(c->model, s->vertex_palette, offsets[i], &v)) c->bad++;
        }
    }
    return modeldb::WALK_CONTINUE;
}

int verify(const char *path) {
    modeldb::modeldb_init();
    modeldb::bfile *f = modeldb::bfile_open(path);
    if (!f) {
        std::fprintf(stderr, "fltgen: cannot open %s\n", path);
        modeldb::modeldb_exit();
        return 1;
    }
    modeldb::model *m = modeldb::model_new();
    modeldb::model_use_pool(m);
    int loaded = modeldb::model_load(m, f);
    // Asked before the file is closed. A load can succeed and still leave bytes unread, and verify
    // rejects that too.
    bool at_end = modeldb::bfile_at_end(f);
    modeldb::bfile_close(f);
    int status = 1;
    if (!loaded || !at_end) {
        std::fprintf(stderr, "fltgen: %s does not load as a whole\n", path);
    } else {
        check c;
        c.model = m;
        modeldb::model_walk(m, modeldb::walk_handler{verify_node, (uint64_t)&c});
        std::printf("%s: %llu faces (%llu subfaces), %llu vertex lists, %llu vertex references, %llu unresolved\n",
                    path, (unsigned long long)c.faces, (unsigned long long)c.subfaces, (unsigned long long)c.lists,
                    (unsigned long long)c.references, (unsigned long long)c.bad);
        // Passing needs a vertex list for each face, subfaces included, and at least one face, so
        // an empty database fails even though nothing in it is unresolved.
        status = (c.bad == 0 && c.lists == c.faces && c.faces > 0) ? 0 : 1;
    }
    modeldb::model_free(m);
    modeldb::modeldb_exit();
    return status;
}

int usage() {
    std::fputs(
        "usage: fltgen [--shape tiled|flat|deep|wide|palette|middle] [-s MEGABYTES | -t TRIANGLES] [-S SEED] OUTPUT\n"
        "       fltgen --verify FILE\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--verify") == 0) return verify(argv[2]);
    double megabytes = 10;
    double triangles = 0;
    uint64_t seed = 1;
    const char *output = nullptr;
    terrain::shape shape = terrain::shape::tiled;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--shape" && i + 1 < argc) {
            if (!terrain::shape_from_name(argv[++i], &shape)) return usage();
        } else if ((a == "-s" || a == "-t" || a == "-S") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "-s")
                megabytes = std::atof(v), triangles = 0;
            else if (a == "-t")
                triangles = std::atof(v);
            else
                seed = std::strtoull(v, nullptr, 0);
        } else if (!output && a[0] != '-') {
            output = argv[i];
        } else {
            // Reached by an unknown option, an option whose value is missing at the end, or a
            // second output name.
            return usage();
        }
    }
    if (!output) return usage();
    if (shape != terrain::shape::tiled) {
        if (triangles > 0) return usage();
        uint64_t units = terrain::units_for_megabytes(shape, seed, megabytes);
        terrain::shape_totals n;
        if (!terrain::write_shape(output, shape, seed, units, &n)) {
            std::perror(output);
            return 2;
        }
        std::printf(
            "%s: %llu bytes, shape %s, seed %llu, %llu faces, %llu vertices in %llu vertex palettes, %llu instance "
            "definitions, %llu levels deep\n",
            output, (unsigned long long)n.bytes, terrain::shape_name(shape), (unsigned long long)seed,
            (unsigned long long)n.faces, (unsigned long long)n.vertices, (unsigned long long)n.palettes,
            (unsigned long long)n.instances, (unsigned long long)n.depth);
        return 0;
    }

    int tiles = triangles > 0 ? terrain::tiles_for_triangles(triangles) : terrain::tiles_for_megabytes(seed, megabytes);
    terrain::totals n;
    if (!terrain::write(output, seed, tiles, &n)) {
        std::perror(output);
        return 2;
    }
    std::printf("%s: %llu bytes, seed %llu, %d tiles, %llu triangles, %llu subfaces, %llu vertices\n", output,
                (unsigned long long)n.bytes, (unsigned long long)seed, tiles, (unsigned long long)n.triangles,
                (unsigned long long)n.subfaces, (unsigned long long)n.vertices);
    return 0;
}
