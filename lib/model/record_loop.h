// The loaders' per-record engine: take a node, read the record into it, place it in the
// tree, then whatever the loader does with a placed record. The sequential loader runs it
// over the stream; the threaded one runs it over each piece of the file it holds in memory.
// What differs is only where the bytes come from and which levels structure the records
// join: the order of the steps and the framing rules (model/framing.h) are this loop's.
//
// A reader policy `In` provides:
//   bool more()                      records remain to be read
//   node *take()                     a node for the next record, or null (the load ends)
//   bool peek(node *n)               the record's opcode into n->opcode; false ends the load
//   bool read(node *n, uint16_t *f)  the record into the node, and its type's class flags
// and says with `In::screened` whether the framing checks below were applied to its records
// before (the threaded loader's scan ends a piece before any record they would act on). A
// reader that is not screened also provides what those checks call:
//   bool continuation(node *n)       a continuation record came; false ends the load
//   record_read bogus(node *n, int)  a bogus record (framing_is_bogus) at that level came
//   bool unswap(node *n)             a Pop Level header written little-endian came
// A levels policy `Levels` provides:
//   int depth() const                the level the next record comes at
//   bool place(node *n, uint16_t f)  the node into the tree by framing_place
// and `then(node *)` is called for every placed record; false ends the load.
//
// Everything is inlined into the caller: the sequential loader runs it for every record.
#pragma once

#include <cstdint>

#include "framing.h"
#include "node.h"
#include "opcodes.h"

namespace modeldb {

enum record_read : uint8_t {
    RECORD_READ,     // the record goes on to be read and placed
    RECORD_DROPPED,  // the node was released; the loop asks more() again
    RECORD_FAILED,   // the load ends
};

// True when the records ran out (more() said so), false when a step ended the load.
template <typename In, typename Levels, typename Then>
[[gnu::always_inline]] inline bool record_loop(In &in, Levels &levels, Then &&then) {
    while (in.more()) {
        node *n = in.take();
        if (!n || !in.peek(n)) return false;
        if constexpr (!In::screened) {
            if (n->opcode == OPCODE_CONTINUATION && !in.continuation(n)) return false;
            if (framing_is_bogus(n->opcode, levels.depth())) {
                record_read r = in.bogus(n, levels.depth());
                if (r == RECORD_FAILED) return false;
                if (r == RECORD_DROPPED) continue;
            }
            // The corrected header is not checked again: a swapped Pop Level is a Pop Level.
            if (n->opcode == OPCODE_POP_LEVEL_SWAPPED && !in.unswap(n)) return false;
        }
        uint16_t flags = 0;
        if (!in.read(n, &flags) || !levels.place(n, flags) || !then(n)) return false;
    }
    return true;
}

}  // namespace modeldb
