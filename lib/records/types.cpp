// The record types with methods: one table, registered in this order over the plain
// descriptors of the static table.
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
// (record_layout_find gives it) and its decoding from memory. `registers`: its state
// methods register something in the model or post a message during a walk (a second
// header, colour palette or material palette is refused with a message, the first header
// sets the model's format revision, each vertex palette becomes the model's); the threaded
// save runs them again on the caller's thread, in walk order.
struct record_type {
    const record_layout *layout;
    uint16_t flags;
    nodeinfo_load load = nullptr;
    nodeinfo_save save = nullptr;
    nodeinfo_state entry = nullptr;
    nodeinfo_state exit = nullptr;
    nodeinfo_clone clone = nullptr;
    bool registers = false;
    bool codec = false;
    nodeinfo_decode decode = nullptr;  // the codec's for a codec type
    const nodeinfo_block *block = nullptr;
};

template <const record_layout &L>
uint32_t codec_decode(node *n, model *m, const uint8_t *record, uint64_t available) {
    return record_decode(L, n, m, record, available);
}

// A type whose load and save the codec runs.
template <const record_layout &L>
constexpr record_type codec_type(uint16_t flags, nodeinfo_load load, nodeinfo_save save, nodeinfo_state entry = nullptr,
                                 nodeinfo_state exit = nullptr, nodeinfo_clone clone = nullptr,
                                 bool registers = false) {
    return record_type{&L, flags, load, save, entry, exit, clone, registers, true, codec_decode<L>};
}

constexpr bool REGISTERS = true;

constexpr uint16_t PUSH = NODEINFO_CONTROL | NODEINFO_PUSH, POP = NODEINFO_CONTROL | NODEINFO_POP;
// An obsolete kind keeps the vertex bit, so a test for that bit alone matches both sorts.
constexpr uint16_t VERTEX = NODEINFO_VERTEX, OBSOLETE_VERTEX = NODEINFO_VERTEX | NODEINFO_OBSOLETE;

const record_type TYPES[] = {
    codec_type<HEADER_LAYOUT>(NODEINFO_PRIMARY, header_load, header_save, header_entry, nullptr, header_clone,
                              REGISTERS),
    codec_type<GROUP_LAYOUT>(NODEINFO_PRIMARY, group_load, group_save),
    codec_type<OBJECT_LAYOUT>(NODEINFO_PRIMARY, object_load, object_save, object_entry, object_exit),
    codec_type<FACE_LAYOUT>(NODEINFO_PRIMARY, face_load, face_save),
    {&PUSH_ATTRIBUTE_LAYOUT, PUSH, nullptr, nullptr, push_attribute_entry},
    {&POP_ATTRIBUTE_LAYOUT, POP, nullptr, nullptr, nullptr, pop_attribute_exit},
    {&PUSH_EXTENSION_LAYOUT, PUSH, nullptr, nullptr, push_extension_entry},
    {&POP_EXTENSION_LAYOUT, POP, nullptr, nullptr, nullptr, pop_extension_exit},
    {&PUSH_LEVEL_LAYOUT, PUSH, nullptr, nullptr, push_level_entry},
    {&POP_LEVEL_LAYOUT, POP, nullptr, nullptr, nullptr, pop_level_exit},
    {&PUSH_SUBFACE_LAYOUT, PUSH, nullptr, nullptr, push_subface_entry},
    {&POP_SUBFACE_LAYOUT, POP, nullptr, nullptr, nullptr, pop_subface_exit},
    // The palette pulls the vertex records behind it into its own block: its own decoding.
    {&VERTEX_PALETTE_LAYOUT, NODEINFO_ANCILLARY, vertex_palette_load, vertex_palette_save, vertex_palette_entry,
     nullptr, vertex_palette_clone, REGISTERS, false, vertex_palette_decode, &VERTEX_PALETTE_BLOCK},
    codec_type<VERTEX_COLOR_LAYOUT>(VERTEX, vertex_color_load, vertex_color_save),
    codec_type<VERTEX_COLOR_OBS_LAYOUT>(OBSOLETE_VERTEX, vertex_color_obs_load, vertex_color_obs_save),
    codec_type<VERTEX_NORMAL_LAYOUT>(VERTEX, vertex_normal_load, vertex_normal_save),
    codec_type<VERTEX_NORMAL_OBS_LAYOUT>(OBSOLETE_VERTEX, vertex_normal_obs_load, vertex_normal_obs_save),
    codec_type<VERTEX_NORMAL_TEXTURE_LAYOUT>(VERTEX, vertex_normal_texture_load, vertex_normal_texture_save),
    codec_type<VERTEX_TEXTURE_LAYOUT>(VERTEX, vertex_texture_load, vertex_texture_save),
    codec_type<VERTEX_LIST_LAYOUT>(NODEINFO_PRIMARY, vertex_list_load, vertex_list_save),
    codec_type<MORPH_VERTEX_LIST_LAYOUT>(NODEINFO_PRIMARY, morph_vertex_list_load, morph_vertex_list_save),
    codec_type<COLOR_PALETTE_LAYOUT>(NODEINFO_ANCILLARY, color_palette_load, color_palette_save, color_palette_entry,
                                     nullptr, nullptr, REGISTERS),
    codec_type<MATERIAL_LAYOUT>(NODEINFO_ANCILLARY, material_load, material_save, material_entry),
    codec_type<TEXTURE_LAYOUT>(NODEINFO_ANCILLARY, texture_load, texture_save, texture_entry),
    codec_type<MATERIAL_PALETTE_LAYOUT>(NODEINFO_OBSOLETE | NODEINFO_ANCILLARY, material_palette_load,
                                        material_palette_save, material_palette_entry, nullptr, nullptr, REGISTERS),
    codec_type<INSTANCE_DEFINITION_LAYOUT>(NODEINFO_CONTROL | NODEINFO_INSTANCE_DEFINITION, instance_definition_load,
                                           instance_definition_save, instance_definition_entry),
    codec_type<INSTANCE_REFERENCE_LAYOUT>(NODEINFO_CONTROL | NODEINFO_REFERENCE, instance_reference_load,
                                          instance_reference_save),
    codec_type<MATRIX_LAYOUT>(NODEINFO_ANCILLARY | NODEINFO_TRANSFORM, matrix_load, matrix_save, matrix_entry),
    codec_type<EXTERNAL_REFERENCE_LAYOUT>(NODEINFO_PRIMARY | NODEINFO_REFERENCE, external_reference_load,
                                          external_reference_save, external_reference_entry),
    codec_type<LOD_LAYOUT>(NODEINFO_PRIMARY, lod_load, lod_save, lod_entry),
};

}  // namespace

void record_types_register() {
    for (const record_type &t : TYPES) {
        nodeinfo d{.opcode = t.layout->opcode,
                   .flags = t.flags,
                   .name = t.layout->name,
                   .load = t.load,
                   .save = t.save,
                   .entry_state = t.entry,
                   .exit_state = t.exit,
                   .clone = t.clone,
                   .min_length = t.layout->min_length,
                   .registers = t.registers,
                   .decode = t.decode,
                   .block = t.block};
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
