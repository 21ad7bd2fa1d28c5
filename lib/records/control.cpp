// Control records: push and pop records of levels, subfaces, extensions and attributes.
//
// They carry no data; during a walk each push record's entry method raises, and each pop
// record's exit method lowers, one of four counters of the state. The loader and the
// writer handle their bytes raw.
#include "model/node.h"
#include "model/nodeinfo.h"
#include "model/state.h"
#include "records/records.h"
#include "support/diag.h"

namespace modeldb {

namespace {

struct control_kind {
    uint16_t opcode;
    uint16_t flags;
    const char *name;
    uint16_t state::*counter;
    bool push;
    const char *misuse;  // posted at level 9 when the method meets another record type
};

enum : int {
    PUSH_LEVEL,
    POP_LEVEL,
    PUSH_SUBFACE,
    POP_SUBFACE,
    PUSH_EXTENSION,
    POP_EXTENSION,
    PUSH_ATTRIBUTE,
    POP_ATTRIBUTE
};

constexpr control_kind kinds[] = {
    {10, 0x0401, "Push Level", &state::level_count, true, "tried push level entry state method on node of type %d."},
    {11, 0x0402, "Pop Level", &state::level_count, false, "tried pop level exit state method on node of type %d."},
    {19, 0x0401, "Push Subface", &state::subface_count, true,
     "tried push subface entry state method on node of type %d."},
    {20, 0x0402, "Pop Subface", &state::subface_count, false,
     "tried pop subface exit state method on node of type %d."},
    {21, 0x0401, "Push Extension", &state::extension_count, true,
     "tried push extension entry state method on node of type %d."},
    {22, 0x0402, "Pop Extension", &state::extension_count, false,
     "tried pop extension exit state method on node of type %d."},
    {122, 0x0401, "Push Attribute", &state::attribute_count, true,
     "tried push attribute entry state method on node of type %d."},
    {123, 0x0402, "Pop Attribute", &state::attribute_count, false,
     "tried pop attribute exit state method on node of type %d."},
};

template <int K>
void count(node *n, state *s) {
    const control_kind &k = kinds[K];
    if (n->opcode != k.opcode) return diag_error(9, k.misuse, n->opcode);
    uint16_t &counter = s->*k.counter;
    // A pop walked while its counter is already 0 (a malformed file, or a walk that skipped
    // the push) leaves the counter at 0 rather than wrapping to 65535.
    if (k.push)
        counter++;
    else if (counter)
        counter--;
}

void register_kind(const control_kind &k, nodeinfo_state method) {
    nodeinfo t{.opcode = k.opcode, .flags = k.flags, .name = k.name};
    (k.push ? t.entry_state : t.exit_state) = method;
    nodeinfo_register(&t);
}

}  // namespace

void push_level_entry(node *n, state *s) { count<PUSH_LEVEL>(n, s); }
void pop_level_exit(node *n, state *s) { count<POP_LEVEL>(n, s); }
void push_subface_entry(node *n, state *s) { count<PUSH_SUBFACE>(n, s); }
void pop_subface_exit(node *n, state *s) { count<POP_SUBFACE>(n, s); }
void push_extension_entry(node *n, state *s) { count<PUSH_EXTENSION>(n, s); }
void pop_extension_exit(node *n, state *s) { count<POP_EXTENSION>(n, s); }
void push_attribute_entry(node *n, state *s) { count<PUSH_ATTRIBUTE>(n, s); }
void pop_attribute_exit(node *n, state *s) { count<POP_ATTRIBUTE>(n, s); }

void push_level_register() { register_kind(kinds[PUSH_LEVEL], push_level_entry); }
void pop_level_register() { register_kind(kinds[POP_LEVEL], pop_level_exit); }
void push_subface_register() { register_kind(kinds[PUSH_SUBFACE], push_subface_entry); }
void pop_subface_register() { register_kind(kinds[POP_SUBFACE], pop_subface_exit); }
void push_extension_register() { register_kind(kinds[PUSH_EXTENSION], push_extension_entry); }
void pop_extension_register() { register_kind(kinds[POP_EXTENSION], pop_extension_exit); }
void push_attribute_register() { register_kind(kinds[PUSH_ATTRIBUTE], push_attribute_entry); }
void pop_attribute_register() { register_kind(kinds[POP_ATTRIBUTE], pop_attribute_exit); }

}  // namespace modeldb
