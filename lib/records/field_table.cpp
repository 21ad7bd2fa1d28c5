// The table-driven record loader and saver.
#include "records/field_table.h"

#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "support/diag.h"

namespace modeldb {

namespace {

void read_element(bfile *f, uint8_t *to, field_type type, uint16_t size) {
    switch (type) {
        case FIELD_BYTES: bfile_read_bytes(f, to, size); return;
        case FIELD_U8: *to = bfile_read_uint8(f); return;
        case FIELD_I16: {
            int16_t v = bfile_read_int16(f);
            std::memcpy(to, &v, 2);
            return;
        }
        case FIELD_U16: {
            uint16_t v = bfile_read_uint16(f);
            std::memcpy(to, &v, 2);
            return;
        }
        case FIELD_I32: {
            int32_t v = bfile_read_int32(f);
            std::memcpy(to, &v, 4);
            return;
        }
        case FIELD_U32: {
            uint32_t v = bfile_read_uint32(f);
            std::memcpy(to, &v, 4);
            return;
        }
        case FIELD_F32: {
            float v = bfile_read_float32(f);
            std::memcpy(to, &v, 4);
            return;
        }
        case FIELD_F64: {
            double v = bfile_read_float64(f);
            std::memcpy(to, &v, 8);
            return;
        }
    }
}

void write_element(bfile *f, const uint8_t *from, field_type type, uint16_t size) {
    switch (type) {
        case FIELD_BYTES: bfile_write_bytes(f, from, size); return;
        case FIELD_U8: bfile_write_uint8(f, *from); return;
        case FIELD_I16: {
            int16_t v;
            std::memcpy(&v, from, 2);
            bfile_write_int16(f, v);
            return;
        }
        case FIELD_U16: {
            uint16_t v;
            std::memcpy(&v, from, 2);
            bfile_write_uint16(f, v);
            return;
        }
        case FIELD_I32: {
            int32_t v;
            std::memcpy(&v, from, 4);
            bfile_write_int32(f, v);
            return;
        }
        case FIELD_U32: {
            uint32_t v;
            std::memcpy(&v, from, 4);
            bfile_write_uint32(f, v);
            return;
        }
        case FIELD_F32: {
            float v;
            std::memcpy(&v, from, 4);
            bfile_write_float32(f, v);
            return;
        }
        case FIELD_F64: {
            double v;
            std::memcpy(&v, from, 8);
            bfile_write_float64(f, v);
            return;
        }
    }
}

// Walks the elements of a table in file order while the length covers them, handing each
// (file offset, body offset, type, width) to `visit`; returns how far it got.
template <typename Visit>
field_reach walk_fields(const field *table, size_t count, uint32_t length, uint32_t base, Visit visit) {
    field_reach at = count ? field_reach{base + table[0].file, base + table[0].body} : field_reach{base + 4, base};
    for (size_t i = 0; i < count; i++) {
        const field &fd = table[i];
        uint16_t width = fd.type == FIELD_BYTES ? fd.size : field_width(fd.type);
        for (uint32_t e = 0; e < fd.size; e += width) {
            uint32_t file = base + fd.file + e, body = base + fd.body + e;
            if (file + width > length) return at;
            visit(file, body, fd.type, width);
            at = {file + width, body + width};
        }
    }
    return at;
}

constexpr uint8_t ZEROS[256] = {};

void write_zeros(bfile *f, uint32_t count) {
    while (count) {
        uint32_t n = count < sizeof ZEROS ? count : (uint32_t)sizeof ZEROS;
        bfile_write_bytes(f, ZEROS, n);
        count -= n;
    }
}

}  // namespace

field_reach fields_reach(const field *table, size_t count, uint32_t length, uint32_t base) {
    return walk_fields(table, count, length, base, [](uint32_t, uint32_t, field_type, uint16_t) {});
}

field_reach fields_read(bfile *f, uint8_t *body, const field *table, size_t count, uint32_t length, uint32_t base) {
    return walk_fields(table, count, length, base, [&](uint32_t, uint32_t at, field_type type, uint16_t width) {
        read_element(f, body + at, type, width);
    });
}

field_reach fields_write(bfile *f, const uint8_t *body, const field *table, size_t count, uint32_t length,
                         uint32_t base) {
    return walk_fields(table, count, length, base, [&](uint32_t, uint32_t at, field_type type, uint16_t width) {
        if (body)
            write_element(f, body + at, type, width);
        else
            write_zeros(f, width);
    });
}

// Runs `step(base)` over the table, once per entry for repeated entries: the next entry
// only when the previous one was decoded whole.
template <typename Step>
field_reach walk_record(const record_layout &l, Step step) {
    field_reach at = step(0);
    if (!l.entry_size || !l.field_count) return at;
    const field &last = l.fields[l.field_count - 1];
    uint32_t entry_end = last.file + last.size;
    for (uint32_t base = 0; at.file == base + entry_end;) {
        base += l.entry_size;
        at = step(base);
    }
    return at;
}

field_reach record_reach(const record_layout &l, uint32_t length) {
    if (!l.fields) return {4, 0};
    return walk_record(l, [&](uint32_t base) { return fields_reach(l.fields, l.field_count, length, base); });
}

uint32_t record_body_size(const record_layout &l, uint16_t length, uint32_t extra) {
    uint32_t size = l.body_size;
    if (l.entry_size && length > 4) {
        uint32_t entries = (length - 4u + l.entry_size - 1) / l.entry_size;
        if (entries * l.entry_size > size) size = entries * l.entry_size;
    }
    field_reach at = record_reach(l, length);
    if (at.file < length && at.body + (length - at.file) > size) size = at.body + (length - at.file);
    return ((size + 3) & ~3u) + extra;
}

void *record_alloc(node *n, model *m, uint32_t size) {
    void *body;
    if (m && m->pool) {
        body = model_alloc(m, (int)size);
        if (body) n->flags |= NODE_POOLED;
    } else {
        body = std::malloc(size ? size : 1);
    }
    if (body) std::memset(body, 0, size);
    return body;
}

bool record_check_type(const node *n, uint16_t opcode, record_message guard) {
    if (n->opcode == opcode) return true;
    diag_error(guard.level, guard.text, n->opcode);
    return false;
}

int record_begin(const record_layout &l, node *n, state *s, bfile *f, uint32_t extra) {
    n->opcode = bfile_read_uint16(f);
    if (l.load_guard.text && n->opcode != l.opcode) {
        diag_error(l.load_guard.level, l.load_guard.text, n->opcode);
        bfile_rewind(f, 2);
        return 0;
    }
    n->length = bfile_read_uint16(f);
    if (n->length < l.min_length) {
        diag_error(l.too_short.level, l.too_short.text, n->length);
        bfile_rewind(f, 4);
        return 0;
    }
    // The stream reads zeros past its end without moving: a record cut by the end of the
    // file would load as if complete and be written back longer than it was.
    if (n->length > 4 && n->length - 4u > bfile_get_remaining(f)) {
        diag_error(6, "%s node reaches beyond the end of the file (%d bytes)", l.name, n->length);
        bfile_rewind(f, 4);
        return 0;
    }
    if (n->length > 4 && !n->body) {
        n->body = record_alloc(n, s ? s->model : nullptr, record_body_size(l, n->length, extra));
        if (!n->body) {
            diag_error(l.no_memory.level, l.no_memory.text, n->length);
            bfile_rewind(f, 4);
            return 0;
        }
    }
    return 1;
}

void record_read_rest(node *n, bfile *f, field_reach at) {
    if (at.file < n->length) bfile_read_bytes(f, (uint8_t *)n->body + at.body, n->length - at.file);
}

void record_write_rest(const node *n, bfile *f, field_reach at) {
    if (at.file >= n->length) return;
    if (n->body)
        bfile_write_bytes(f, (const uint8_t *)n->body + at.body, n->length - at.file);
    else
        write_zeros(f, n->length - at.file);
}

void record_register(const record_layout &l, uint16_t flags, nodeinfo_load load, nodeinfo_save save,
                     nodeinfo_state entry, nodeinfo_state exit, nodeinfo_clone clone) {
    nodeinfo t{};
    t.opcode = l.opcode;
    t.flags = flags;
    t.name = l.name;
    t.load = load;
    t.save = save;
    t.entry_state = entry;
    t.exit_state = exit;
    t.clone = clone;
    nodeinfo_register(&t);
}

int record_load(const record_layout &l, node *n, state *s, bfile *f) {
    if (!record_begin(l, n, s, f)) return 0;
    if (!n->body) return 1;
    uint8_t *body = (uint8_t *)n->body;
    record_read_rest(n, f, walk_record(l, [&](uint32_t base) {
                         return fields_read(f, body, l.fields, l.field_count, n->length, base);
                     }));
    return 1;
}

int record_save(const record_layout &l, node *n, bfile *f) {
    if (!record_check_type(n, l.opcode, l.save_guard)) return 0;
    bfile_write_uint16(f, n->opcode);
    bfile_write_uint16(f, n->length);
    const uint8_t *body = (const uint8_t *)n->body;
    record_write_rest(n, f, walk_record(l, [&](uint32_t base) {
                          return fields_write(f, body, l.fields, l.field_count, n->length, base);
                      }));
    return 1;
}

}  // namespace modeldb
