// The record codec's common case, compiled with each layout: the checks, the body and the
// whole-record decoding of a record that lies in the stream's loaded block. record_load_of
// instantiated with a constant layout folds the layout's choices away; codec.cpp runs the
// same code for any layout (record_load, record_decode) and holds the rest of the engine.
#pragma once

#include <cstring>

#include "../bfile/bfile.h"
#include "../model/node.h"
#include "../model/state.h"
#include "codec.h"

namespace modeldb {

namespace codec_detail {

// Posts a layout's message with its numbers.
[[gnu::cold]] void post(const record_message &m, const record_layout &l, uint16_t slot, uint16_t opcode,
                        uint16_t length);
// decode_body for a record that does not cover every field of its table.
void decode_partial(const record_layout &l, const uint8_t *from, uint16_t length, uint8_t *body, uint32_t size);
// The load of a record across a block boundary, or into a body that the caller put in place.
int load_stream(const record_layout &l, node *n, state *s, bfile *f);

inline bool opcode_fits(const record_layout &l, uint16_t opcode) { return !l.load_guard.text || opcode == l.opcode; }

[[gnu::always_inline]]  // The length checks of a record whose header is read, with `remaining` bytes behind the
// header. The stream reads zeros past its end without moving: a record cut by the end of
// the file would load as if complete and be written back longer than it was.
inline bool
length_fits(const record_layout &l, uint16_t opcode, uint16_t length, uint64_t remaining) {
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

inline  // Zeroes what a whole record leaves of a body of `size` bytes: the padding, and everything
    // behind the raw remainder of `rest` bytes.
    void
    zero_unfilled(const field_plan &p, uint8_t *body, uint32_t rest, uint32_t size) {
    for (uint32_t i = 0; i < p.gaps; i++) std::memset(body + p.gap[i].body, 0, p.gap[i].size);
    uint32_t at = p.body_end + rest;
    if (size > at) std::memset(body + at, 0, size - at);
}

// Decodes the `length` - 4 bytes at `from` into the body; `size` is the body's size when
// the codec allocated it (what the record does not fill is zeroed), 0 for a body that the
// caller put in place.
[[gnu::always_inline]] inline void decode_body(const record_layout &l, const uint8_t *from, uint16_t length,
                                               uint8_t *body, uint32_t size) {
    const field_plan &p = l.plan;
    if (l.hooks.decode) {
        if (size && !l.exact_body) std::memset(body, 0, size);
        return l.hooks.decode(l, from, length, body);
    }
    if (p.file_end && length >= p.file_end) {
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

// The common case of a load: a record that lies whole in the loaded block (and so ends
// inside the file) is decoded from the block, and consumed only once it loaded. -1 when the
// record is not in the block, or the caller put a body in place.
[[gnu::always_inline]] inline int load_view(const record_layout &l, node *n, state *s, bfile *f) {
    const uint8_t *h = n->body ? nullptr : bfile_view(f, 4);
    if (!h) return -1;
    uint16_t length = (uint16_t)(h[2] << 8 | h[3]);
    const uint8_t *v = bfile_view(f, length > 4 ? length : 4);
    if (!v) return -1;
    uint32_t taken = decode_at(l, n, s ? s->model : nullptr, v, bfile_get_remaining(f));
    bfile_skip(f, taken);
    return taken != 0;
}

}  // namespace codec_detail

// record_load for the constant layout L: the load method of L's type.
template <const record_layout &L>
int record_load_of(node *n, state *s, bfile *f) {
    int loaded = codec_detail::load_view(L, n, s, f);
    return loaded >= 0 ? loaded : codec_detail::load_stream(L, n, s, f);
}

}  // namespace modeldb
