// count_records: loads an OpenFlight database with the installed modeldb library and
// prints, for every record type it holds, the number of records and, for faces, the
// number of vertices their vertex lists name.
#include <cstdint>
#include <cstdio>

#include <modeldb/modeldb.h>

using namespace modeldb;

namespace {

struct tally {
    long records[65536];
    long face_vertices;
};

// A face names its vertices in the Vertex List among its children: the level that the
// face's push record opens. Subfaces are faces of their own with their own lists.
long face_vertex_count(const node *face) {
    long count = 0;
    if (!face->children) return 0;
    for (int i = 0; i < array_count(face->children); i++) {
        const node *child = face->children[i];
        if (child->opcode == VERTEX_LIST_OPCODE) {
            int n = vertex_list_get_count(child);
            if (n > 0) count += n;
        }
    }
    return count;
}

int count_node(state *s, uint64_t user) {
    tally *t = reinterpret_cast<tally *>(user);
    const node *n = s->current;
    t->records[n->opcode]++;
    if (n->opcode == 5) t->face_vertices += face_vertex_count(n);
    return WALK_CONTINUE;
}

void print_tally(const tally &t) {
    std::printf("%6s %8s  %s\n", "opcode", "records", "record type");
    for (int opcode = 0; opcode < 65536; opcode++) {
        if (!t.records[opcode]) continue;
        const nodeinfo *d = nodeinfo_find((uint16_t)opcode);
        std::printf("%6d %8ld  %s", opcode, t.records[opcode], d && d->name ? d->name : "(unknown)");
        if (opcode == 5) std::printf(", %ld vertices", t.face_vertices);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s <flt-file>\n", argv[0]);
        return 2;
    }
    modeldb_init();
    bfile *input = bfile_open(argv[1]);
    if (!input) {
        std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
        modeldb_exit();
        return 1;
    }
    model *m = model_new();
    if (!m) {
        bfile_close(input);
        modeldb_exit();
        return 1;
    }
    model_use_pool(m);
    int loaded = model_load(m, input);
    bfile_close(input);
    if (!loaded) {
        std::fprintf(stderr, "%s: %s is no OpenFlight database this library can read\n", argv[0], argv[1]);
        model_free(m);
        modeldb_exit();
        return 1;
    }

    static tally t;
    model_walk(m, walk_handler{count_node, reinterpret_cast<uint64_t>(&t)});
    print_tally(t);

    model_free(m);
    modeldb_exit();
    return 0;
}
