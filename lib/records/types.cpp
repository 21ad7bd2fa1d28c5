// The record types with methods: one table, registered in this order over the plain
// descriptors of the static table.
#include "init.h"
#include "model/nodeinfo.h"
#include "records/face.h"
#include "records/header.h"
#include "records/hierarchy.h"
#include "records/layouts.h"
#include "records/palette.h"
#include "records/records.h"
#include "records/vertex.h"
#include "records/vertex_list.h"

namespace modeldb {

namespace {

// A type's layout gives its opcode and name; `codec`: the codec runs its load and save
// (record_layout_find gives it).
struct record_type {
    // Must not be null: registration and the look-up both dereference it without a check.
    const record_layout *layout;
    uint16_t flags;
    // The methods default to null so that a row can stop early: the group row names only load and
    // save, which leaves entry, exit and clone null and `codec` true.
    nodeinfo_load load = nullptr;
    // Vertex kinds inside a palette block are written through the save method registered for their
    // opcode, so a change here also changes how the vertex palette writes its records.
    nodeinfo_save save = nullptr;
    nodeinfo_state entry = nullptr;
    nodeinfo_state exit = nullptr;
    nodeinfo_clone clone = nullptr;
    // Being the last member, it can only be turned off by a row that spells out every method
    // before it, nulls included. The push and pop rows do so, and so does the vertex palette,
    // whose layout holds just an opcode and a name while its own load and save handle the block.
    bool codec = true;
};

constexpr uint16_t PUSH = NODEINFO_CONTROL | NODEINFO_PUSH, POP = NODEINFO_CONTROL | NODEINFO_POP;
// An obsolete kind keeps the vertex bit, so a test for that bit alone matches both sorts.
constexpr uint16_t VERTEX = NODEINFO_VERTEX, OBSOLETE_VERTEX = NODEINFO_VERTEX | NODEINFO_OBSOLETE;

// Rows are positional: a method put one place off lands in another slot, and where the two slots
// share a function type the compiler accepts it.
const record_type TYPES[] = {
    {&HEADER_LAYOUT, NODEINFO_PRIMARY, header_load, header_save, header_entry, nullptr, header_clone},
    {&GROUP_LAYOUT, NODEINFO_PRIMARY, group_load, group_save},
    {&OBJECT_LAYOUT, NODEINFO_PRIMARY, object_load, object_save, object_entry, object_exit},
    {&FACE_LAYOUT, NODEINFO_PRIMARY, face_load, face_save},
    {&PUSH_ATTRIBUTE_LAYOUT, PUSH, nullptr, nullptr, push_attribute_entry, nullptr, nullptr, false},
    {&POP_ATTRIBUTE_LAYOUT, POP, nullptr, nullptr, nullptr, pop_attribute_exit, nullptr, false},
    {&PUSH_EXTENSION_LAYOUT, PUSH, nullptr, nullptr, push_extension_entry, nullptr, nullptr, false},
    {&POP_EXTENSION_LAYOUT, POP, nullptr, nullptr, nullptr, pop_extension_exit, nullptr, false},
    {&PUSH_LEVEL_LAYOUT, PUSH, nullptr, nullptr, push_level_entry, nullptr, nullptr, false},
    {&POP_LEVEL_LAYOUT, POP, nullptr, nullptr, nullptr, pop_level_exit, nullptr, false},
    {&PUSH_SUBFACE_LAYOUT, PUSH, nullptr, nullptr, push_subface_entry, nullptr, nullptr, false},
    {&POP_SUBFACE_LAYOUT, POP, nullptr, nullptr, nullptr, pop_subface_exit, nullptr, false},
    {&VERTEX_PALETTE_LAYOUT, NODEINFO_ANCILLARY, vertex_palette_load, vertex_palette_save, vertex_palette_entry,
     nullptr, vertex_palette_clone, false},
    {&VERTEX_COLOR_LAYOUT, VERTEX, vertex_color_load, vertex_color_save},
    {&VERTEX_COLOR_OBS_LAYOUT, OBSOLETE_VERTEX, vertex_color_obs_load, vertex_color_obs_save},
    {&VERTEX_NORMAL_LAYOUT, VERTEX, vertex_normal_load, vertex_normal_save},
    {&VERTEX_NORMAL_OBS_LAYOUT, OBSOLETE_VERTEX, vertex_normal_obs_load, vertex_normal_obs_save},
    {&VERTEX_NORMAL_TEXTURE_LAYOUT, VERTEX, vertex_normal_texture_load, vertex_normal_texture_save},
    {&VERTEX_TEXTURE_LAYOUT, VERTEX, vertex_texture_load, vertex_texture_save},
    {&VERTEX_LIST_LAYOUT, NODEINFO_PRIMARY, vertex_list_load, vertex_list_save},
    {&MORPH_VERTEX_LIST_LAYOUT, NODEINFO_PRIMARY, morph_vertex_list_load, morph_vertex_list_save},
    {&COLOR_PALETTE_LAYOUT, NODEINFO_ANCILLARY, color_palette_load, color_palette_save, color_palette_entry},
    {&MATERIAL_LAYOUT, NODEINFO_ANCILLARY, material_load, material_save, material_entry},
    {&TEXTURE_LAYOUT, NODEINFO_ANCILLARY, texture_load, texture_save, texture_entry},
    {&MATERIAL_PALETTE_LAYOUT, NODEINFO_OBSOLETE | NODEINFO_ANCILLARY, material_palette_load, material_palette_save,
     material_palette_entry},
    {&INSTANCE_DEFINITION_LAYOUT, NODEINFO_CONTROL | NODEINFO_INSTANCE_DEFINITION, instance_definition_load,
     instance_definition_save, instance_definition_entry},
    {&INSTANCE_REFERENCE_LAYOUT, NODEINFO_CONTROL | NODEINFO_REFERENCE, instance_reference_load,
     instance_reference_save},
    {&MATRIX_LAYOUT, NODEINFO_ANCILLARY | NODEINFO_TRANSFORM, matrix_load, matrix_save, matrix_entry},
    {&EXTERNAL_REFERENCE_LAYOUT, NODEINFO_PRIMARY | NODEINFO_REFERENCE, external_reference_load,
     external_reference_save, external_reference_entry},
    {&LOD_LAYOUT, NODEINFO_PRIMARY, lod_load, lod_save, lod_entry},
};

}  // namespace

void record_types_register() {
    for (const record_type &t : TYPES) {
        // Built anew on each pass and gone at its end, so its address is good only during the call
        // below. `codec` is not carried over; record_layout_find is how to learn it.
        nodeinfo d{.opcode = t.layout->opcode,
                   .flags = t.flags,
                   .name = t.layout->name,
                   .load = t.load,
                   .save = t.save,
                   .entry_state = t.entry,
                   .exit_state = t.exit,
                   .clone = t.clone};
        nodeinfo_register(&d);
    }
}

// Answers from the fixed table, not from the registered descriptors, so replacing a type's save
// method later does not change the result. The layout stays owned by its record's code.
const record_layout *record_layout_find(uint16_t opcode) {
    for (const record_type &t : TYPES)
        if (t.codec && t.layout->opcode == opcode) return t.layout;
    // Null covers two cases: an opcode that is not in the table, and one listed with `codec`
    // false, such as the vertex palette's.
    return nullptr;
}

}  // namespace modeldb
