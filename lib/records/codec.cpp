// The record codec's engine: checks, body, decoding and encoding of every layout.
#include "records/codec.h"

#include <cstring>

#include "records/codec_engine.h"

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/state.h"
#include "support/diag.h"

namespace modeldb {

using namespace codec_detail;

namespace {

// Records are at most 65535 bytes long: one buffer on the stack holds any of them.
constexpr uint32_t RECORD_MAX = 0x10000;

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

// Where the load of a record of `length` bytes stops decoding (repeated entries included).
field_reach record_reach(const record_layout &l, uint32_t length) {
    if (!l.fields) return {4, 0};
    if (l.plan.file_end && length >= l.plan.file_end) return {l.plan.file_end, l.plan.body_end};
    return walk_record(l, [&](uint32_t base) { return fields_reach(l.fields, l.field_count, length, base); });
}

}  // namespace

uint32_t record_body_size(const record_layout &l, uint16_t length) {
    if (uint32_t size = quick_body_size(l, length)) return size;
    uint32_t size = l.body_size;
    if (l.entry_size && length > 4) {
        uint32_t entries = (length - 4u + l.entry_size - 1) / l.entry_size;
        if (entries * l.entry_size > size) size = entries * l.entry_size;
    }
    field_reach at = record_reach(l, length);
    if (at.file < length && at.body + (length - at.file) > size) size = at.body + (length - at.file);
    return ((size + 3) & ~3u) + l.extra;
}

namespace codec_detail {

void post(const record_message &m, const record_layout &l, uint16_t slot, uint16_t opcode, uint16_t length) {
    switch (m.args) {
        case ARGS_SLOT: diag_error(m.level, m.text, slot); return;
        case ARGS_OPCODE_LENGTH: diag_error(m.level, m.text, opcode, length); return;
        case ARGS_NAME_LENGTH: diag_error(m.level, m.text, l.name, length); return;
    }
}

// What decode_body does for a record that does not cover every field of its table.
void decode_partial(const record_layout &l, const uint8_t *from, uint16_t length, uint8_t *body, uint32_t size) {
    if (size && !l.exact_body) std::memset(body, 0, size);
    field_reach at =
        walk_record(l, [&](uint32_t base) { return fields_decode(from, body, l.fields, l.field_count, length, base); });
    if (at.file < length) std::memcpy(body + at.body, from + (at.file - 4), length - at.file);
}

int load_stream(const record_layout &l, node *n, state *s, bfile *f) {
    model *m = s ? s->model : nullptr;
    // A record across a block boundary, or into a body that the caller put in place.
    n->opcode = bfile_read_uint16(f);
    if (!opcode_fits(l, n->opcode)) {
        post(l.load_guard, l, n->opcode, n->opcode, 0);
        bfile_rewind(f, 2);
        return 0;
    }
    n->length = bfile_read_uint16(f);
    if (!length_fits(l, n->opcode, n->length, bfile_get_remaining(f))) {
        bfile_rewind(f, 4);
        return 0;
    }
    if (n->length <= 4) return 1;
    uint32_t size = 0;
    if (!n->body && !(size = take_body(l, n, m))) {
        bfile_rewind(f, 4);
        return 0;
    }
    uint32_t bytes = n->length - 4u;
    if (const uint8_t *v = bfile_view(f, bytes)) {
        decode_body(l, v, n->length, (uint8_t *)n->body, size);
        bfile_skip(f, bytes);
    } else {
        uint8_t record[RECORD_MAX];
        bfile_read_bytes(f, record, bytes);
        decode_body(l, record, n->length, (uint8_t *)n->body, size);
    }
    return 1;
}

}  // namespace codec_detail

uint32_t record_decode(const record_layout &l, node *n, model *m, const uint8_t *bytes, uint64_t available) {
    return codec_detail::decode_at(l, n, m, bytes, available);
}

int record_load(const record_layout &l, node *n, state *s, bfile *f) {
    int loaded = codec_detail::load_view(l, n, s, f);
    return loaded >= 0 ? loaded : codec_detail::load_stream(l, n, s, f);
}

int record_decode_in_place(const record_layout &l, uint8_t *body, uint16_t length) {
    if (length < l.min_length) {
        post(l.too_short, l, length, l.opcode, length);
        return 0;
    }
    if (length <= 4) return 1;
    const field_plan &p = l.plan;
    if (p.file_end && length >= p.file_end && !l.hooks.decode) {
        // The raw remainder already lies behind the fields (body_end = file_end - 4).
        p.decode_in_place(body);
        return 1;
    }
    // The fields from a copy of their bytes; the rest of an exact body lies in place.
    field_reach at = fields_reach(l.fields, l.field_count, length);
    uint8_t record[FIELD_PLAN_MAX_END];
    std::memcpy(record, body, at.file - 4);
    fields_decode(record, body, l.fields, l.field_count, length);
    return 1;
}

uint32_t record_encode(const record_layout &l, const node *n, uint8_t *to) {
    uint16_t length = n->length;
    const uint8_t *body = (const uint8_t *)n->body;
    to[0] = (uint8_t)(n->opcode >> 8);
    to[1] = (uint8_t)n->opcode;
    to[2] = (uint8_t)(length >> 8);
    to[3] = (uint8_t)length;
    if (l.hooks.encode) return l.hooks.encode(l, body, length, to);
    if (length <= 4) return 4;
    const field_plan &p = l.plan;
    if (p.file_end && body && length >= p.file_end) {
        p.encode(body, to);
        if (length > p.file_end) std::memcpy(to + p.file_end, body + p.body_end, length - (uint32_t)p.file_end);
        return length;
    }
    // Without a body (a hand-made node) zeros: the output keeps its record framing.
    field_reach at =
        walk_record(l, [&](uint32_t base) { return fields_encode(body, to, l.fields, l.field_count, length, base); });
    if (at.file < length) {
        if (body)
            std::memcpy(to + at.file, body + at.body, length - at.file);
        else
            std::memset(to + at.file, 0, length - at.file);
    }
    return length;
}

int record_save(const record_layout &l, node *n, bfile *f) {
    if (!record_check_type(n, l.opcode, l.save_guard)) return 0;
    if (l.save_checks_length && n->length < l.min_length) {
        post(l.too_short, l, n->length, n->opcode, n->length);
        return 0;
    }
    uint8_t record[RECORD_MAX];
    bfile_write_bytes(f, record, record_encode(l, n, record));
    return 1;
}

int record_fill(const record_layout &l, uint16_t opcode, uint16_t length, const void *body, void *out) {
    if (l.fill_guard.text && opcode != l.opcode) {
        post(l.fill_guard, l, opcode, opcode, length);
        return 0;
    }
    l.hooks.fill(l, length, (const uint8_t *)body, out);
    return 1;
}

bool record_check_type(const node *n, uint16_t opcode, record_message guard) {
    if (n->opcode == opcode) return true;
    diag_error(guard.level, guard.text, n->opcode);
    return false;
}

}  // namespace modeldb
