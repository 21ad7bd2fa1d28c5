// Control records: push and pop records of levels, subfaces, extensions and attributes.
//
// They carry no data; during a walk each push record's entry method raises, and each pop
// record's exit method lowers, one of four counters of the state.
#include "model/nodeinfo.h"
#include "model/node.h"
#include "model/state.h"
#include "records/records.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// A pop walked while its counter is already 0 (a malformed file, or a walk that skipped
// the push) leaves the counter at 0 rather than wrapping to 65535.
inline void count_down(uint16_t &counter) {
    if (counter) counter--;
}

}  // namespace

void push_level_entry(node *n, state *s) {
    if (n->opcode != 10) return diag_error(9, "tried push level entry state method on node of type %d.", n->opcode);
    s->level_count++;
}
void pop_level_exit(node *n, state *s) {
    if (n->opcode != 11) return diag_error(9, "tried pop level exit state method on node of type %d.", n->opcode);
    count_down(s->level_count);
}
void push_subface_entry(node *n, state *s) {
    if (n->opcode != 19)
        return diag_error(9, "tried push subface entry state method on node of type %d.", n->opcode);
    s->subface_count++;
}
void pop_subface_exit(node *n, state *s) {
    if (n->opcode != 20) return diag_error(9, "tried pop subface exit state method on node of type %d.", n->opcode);
    count_down(s->subface_count);
}
void push_extension_entry(node *n, state *s) {
    if (n->opcode != 21)
        return diag_error(9, "tried push extension entry state method on node of type %d.", n->opcode);
    s->extension_count++;
}
void pop_extension_exit(node *n, state *s) {
    if (n->opcode != 22)
        return diag_error(9, "tried pop extension exit state method on node of type %d.", n->opcode);
    count_down(s->extension_count);
}
void push_attribute_entry(node *n, state *s) {
    if (n->opcode != 122)
        return diag_error(9, "tried push attribute entry state method on node of type %d.", n->opcode);
    s->attribute_count++;
}
void pop_attribute_exit(node *n, state *s) {
    if (n->opcode != 123)
        return diag_error(9, "tried pop attribute exit state method on node of type %d.", n->opcode);
    count_down(s->attribute_count);
}

namespace {
nodeinfo control_template(uint16_t opcode, uint16_t flags, const char *name, nodeinfo_state entry,
                          nodeinfo_state exit) {
    nodeinfo t{};
    t.opcode = opcode;
    t.flags = flags;
    t.name = name;
    t.entry_state = entry;
    t.exit_state = exit;
    return t;
}
}  // namespace

void push_attribute_register() {
    nodeinfo t = control_template(122, 0x0401, "Push Attribute", push_attribute_entry, nullptr);
    nodeinfo_register(&t);
}
void pop_attribute_register() {
    nodeinfo t = control_template(123, 0x0402, "Pop Attribute", nullptr, pop_attribute_exit);
    nodeinfo_register(&t);
}
void push_extension_register() {
    nodeinfo t = control_template(21, 0x0401, "Push Extension", push_extension_entry, nullptr);
    nodeinfo_register(&t);
}
void pop_extension_register() {
    nodeinfo t = control_template(22, 0x0402, "Pop Extension", nullptr, pop_extension_exit);
    nodeinfo_register(&t);
}
void push_level_register() {
    nodeinfo t = control_template(10, 0x0401, "Push Level", push_level_entry, nullptr);
    nodeinfo_register(&t);
}
void pop_level_register() {
    nodeinfo t = control_template(11, 0x0402, "Pop Level", nullptr, pop_level_exit);
    nodeinfo_register(&t);
}
void push_subface_register() {
    nodeinfo t = control_template(19, 0x0401, "Push Subface", push_subface_entry, nullptr);
    nodeinfo_register(&t);
}
void pop_subface_register() {
    nodeinfo t = control_template(20, 0x0402, "Pop Subface", nullptr, pop_subface_exit);
    nodeinfo_register(&t);
}

}  // namespace modeldb
