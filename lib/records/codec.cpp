// The record codec's engine: checks, body, decoding and encoding of every layout.
#include "records/codec.h"

#include <cstring>

#include "bfile/bfile.h"
#include "model/node.h"
#include "model/state.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// Records are at most 65535 bytes long: one buffer on the stack holds any of them.
constexpr uint32_t RECORD_MAX = 0x10000;

[[gnu::cold, gnu::noinline]] void post(const record_message &m, const record_layout &l, uint16_t slot, uint16_t opcode,
                                       uint16_t length) {
    switch (m.args) {
        case ARGS_SLOT: diag_error(m.level, m.text, slot); return;
        case ARGS_OPCODE_LENGTH: diag_error(m.level, m.text, opcode, length); return;
        case ARGS_NAME_LENGTH: diag_error(m.level, m.text, l.name, length); return;
    }
}

bool opcode_fits(const record_layout &l, uint16_t opcode) { return !l.load_guard.text || opcode == l.opcode; }

// The length checks of a record whose header is read, with `remaining` bytes behind the
// header. The stream reads zeros past its end without moving: a record cut by the end of
// the file would load as if complete and be written back longer than it was.
[[gnu::always_inline]] inline bool length_fits(const record_layout &l, uint16_t opcode, uint16_t length,
                                               uint64_t remaining) {
    if (length < l.min_length) {
        post(l.too_short, l, length, opcode, length);
        return false;
    }
    if (length > 4 && length - 4u > remaining) {
        post(l.past_end, l, length, opcode, length);
        return false;
    }
    return true;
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

// Where the load of a record of `length` bytes stops decoding (repeated entries included).
field_reach record_reach(const record_layout &l, uint32_t length) {
    if (!l.fields) return {4, 0};
    if (l.plan.file_end && length >= l.plan.file_end) return {l.plan.file_end, l.plan.body_end};
    return walk_record(l, [&](uint32_t base) { return fields_reach(l.fields, l.field_count, length, base); });
}

// Zeroes what a whole record leaves of a body of `size` bytes: the padding, and everything
// behind the raw remainder of `rest` bytes.
void zero_unfilled(const field_plan &p, uint8_t *body, uint32_t rest, uint32_t size) {
    for (uint32_t i = 0; i < p.gaps; i++) std::memset(body + p.gap[i].body, 0, p.gap[i].size);
    uint32_t at = p.body_end + rest;
    if (size > at) std::memset(body + at, 0, size - at);
}

// What decode_body does for a record that does not cover every field of a table, or
// whose type has a decode hook.
[[gnu::noinline]] void decode_partial(const record_layout &l, const uint8_t *from, uint16_t length, uint8_t *body,
                                      uint32_t size) {
    if (size && !l.exact_body) std::memset(body, 0, size);
    if (l.hooks.decode) return l.hooks.decode(l, from, length, body);
    field_reach at =
        walk_record(l, [&](uint32_t base) { return fields_decode(from, body, l.fields, l.field_count, length, base); });
    if (at.file < length) std::memcpy(body + at.body, from + (at.file - 4), length - at.file);
}

// Decodes the `length` - 4 bytes at `from` into the body; `size` is the body's size when
// the codec allocated it (what the record does not fill is zeroed), 0 for a body that the
// caller put in place.
[[gnu::always_inline]] inline void decode_body(const record_layout &l, const uint8_t *from, uint16_t length,
                                               uint8_t *body, uint32_t size) {
    const field_plan &p = l.plan;
    if (p.file_end && length >= p.file_end && !l.hooks.decode) {
        uint32_t rest = length - (uint32_t)p.file_end;
        p.decode(from, body);
        if (rest) std::memcpy(body + p.body_end, from + (p.file_end - 4), rest);
        if (size) zero_unfilled(p, body, rest, size);
        return;
    }
    decode_partial(l, from, length, body, size);
}

// record_body_size of an exact body, and of a record that covers every field of its
// table (the common case: the raw remainder behind the fields); 0 for any other.
[[gnu::always_inline]] inline uint32_t quick_body_size(const record_layout &l, uint16_t length) {
    if (l.exact_body) return length > 4 ? length - 4u : 0;
    if (!l.plan.file_end || length < l.plan.file_end) return 0;
    uint32_t size = l.body_size, rest = length - (uint32_t)l.plan.file_end;
    if (l.plan.body_end + rest > size) size = l.plan.body_end + rest;
    return ((size + 3) & ~3u) + l.extra;
}

// A body for node `n` from model `m`; its size, or 0 (with the message posted) when none
// could be had.
[[gnu::always_inline]] inline uint32_t take_body(const record_layout &l, node *n, model *m) {
    uint32_t size = quick_body_size(l, n->length);
    if (!size) size = record_body_size(l, n->length);
    n->body = model_body_new(m, n, size);
    if (n->body) return size;
    post(l.no_memory, l, n->length, n->opcode, n->length);
    return 0;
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

namespace {

// record_decode, inlined into the load's common case.
[[gnu::always_inline]] inline uint32_t decode_at(const record_layout &l, node *n, model *m, const uint8_t *bytes,
                                                 uint64_t available) {
    uint16_t opcode = (uint16_t)(bytes[0] << 8 | bytes[1]), length = (uint16_t)(bytes[2] << 8 | bytes[3]);
    n->opcode = opcode;
    if (!opcode_fits(l, opcode)) {
        post(l.load_guard, l, opcode, opcode, length);
        return 0;
    }
    n->length = length;
    if (!length_fits(l, opcode, length, available - 4)) return 0;
    if (length <= 4) return 4;
    uint32_t size = 0;
    if (!n->body && !(size = take_body(l, n, m))) return 0;
    decode_body(l, bytes + 4, length, (uint8_t *)n->body, size);
    return length;
}

}  // namespace

uint32_t record_decode(const record_layout &l, node *n, model *m, const uint8_t *bytes, uint64_t available) {
    return decode_at(l, n, m, bytes, available);
}

int record_load(const record_layout &l, node *n, state *s, bfile *f) {
    model *m = s ? s->model : nullptr;
    // The common case: a record that lies whole in the loaded block (and so ends inside the
    // file) is decoded from the block, and consumed only once it loaded.
    if (const uint8_t *h = n->body ? nullptr : bfile_view(f, 4)) {
        uint16_t length = (uint16_t)(h[2] << 8 | h[3]);
        if (const uint8_t *v = bfile_view(f, length > 4 ? length : 4)) {
            uint32_t taken = decode_at(l, n, m, v, bfile_get_remaining(f));
            bfile_skip(f, taken);
            return taken != 0;
        }
    }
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
