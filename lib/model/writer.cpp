/*
 * Serialises the record tree in walk order: model_save passes the output stream through the walk
 * state's user value, and the callback casts it back to write the current node's record.
 */
#include "model/writer.h"

#include "bfile/bfile.h"
#include "model/engines.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"

namespace modeldb {

int model_save_node(state *s, uint64_t output) {
    bfile *f = (bfile *)output;
    node *n = s->current;
    // Leaves out the node's whole subtree too, not just its own record.
    if (n->flags & (NODE_SKIP | NODE_SKIP_SAVE)) return WALK_SKIP_CHILDREN;
    const nodeinfo *d = nodeinfo_find(n->opcode);
    if (d && d->save) {
        d->save(n, s, f);
        return WALK_CONTINUE;
    }
    bfile_write_uint16(f, n->opcode);
    bfile_write_uint16(f, n->length);
    // The length counts the 4 header bytes: 10 means 6 body bytes follow, 4 none.
    if (n->length > 4) {
        if (n->body) {
            bfile_write_bytes(f, n->body, n->length - 4u);
        } else {
            // A node made by hand without body: zeros keep the record stream framed.
            for (unsigned i = 4; i < n->length; i++) bfile_write_uint8(f, 0);
        }
    }
    return WALK_CONTINUE;
}

int model_save(model *m, bfile *f) {
    if (!m->root) return 1;
    // Non-zero means the engine did the save; after 0 the walk below writes from the first record.
    if (const model_engines &engines = model_engines_get(); engines.save && engines.save(m, f)) return 1;
    state *s = state_new();
    s->model = m;
    s->callback = model_save_node;
    s->user = (uint64_t)f;
    node_walk(m->root, s);
    state_free(s);
    return 1;
}

}  // namespace modeldb
