// Hierarchy records: groups, objects, levels of detail, external references and instancing.
#include "records/hierarchy.h"

#include "model/node.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/array.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// F is defined anew before each field table and undefined after it, so the same short name binds
// to a different body struct each time. The last argument is the offset in the file record, not in
// the struct.
#define F(member, type, file_offset) MODELDB_FIELD(group_body, member, type, file_offset)
// clang-format off
constexpr field GROUP_FIELDS[] = {
    F(id, FIELD_BYTES, 4),           F(priority, FIELD_I16, 12),        F(reserved1, FIELD_I16, 14),
    F(flags, FIELD_U32, 16),         F(special_effect1, FIELD_I16, 20), F(special_effect2, FIELD_I16, 22),
    F(significance, FIELD_I16, 24),  F(layer_code, FIELD_U8, 26),       F(reserved2, FIELD_U8, 27),
    F(reserved3, FIELD_I32, 28),
};
// clang-format on
#undef F
// With no padding, a field's body offset is its file offset less 4: flags at file offset 16 sits
// at body offset 12, and the end at 32 gives the 28-byte body. Adding or widening a field has to
// change table, struct and these numbers together.
static_assert(fields_end(GROUP_FIELDS) == 32 && fields_unpadded(GROUP_FIELDS) && sizeof(group_body) == 28);

#define F(member, type, file_offset) MODELDB_FIELD(object_body, member, type, file_offset)
// clang-format off
constexpr field OBJECT_FIELDS[] = {
    F(id, FIELD_BYTES, 4),           F(flags, FIELD_U32, 12),           F(priority, FIELD_I16, 16),
    F(transparency, FIELD_U16, 18),  F(special_effect1, FIELD_I16, 20), F(special_effect2, FIELD_I16, 22),
    F(significance, FIELD_I16, 24),  F(reserved, FIELD_I16, 26),
};
// clang-format on
#undef F
// Here the fields end at file offset 28, which is also the layout's minimum length, so a record of
// accepted length holds all of them.
static_assert(fields_end(OBJECT_FIELDS) == 28 && fields_unpadded(OBJECT_FIELDS) && sizeof(object_body) == 24);

#define F(member, type, file_offset) MODELDB_FIELD(lod_body, member, type, file_offset)
// clang-format off
constexpr field LOD_FIELDS[] = {
    F(id, FIELD_BYTES, 4),           F(reserved, FIELD_I32, 12),         F(switch_in, FIELD_F64, 16),
    F(switch_out, FIELD_F64, 24),    F(special_effect1, FIELD_I16, 32),  F(special_effect2, FIELD_I16, 34),
    F(flags, FIELD_I32, 36),         F(center_x, FIELD_F64, 40),         F(center_y, FIELD_F64, 48),
    F(center_z, FIELD_F64, 56),      F(transition_range, FIELD_F64, 64),
};
// clang-format on
#undef F
// fields_unpadded is left out because the double switch_in must be aligned: id and reserved end at
// body offset 12, and 4 padding bytes move switch_in to 16. A platform that aligns doubles to 4
// bytes would stop here at compile time.
static_assert(fields_end(LOD_FIELDS) == 72 && offsetof(lod_body, switch_in) == 16 && sizeof(lod_body) == 72);

#define F(member, type, file_offset) MODELDB_FIELD(external_reference_body, member, type, file_offset)
// clang-format off
constexpr field EXTERNAL_REFERENCE_FIELDS[] = {
    F(path, FIELD_BYTES, 4),       F(reserved1, FIELD_U8, 204),  F(reserved2, FIELD_U8, 205),
    F(reserved3, FIELD_I16, 206),  F(reserved4, FIELD_I16, 208), F(reserved5, FIELD_I32, 210),
};
// clang-format on
#undef F
// The four small fields end at body offset 206, so reserved5 is aligned up to 208 although its
// file offset is 210. Up to reserved4 body offset is file offset less 4; for reserved5 it is file
// offset less 2.
static_assert(fields_end(EXTERNAL_REFERENCE_FIELDS) == 214 && offsetof(external_reference_body, reserved5) == 208 &&
              sizeof(external_reference_body) == 212);

#define F(member, type, file_offset) MODELDB_FIELD(instance_body, member, type, file_offset)
// One table serves both instance layouts below, so a change to it alters definitions and
// references alike.
constexpr field INSTANCE_FIELDS[] = {F(reserved, FIELD_I16, 4), F(instance_number, FIELD_I16, 6)};
#undef F
static_assert(fields_end(INSTANCE_FIELDS) == 8 && fields_unpadded(INSTANCE_FIELDS));

// Shared by all six layouts in this file.
constexpr record_message NO_MEMORY = {9, "memory allocation problem (returned NULL)"};

}  // namespace

// The layouts stand outside the unnamed namespace because other sources use them. A constexpr
// object would have internal linkage by default; the extern declarations in records/layouts.h,
// included above, give it external linkage. min_length is 28 although the fields run to 32, so a
// group of 28 bytes is accepted and its reserved3 reads as zero.
constexpr record_layout GROUP_LAYOUT = record_layout_of<GROUP_FIELDS>({
    .opcode = OPCODE_GROUP,
    .name = "Group",
    .min_length = 28,
    .body_size = sizeof(group_body),
    .load_guard = {9, "tried group load method for node of type %d."},
    .too_short = {3, "no support for so short (%d bytes) group nodes."},
    .no_memory = NO_MEMORY,
    .save_guard = {3, "tried group save method on node of type %d."},
});
// Checks the plan computed at compile time from the field table: it must reach the end of
// reserved3, 4 bytes past min_length.
static_assert(GROUP_LAYOUT.plan.file_end == 32);

// The object's short-record text says "bytes short" but is filled with the length.
constexpr record_layout OBJECT_LAYOUT = record_layout_of<OBJECT_FIELDS>({
    .opcode = OPCODE_OBJECT,
    .name = "Object",
    .min_length = 28,
    .body_size = sizeof(object_body),
    .load_guard = {9, "tried object load method on node of type %d."},
    .too_short = {6, "object node of unsupported length (%d bytes short)."},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried object save method on node of type %d."},
});
static_assert(OBJECT_LAYOUT.plan.file_end == 28);

// body_size is 72 although only 68 bytes of fields follow file offset 4; the other 4 are the
// padding before switch_in.
constexpr record_layout LOD_LAYOUT = record_layout_of<LOD_FIELDS>({
    .opcode = OPCODE_LOD,
    .name = "Level-Of-Detail",
    .min_length = 72,
    .body_size = sizeof(lod_body),
    .load_guard = {9, "tried level of detail node load method on node of type %d."},
    .too_short = {9, "level of detail node too short (%d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried level of detail save method on node of type %d."},
});
static_assert(LOD_LAYOUT.plan.file_end == 72);

// The two values of 212 are unrelated: min_length counts file bytes from the record's start, while
// body_size is the struct with its padding. A record of exactly 212 bytes ends in the middle of
// reserved5 (file offsets 210 to 213), so that field stays zero and the two bytes present are kept
// as raw remainder.
constexpr record_layout EXTERNAL_REFERENCE_LAYOUT = record_layout_of<EXTERNAL_REFERENCE_FIELDS>({
    .opcode = OPCODE_EXTERNAL_REFERENCE,
    .name = "External Reference",
    .min_length = 212,
    .body_size = sizeof(external_reference_body),
    .load_guard = {9, "tried external reference node load method on node of type %d."},
    .too_short = {9, "external reference node too short (%d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "tried external reference save method on node of type %d."},
});
static_assert(EXTERNAL_REFERENCE_LAYOUT.plan.file_end == 214);

// Instance records shorter than 8 bytes cannot hold their instance number: refused like
// the other types' short records, rather than read beyond the record.
constexpr record_layout INSTANCE_DEFINITION_LAYOUT = record_layout_of<INSTANCE_FIELDS>({
    .opcode = OPCODE_INSTANCE_DEFINITION,
    .name = "Instance Definition",
    .min_length = 8,
    .body_size = sizeof(instance_body),
    .load_guard = {9, "tried instance definition load method for node of type %d."},
    .too_short = {9, "instance definition node too short (%d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "instance definition save method on node of type %d."},
});
// The end of the fields equals min_length, and instance_number tests for the same 8 bytes; the
// three have to stay in step.
static_assert(INSTANCE_DEFINITION_LAYOUT.plan.file_end == 8);

// Differs from the definition's layout only in opcode, name and message texts.
constexpr record_layout INSTANCE_REFERENCE_LAYOUT = record_layout_of<INSTANCE_FIELDS>({
    .opcode = OPCODE_INSTANCE_REFERENCE,
    .name = "Instance Reference",
    .min_length = 8,
    .body_size = sizeof(instance_body),
    .load_guard = {9, "tried instance reference load method for node of type %d."},
    .too_short = {9, "instance reference node too short (%d bytes)"},
    .no_memory = NO_MEMORY,
    .save_guard = {9, "instance reference save method on node of type %d."},
});
static_assert(INSTANCE_REFERENCE_LAYOUT.plan.file_end == 8);

namespace {

// These entry guards are separate from the load and save guards in the layouts, so a message tells
// which method met the wrong node type.
constexpr record_message LOD_ENTRY_GUARD = {9, "level of detail entry state method on node of type %d."};
constexpr record_message EXTERNAL_REFERENCE_ENTRY_GUARD = {9,
                                                           "external reference entry state method on node of type %d."};
constexpr record_message INSTANCE_DEFINITION_ENTRY_GUARD = {
    9, "instance definition entry state method tried on node of type %d."};

// The instance number of a definition or reference node; false when it has none (a
// hand-made node without body or shorter than the field).
bool instance_number(const node *n, int16_t *number) {
    // length counts from the start of the record, so 8 is the file offset just behind
    // instance_number (6 + 2). On false, *number is left unset.
    if (!n || !n->body || n->length < 8) return false;
    *number = ((const instance_body *)n->body)->instance_number;
    return true;
}

}  // namespace

// Loads take the layout as a template argument and are compiled for it; saves pass it as an
// ordinary argument and have no use for the state.
int group_load(node *n, state *s, bfile *f) { return record_load_of<GROUP_LAYOUT>(n, s, f); }
int group_save(node *n, state *, bfile *f) { return record_save(GROUP_LAYOUT, n, f); }
int object_load(node *n, state *s, bfile *f) { return record_load_of<OBJECT_LAYOUT>(n, s, f); }
int object_save(node *n, state *, bfile *f) { return record_save(OBJECT_LAYOUT, n, f); }
int lod_load(node *n, state *s, bfile *f) { return record_load_of<LOD_LAYOUT>(n, s, f); }
int lod_save(node *n, state *, bfile *f) { return record_save(LOD_LAYOUT, n, f); }
int external_reference_load(node *n, state *s, bfile *f) { return record_load_of<EXTERNAL_REFERENCE_LAYOUT>(n, s, f); }
int external_reference_save(node *n, state *, bfile *f) { return record_save(EXTERNAL_REFERENCE_LAYOUT, n, f); }
// Loading does not list the definition in the state; instance_definition_entry does that during a
// walk.
int instance_definition_load(node *n, state *s, bfile *f) {
    return record_load_of<INSTANCE_DEFINITION_LAYOUT>(n, s, f);
}
int instance_definition_save(node *n, state *, bfile *f) { return record_save(INSTANCE_DEFINITION_LAYOUT, n, f); }
int instance_reference_load(node *n, state *s, bfile *f) { return record_load_of<INSTANCE_REFERENCE_LAYOUT>(n, s, f); }
int instance_reference_save(node *n, state *, bfile *f) { return record_save(INSTANCE_REFERENCE_LAYOUT, n, f); }

// The type is not compared: the walks call these for objects only. A node without the
// object's fields (no body, or shorter than an object record) leaves the state alone.
void object_entry(node *n, state *s) {
    // n itself must not be null. The limit is the full 28 bytes, although flags and transparency
    // would already be covered by 20.
    if (!n->body || n->length < OBJECT_LAYOUT.min_length) return;
    const object_body *o = (const object_body *)n->body;
    // object_exit does not reset the flags, so they remain in the state until another object's
    // entry overwrites them.
    s->object_flags = o->flags;
    s->object_transparency = o->transparency;
}

// Runs without looking at the node, so the transparency returns to 0 (opaque) even if the entry
// skipped an object without fields.
void object_exit(node *, state *s) { s->object_transparency = 0; }

// The result of the check is dropped on purpose of having no follow-up: a level of detail changes
// nothing in the state, and a wrong type is only reported.
void lod_entry(node *n, state *) { record_check_type(n, LOD_LAYOUT.opcode, LOD_ENTRY_GUARD); }

// As for the level of detail, only the type is checked; the referenced path is not opened here.
void external_reference_entry(node *n, state *) {
    record_check_type(n, EXTERNAL_REFERENCE_LAYOUT.opcode, EXTERNAL_REFERENCE_ENTRY_GUARD);
}

void instance_definition_entry(node *n, state *s) {
    // A node of another type must not reach the list, since look-ups read list members as instance
    // bodies.
    if (!record_check_type(n, INSTANCE_DEFINITION_LAYOUT.opcode, INSTANCE_DEFINITION_ENTRY_GUARD)) return;
    state_add_instance_definition(s, n);
}

// The reference's own type is not checked; any node with an instance body will do, and one without
// a number gives null. Definitions have to be entered before this is called, as only those already
// listed can be found.
node *state_find_instance_definition(state *s, const node *reference) {
    int16_t wanted;
    if (!instance_number(reference, &wanted)) return nullptr;
    // The cast takes the number as unsigned 16 bits: a stored -1 is looked up as 65535 and not as
    // a negative value.
    return state_first_instance_definition(s, (uint16_t)wanted);
}

}  // namespace modeldb
