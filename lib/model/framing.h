// The framing and placement of records: which opcodes end the records, the Pop Level header
// written little-endian, what a record takes in the file, and where it joins the tree.
//
// The one rule of the loaders: the sequential loader applies it record by record to the
// stream, the threaded one to record indices, which it must place exactly where the
// sequential loader would (and leaves every file it cannot so place to it). The functions
// are inline: the sequential loader calls them for every record.
#pragma once

#include <cstdint>

#include "nodeinfo.h"
#include "opcodes.h"

namespace modeldb {

// A Pop Level header written little-endian.
constexpr uint16_t OPCODE_POP_LEVEL_SWAPPED = 0x0B00;

// Opcodes that mark the end of the real records: zero fill, and two patterns that some
// writers leave behind after the last record.
constexpr bool framing_is_suspect(uint16_t opcode) { return opcode == 0 || opcode == 0xA000 || opcode == 0x3230; }

// Whether a record is no record: a suspect opcode, or a Pop Level with no level to close.
// At level 0 it ends the records (trailing garbage, dropped with one message); deeper, the
// sequential loader says so and reads it as a record all the same.
constexpr bool framing_is_bogus(bool suspect, bool pop_level, int level) {
    return suspect || (pop_level && level == 0);
}
constexpr bool framing_is_bogus(uint16_t opcode, int level) {
    return framing_is_bogus(framing_is_suspect(opcode), opcode == OPCODE_POP_LEVEL, level);
}

// The first four bytes of a swapped Pop Level header put right: each 16-bit half swapped.
constexpr uint32_t framing_unswap(uint32_t header) { return (header & 0xFF00FF00u) >> 8 | (header & 0x00FF00FFu) << 8; }

// What a record of a type without load method takes: its header and length - 4 bytes of
// body, when that fits the `available` bytes from its start to the end of the file (a
// length below 4 is a bare header).
constexpr bool framing_raw_fits(uint16_t length, uint64_t available) { return length <= available; }

// The bytes a record takes as the sequential loader consumes it, when its load is usual (no
// message, no failure); 0 otherwise. `h` holds its first bytes (8 when there are): a raw
// record takes its length, a decoded one the same when it reaches `min_length`, a record
// with a block what its block says.
enum : uint8_t { FRAMING_RAW, FRAMING_DECODED, FRAMING_BLOCK };
inline uint64_t framing_extent(const uint8_t *h, uint64_t available, uint8_t kind, uint16_t min_length,
                               const nodeinfo_block *block) {
    uint16_t length = (uint16_t)(h[2] << 8 | h[3]);
    if (length < 4 || !framing_raw_fits(length, available)) return 0;
    switch (kind) {
        case FRAMING_RAW: return length;
        case FRAMING_DECODED: return length >= min_length ? length : 0;
        default: return block->extent(h, available);
    }
}

// Where a record joins the tree, from its type's class flags and the level it comes at:
// a push record opens the level below the last record of its level and goes there, an
// ancillary record goes below that record, a pop record closes its level after it. A push
// or ancillary record with no record before it at its level, and a pop record at level 0,
// have nothing to attach to: they are plain members of their level.
struct framing_step {
    uint16_t flags;  // the class flags that apply: PUSH, POP, ANCILLARY
    bool opens;      // it goes below the last record of its level (push or ancillary)
    int target;      // the level whose list it joins
    int after;       // the level the next record comes at
};
constexpr framing_step framing_place(uint16_t flags, int level, bool has_last) {
    if (!has_last) flags &= (uint16_t) ~(NODEINFO_PUSH | NODEINFO_ANCILLARY);
    if (level == 0) flags &= (uint16_t)~NODEINFO_POP;
    int at = flags & NODEINFO_PUSH ? level + 1 : level;
    return framing_step{flags, (flags & (NODEINFO_PUSH | NODEINFO_ANCILLARY)) != 0,
                        flags & NODEINFO_ANCILLARY ? at + 1 : at, flags & NODEINFO_POP ? at - 1 : at};
}

// The loaders' messages about the framing. A bogus record (see framing_is_bogus) at
// `position` of a file of `size` bytes; below level 0 with the notice that it is read on.
void framing_report_bogus(uint16_t opcode, int level, uint64_t position, uint64_t size);
// A continuation record, which this loader does not join to the record before it.
void framing_report_continuation();
// The file ends where a record ends, but inside `levels` open levels.
void framing_report_open_levels(int levels);

}  // namespace modeldb
