// The table-driven record loader and saver.
#include "records/field_table.h"

#include <cstdlib>
#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "support/diag.h"
#include "support/pool.h"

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
    if (l.plan.file_end && length >= l.plan.file_end) return {l.plan.file_end, l.plan.body_end};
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

namespace {

// record_alloc without the zero fill, for a load that writes the body itself.
void *alloc_unfilled(node *n, model *m, uint32_t size) {
    void *body;
    if (m && m->pool) {
        body = pool_alloc(m->pool, (int)size);
        if (body) n->flags |= NODE_POOLED;
    } else {
        body = std::malloc(size ? size : 1);
    }
    return body;
}

// The checks of record_begin, before any body is allocated.
int begin_checks(const record_layout &l, node *n, bfile *f) {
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
    return 1;
}

// record_body_size of a record that covers every field of the layout's plan.
uint32_t whole_body_size(const record_layout &l, uint32_t length) {
    uint32_t size = l.body_size, rest = length - (uint32_t)l.plan.file_end;
    if (rest && l.plan.body_end + rest > size) size = l.plan.body_end + rest;
    return (size + 3) & ~3u;
}

// Zeroes what a whole record leaves of a body of `size` bytes: the padding, and everything
// behind the raw remainder of `rest` bytes.
void zero_unfilled(const field_plan &p, uint8_t *body, uint32_t rest, uint32_t size) {
    for (uint32_t i = 0; i < p.gaps; i++) std::memset(body + p.gap[i].body, 0, p.gap[i].size);
    uint32_t at = p.body_end + rest;
    if (size > at) std::memset(body + at, 0, size - at);
}

// The load of a record that covers every field of the layout's plan, into a body of
// `size` bytes of which only the bytes the record does not fill are zeroed (none when
// `zero` is false: a body that the caller put in place keeps them). The record's bytes
// come straight from the loaded block when they lie in it, else through a copy on the
// stack.
void load_whole(const record_layout &l, node *n, bfile *f, uint8_t *body, uint32_t size, bool zero) {
    const field_plan &p = l.plan;
    uint32_t bytes = n->length - 4u, rest = n->length - (uint32_t)p.file_end;
    if (const uint8_t *v = bfile_view(f, bytes)) {
        p.decode(v, body);
        std::memcpy(body + p.body_end, v + (p.file_end - 4), rest);
        bfile_skip(f, bytes);
    } else {
        uint8_t record[FIELD_PLAN_MAX_END];
        bfile_read_bytes(f, record, p.file_end - 4u);
        p.decode(record, body);
        if (rest) bfile_read_bytes(f, body + p.body_end, rest);
    }
    if (zero) zero_unfilled(p, body, rest, size);
}

// The body of record_begin, once the checks passed.
int begin_body(const record_layout &l, node *n, state *s, bfile *f, uint32_t extra) {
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

}  // namespace

void *record_alloc(node *n, model *m, uint32_t size) {
    void *body = alloc_unfilled(n, m, size);
    if (body) std::memset(body, 0, size);
    return body;
}

bool record_check_type(const node *n, uint16_t opcode, record_message guard) {
    if (n->opcode == opcode) return true;
    diag_error(guard.level, guard.text, n->opcode);
    return false;
}

int record_begin(const record_layout &l, node *n, state *s, bfile *f, uint32_t extra) {
    return begin_checks(l, n, f) && begin_body(l, n, s, f, extra);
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
    nodeinfo t{.opcode = l.opcode,
               .flags = flags,
               .name = l.name,
               .load = load,
               .save = save,
               .entry_state = entry,
               .exit_state = exit,
               .clone = clone};
    nodeinfo_register(&t);
}

int record_load(const record_layout &l, node *n, state *s, bfile *f) {
    const field_plan &p = l.plan;
    model *m = s ? s->model : nullptr;
    // The common case: a record that holds every field and lies whole in the loaded
    // block. It passes every check (lying in the block, it ends inside the file) and is
    // decoded from the block, without consuming anything before it is complete. Anything
    // else takes the steps below, which post the messages.
    const uint8_t *h = p.file_end && !n->body ? bfile_view(f, 4) : nullptr;
    if (h) {
        uint16_t opcode = (uint16_t)(h[0] << 8 | h[1]), length = (uint16_t)(h[2] << 8 | h[3]);
        const uint8_t *v;
        if ((!l.load_guard.text || opcode == l.opcode) && length >= p.file_end && length >= l.min_length &&
            (v = bfile_view(f, length))) {
            n->opcode = opcode;
            n->length = length;
            uint32_t size = whole_body_size(l, length);
            uint8_t *body = (uint8_t *)alloc_unfilled(n, m, size);
            if (!body) {
                diag_error(l.no_memory.level, l.no_memory.text, n->length);
                return 0;
            }
            n->body = body;
            uint32_t rest = length - (uint32_t)p.file_end;
            p.decode(v + 4, body);
            if (rest) std::memcpy(body + p.body_end, v + p.file_end, rest);
            zero_unfilled(p, body, rest, size);
            bfile_skip(f, length);
            return 1;
        }
    }
    if (!begin_checks(l, n, f)) return 0;
    if (p.file_end && n->length >= p.file_end) {
        // Whole, but across a block boundary, or into a body that the caller put in place.
        uint32_t size = 0;
        bool allocated = !n->body;
        if (allocated) {
            size = whole_body_size(l, n->length);
            n->body = alloc_unfilled(n, m, size);
            if (!n->body) {
                diag_error(l.no_memory.level, l.no_memory.text, n->length);
                bfile_rewind(f, 4);
                return 0;
            }
        }
        load_whole(l, n, f, (uint8_t *)n->body, size, allocated);
        return 1;
    }
    if (!begin_body(l, n, s, f, 0)) return 0;
    if (!n->body) return 1;
    uint8_t *body = (uint8_t *)n->body;
    record_read_rest(n, f, walk_record(l, [&](uint32_t base) {
                         return fields_read(f, body, l.fields, l.field_count, n->length, base);
                     }));
    return 1;
}

int record_save(const record_layout &l, node *n, bfile *f) {
    if (!record_check_type(n, l.opcode, l.save_guard)) return 0;
    const field_plan &p = l.plan;
    if (p.file_end && n->body && n->length >= p.file_end) {
        uint8_t record[FIELD_PLAN_MAX_END];
        record[0] = (uint8_t)(n->opcode >> 8);
        record[1] = (uint8_t)n->opcode;
        record[2] = (uint8_t)(n->length >> 8);
        record[3] = (uint8_t)n->length;
        p.encode((const uint8_t *)n->body, record);
        bfile_write_bytes(f, record, p.file_end);
        if (n->length > p.file_end)
            bfile_write_bytes(f, (const uint8_t *)n->body + p.body_end, n->length - (uint32_t)p.file_end);
        return 1;
    }
    bfile_write_uint16(f, n->opcode);
    bfile_write_uint16(f, n->length);
    const uint8_t *body = (const uint8_t *)n->body;
    record_write_rest(n, f, walk_record(l, [&](uint32_t base) {
                          return fields_write(f, body, l.fields, l.field_count, n->length, base);
                      }));
    return 1;
}

}  // namespace modeldb
