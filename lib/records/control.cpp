// Control records: push and pop records of levels, subfaces, extensions and attributes.
//
// They carry no data; during a walk each push record's entry method raises, and each pop
// record's exit method lowers, one of four counters of the state. The loader and the
// writer handle their bytes raw.
#include "model/node.h"
#include "model/state.h"
#include "records/layouts.h"
#include "records/records.h"
#include "support/diag.h"

namespace modeldb {

constexpr record_layout PUSH_LEVEL_LAYOUT = {.opcode = OPCODE_PUSH_LEVEL, .name = "Push Level"};
constexpr record_layout POP_LEVEL_LAYOUT = {.opcode = OPCODE_POP_LEVEL, .name = "Pop Level"};
constexpr record_layout PUSH_SUBFACE_LAYOUT = {.opcode = OPCODE_PUSH_SUBFACE, .name = "Push Subface"};
constexpr record_layout POP_SUBFACE_LAYOUT = {.opcode = OPCODE_POP_SUBFACE, .name = "Pop Subface"};
constexpr record_layout PUSH_EXTENSION_LAYOUT = {.opcode = OPCODE_PUSH_EXTENSION, .name = "Push Extension"};
constexpr record_layout POP_EXTENSION_LAYOUT = {.opcode = OPCODE_POP_EXTENSION, .name = "Pop Extension"};
constexpr record_layout PUSH_ATTRIBUTE_LAYOUT = {.opcode = OPCODE_PUSH_ATTRIBUTE, .name = "Push Attribute"};
constexpr record_layout POP_ATTRIBUTE_LAYOUT = {.opcode = OPCODE_POP_ATTRIBUTE, .name = "Pop Attribute"};

namespace {

// A pop walked while its counter is already 0 (a malformed file, or a walk that skipped
// the push) leaves the counter at 0 rather than wrapping to 65535.
template <const record_layout &L, uint16_t state::*COUNTER, bool PUSH>
void count(node *n, state *s, const char *misuse) {
    if (n->opcode != L.opcode) return diag_error(9, misuse, n->opcode);
    uint16_t &counter = s->*COUNTER;
    if (PUSH)
        counter++;
    else if (counter)
        counter--;
}

}  // namespace

void push_level_entry(node *n, state *s) {
    count<PUSH_LEVEL_LAYOUT, &state::level_count, true>(n, s,
                                                        "tried push level entry state method on node of type %d.");
}
void pop_level_exit(node *n, state *s) {
    count<POP_LEVEL_LAYOUT, &state::level_count, false>(n, s, "tried pop level exit state method on node of type %d.");
}
void push_subface_entry(node *n, state *s) {
    count<PUSH_SUBFACE_LAYOUT, &state::subface_count, true>(
        n, s, "tried push subface entry state method on node of type %d.");
}
void pop_subface_exit(node *n, state *s) {
    count<POP_SUBFACE_LAYOUT, &state::subface_count, false>(n, s,
                                                            "tried pop subface exit state method on node of type %d.");
}
void push_extension_entry(node *n, state *s) {
    count<PUSH_EXTENSION_LAYOUT, &state::extension_count, true>(
        n, s, "tried push extension entry state method on node of type %d.");
}
void pop_extension_exit(node *n, state *s) {
    count<POP_EXTENSION_LAYOUT, &state::extension_count, false>(
        n, s, "tried pop extension exit state method on node of type %d.");
}
void push_attribute_entry(node *n, state *s) {
    count<PUSH_ATTRIBUTE_LAYOUT, &state::attribute_count, true>(
        n, s, "tried push attribute entry state method on node of type %d.");
}
void pop_attribute_exit(node *n, state *s) {
    count<POP_ATTRIBUTE_LAYOUT, &state::attribute_count, false>(
        n, s, "tried pop attribute exit state method on node of type %d.");
}

}  // namespace modeldb
