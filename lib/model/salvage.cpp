#include "model/salvage.h"

#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/loader.h"
#include "model/node.h"
#include "model/opcodes.h"
#include "model/state.h"
#include "records/vertex.h"
#include "support/array.h"
#include "support/progress.h"

namespace modeldb {

namespace {

// Records of a loaded palette block: each sits at its palette offset with its length in
// host order, and a load leaves only whole records of at least a header there.
uint64_t palette_records(const node *palette) {
    const uint8_t *block = (const uint8_t *)palette->body;
    int32_t size = vertex_palette_get_size(palette);
    uint64_t count = 0;
    for (int64_t off = 8; off + 4 <= size; count++) {
        uint16_t length;
        std::memcpy(&length, block + off + 2, 2);
        if (length < 4) break;
        off += length;
    }
    return count;
}

int count_record(node *n, uint64_t user) {
    model_salvage *s = (model_salvage *)user;
    s->kept_records++;
    if (n->opcode == OPCODE_VERTEX_PALETTE && n->body) s->kept_records += palette_records(n);
    return 1;
}

// Consumes `count` bytes of the stream into `out` (null: drops them); false when the
// stream holds fewer.
bool copy_bytes(bfile *in, bfile *out, uint64_t count) {
    enum : uint32_t { CHUNK = 1 << 16 };
    uint8_t chunk[CHUNK];
    while (count) {
        uint32_t n = count < CHUNK ? (uint32_t)count : CHUNK;
        if (bfile_read_bytes(in, chunk, n) != n) return false;
        if (out) {
            bfile_write_bytes(out, chunk, n);
            // The bytes written so far, for the progress line of a program that shows one.
            progress_update(bfile_get_position(out));
        }
        count -= n;
    }
    return true;
}

// A Vertex Palette at the stream's position that could not be read whole, as when the
// file ends inside its vertex records: how much of it is sound. That is the palette record
// and the run of vertex records from its start that a palette of that size loads, each
// whole inside the file and the stated size and as long as its kind needs; the first
// record that is not stops the run, and nothing behind it is looked at. Leaves the
// stream at the palette.
void measure_palette(model_salvage *s, bfile *f) {
    uint64_t start = bfile_get_position(f);
    uint64_t available = bfile_get_remaining(f);
    if (available < 8) return;
    bfile_read_uint32(f);
    int32_t stated = bfile_read_int32(f);
    s->palette_stated = stated;
    int stop = SALVAGE_PALETTE_WHOLE;
    uint64_t off = 8;
    uint32_t records = 0;
    while (off < (uint64_t)(int64_t)stated) {
        if (available - off < 4) {
            stop = SALVAGE_PALETTE_END;
            break;
        }
        uint16_t opcode = bfile_read_uint16(f);
        uint16_t length = bfile_read_uint16(f);
        s->palette_opcode = opcode;
        s->palette_length = length;
        uint16_t least = vertex_kind_min_length(opcode);
        if (length < 4)
            stop = SALVAGE_PALETTE_LENGTH;
        else if (off + length > available)
            stop = SALVAGE_PALETTE_END;
        else if (off + length > (uint64_t)stated)
            stop = SALVAGE_PALETTE_PAST_SIZE;
        else if (!least)
            stop = SALVAGE_PALETTE_NOT_VERTEX;
        else if (length < least)
            stop = SALVAGE_PALETTE_SHORT;
        if (stop != SALVAGE_PALETTE_WHOLE) break;
        copy_bytes(f, nullptr, length - 4u);
        off += length;
        records++;
    }
    s->palette_stop = stop;
    if (stop == SALVAGE_PALETTE_WHOLE) s->palette_opcode = s->palette_length = 0;

    // The palette's own load has the last word: read it again with the size put back as
    // the kept part states it.
    bfile_rewind(f, (uint32_t)(bfile_get_position(f) - start - 8));
    bfile_unread_uint32(f, (uint32_t)off);
    bfile_rewind(f, 4);
    state *st = state_new();
    if (st) {
        node t;
        node_init(&t);
        // A palette whose records are all whole was refused for want of memory: it is
        // kept whole when it loads now.
        if (vertex_palette_load(&t, st, f)) {
            s->palette_size = (int32_t)off;
            s->palette_records = records;
        }
        if (!(t.flags & NODE_POOLED)) std::free(t.body);
        state_free(st);
    }
    bfile_rewind(f, (uint32_t)(bfile_get_position(f) - start));
}

}  // namespace

int model_load_salvage(model *m, bfile *f, model_salvage *s) {
    *s = model_salvage{};
    s->stop = SALVAGE_NO_MEMORY;  // unless the load says otherwise
    s->size = bfile_get_size(f);
    int kept = model_load_keeping(m, f, model_load_hook{count_record, (uint64_t)s}, s);
    if (kept && (s->stop == SALVAGE_REFUSED || s->stop == SALVAGE_CUT) && s->opcode == OPCODE_VERTEX_PALETTE) {
        measure_palette(s, f);
        s->kept_records += s->palette_size ? 1 + s->palette_records : 0;
    }
    return kept;
}

void model_salvage_free(model_salvage *s) {
    if (s->open) array_free(s->open);
    s->open = nullptr;
}

uint16_t salvage_pop_for(uint16_t push_opcode) {
    static constexpr uint16_t pairs[][2] = {{OPCODE_PUSH_LEVEL, OPCODE_POP_LEVEL},
                                            {OPCODE_PUSH_SUBFACE, OPCODE_POP_SUBFACE},
                                            {OPCODE_PUSH_EXTENSION, OPCODE_POP_EXTENSION},
                                            {OPCODE_PUSH_ATTRIBUTE, OPCODE_POP_ATTRIBUTE}};
    for (const auto &p : pairs)
        if (p[0] == push_opcode) return p[1];
    return OPCODE_POP_LEVEL;
}

uint64_t model_salvage_output_size(const model_salvage *s) {
    uint64_t open = s->open ? (uint64_t)array_count(s->open) : 0;
    return s->kept + (uint64_t)(s->palette_size > 0 ? s->palette_size : 0) + 4 * open;
}

int model_salvage_write(const model_salvage *s, bfile *input, bfile *output) {
    if (!copy_bytes(input, output, s->kept)) return 0;
    if (s->palette_size > 0) {
        if (!copy_bytes(input, output, 4) || !copy_bytes(input, nullptr, 4)) return 0;
        bfile_write_int32(output, s->palette_size);
        if (!copy_bytes(input, output, (uint64_t)s->palette_size - 8)) return 0;
    }
    for (int i = s->open ? array_count(s->open) - 1 : -1; i >= 0; i--) {
        bfile_write_uint16(output, salvage_pop_for(s->open[i]));
        bfile_write_uint16(output, 4);
    }
    return 1;
}

}  // namespace modeldb
