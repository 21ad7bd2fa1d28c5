// Header record: decoded field for field, written back the same, registered by walks.
#include "records/header.h"

#include <cstring>

#include "model/node.h"
#include "model/state.h"
#include "records/layouts.h"
#include "support/array.h"
#include "support/diag.h"

namespace modeldb {

namespace {

// Loads and saves the database header through a field table, registers it with the state during a
// walk, and copies it into another model. Loading and saving share one layout, and cloning asks
// that same layout for the body size, so the three agree on where decoded fields end and raw bytes
// begin. Entering the header also resets the state's materials and gives the model its format
// revision.
#define F(member, type, file_offset) MODELDB_FIELD(header_body, member, type, file_offset)
// Reserved rows span several elements, each decoded on its own: reserved1 fills file offsets 68 to
// 92 as six 4-byte integers, so a header cut at 80 bytes gets three of them decoded.
constexpr field HEADER_FIELDS[] = {
    F(id, FIELD_BYTES, 4),
    F(format_revision, FIELD_I32, 12),
    F(edit_revision, FIELD_I32, 16),
    F(date_time, FIELD_BYTES, 20),
    F(next_group_id, FIELD_I16, 52),
    F(next_lod_id, FIELD_I16, 54),
    F(next_object_id, FIELD_I16, 56),
    F(next_face_id, FIELD_I16, 58),
    F(unit_multiplier, FIELD_I16, 60),
    F(vertex_units, FIELD_U8, 62),
    F(texwhite, FIELD_U8, 63),
    F(flags, FIELD_U32, 64),
    F(reserved1, FIELD_I32, 68),
    F(projection, FIELD_I32, 92),
    F(reserved2, FIELD_I32, 96),
    F(next_dof_id, FIELD_I16, 124),
    F(vertex_storage, FIELD_I16, 126),
    F(database_origin, FIELD_I32, 128),
    F(southwest_x, FIELD_F64, 132),
    F(southwest_y, FIELD_F64, 140),
    F(delta_x, FIELD_F64, 148),
    F(delta_y, FIELD_F64, 156),
    F(next_sound_id, FIELD_I16, 164),
    F(next_path_id, FIELD_I16, 166),
    F(reserved3, FIELD_I32, 168),
    F(next_clip_id, FIELD_I16, 176),
    F(next_text_id, FIELD_I16, 178),
    F(next_bsp_id, FIELD_I16, 180),
    F(next_switch_id, FIELD_I16, 182),
    F(reserved4, FIELD_I32, 184),
    F(southwest_lat, FIELD_F64, 188),
    F(southwest_lon, FIELD_F64, 196),
    F(northeast_lat, FIELD_F64, 204),
    F(northeast_lon, FIELD_F64, 212),
    F(origin_lat, FIELD_F64, 220),
    F(origin_lon, FIELD_F64, 228),
    F(lambert_upper_lat, FIELD_F64, 236),
    F(lambert_lower_lat, FIELD_F64, 244),
    F(next_light_source_id, FIELD_I16, 252),
    F(next_light_point_id, FIELD_I16, 254),
    F(next_road_id, FIELD_I16, 256),
    F(next_cat_id, FIELD_I16, 258),
    F(reserved5, FIELD_I16, 260),
    F(earth_model, FIELD_I32, 268),
    F(next_adaptive_id, FIELD_I16, 272),
    F(next_curve_id, FIELD_I16, 274),
    F(utm_zone, FIELD_I16, 276),
};
#undef F

// The last entry, utm_zone, ends at 276 + 2 = 278. A gap or overlap makes fields_end return 0, so
// a reserved row of the wrong size stops the build here.
static_assert(fields_end(HEADER_FIELDS) == HEADER_DECODED_END, "header fields run unbroken to utm_zone");
// The header has no padding: every field sits at body offset file offset - 4.
static_assert(fields_unpadded(HEADER_FIELDS), "header body mirrors the record");

constexpr record_message ENTRY_GUARD = {9, "header entry state method tried on node of type %d."};
constexpr const char *CLONE_NO_MEMORY = "memory allocation failure (returned NULL)";

}  // namespace

// No minimum length is named, unlike for faces and matrices, so code reading a header body has to
// test the length before trusting a field.
constexpr record_layout HEADER_LAYOUT = record_layout_of<HEADER_FIELDS>({
    .opcode = OPCODE_HEADER,
    .name = "Header",
    .body_size = sizeof(header_body),
    .load_guard = {9, "tried header load method for node of type %d."},
    .no_memory = {9, "memory allocation problem (returned NULL)"},
    .save_guard = {9, "tried header save method on node of type %d."},
});
static_assert(HEADER_LAYOUT.plan.file_end == HEADER_DECODED_END);

int header_load(node *n, state *s, bfile *f) { return record_load_of<HEADER_LAYOUT>(n, s, f); }
int header_save(node *n, state *, bfile *f) { return record_save(HEADER_LAYOUT, n, f); }

void header_entry(node *n, state *s) {
    if (!record_check_type(n, OPCODE_HEADER, ENTRY_GUARD)) return;
    // Entering the same header again is accepted and repeats the steps below; a second, different
    // header is refused before it changes the state or the model's revision.
    if (s->header && s->header != n) return diag_error(9, "header entry: a header node is already registered");
    s->header = n;
    // Registration and this reset come before the model test, so they take effect even when the
    // state has no model.
    array_set_count(s->materials, 0);
    if (!s->model) return diag_error(9, "model is ");
    // A header cut before the revision's last byte holds raw bytes (or nothing) there.
    bool decoded = n->body && n->length >= offsetof(header_body, format_revision) + 4 + 4;
    // The revision sits at body offset 8, so the test asks for a length of 8 + 4 + 4 = 16; at 15
    // the model gets 0 instead of a value left from before. The cast keeps the low 16 bits.
    s->model->format_revision = decoded ? (uint16_t)((const header_body *)n->body)->format_revision : 0;
}

// Copies opcode, length and body but no links to other nodes, so placing the clone in a tree is
// left to the caller. Returns null when either allocation fails.
node *header_clone(node *n, model *, model *target) {
    node *copy = model_node_new(target);
    if (!copy) {
        diag_error(9, "%s", CLONE_NO_MEMORY);
        return nullptr;
    }
    copy->opcode = n->opcode;
    copy->length = n->length;
    if (n->body) {
        // The size header_load gives a body of this length.
        uint32_t size = record_body_size(HEADER_LAYOUT, n->length);
        // Allocated through the target, not the source model, since the clone belongs there.
        copy->body = model_body_new(target, copy, size);
        if (!copy->body) {
            diag_error(9, "%s", CLONE_NO_MEMORY);
            // Only a node without NODE_POOLED is released one by one; a pooled one is left where
            // it is.
            if (!(copy->flags & NODE_POOLED)) node_free(copy);
            return nullptr;
        }
        // Copies decoded fields and raw remainder alike. The size comes from n->length, so that
        // must still be the length the source body was allocated for, or the copy reads past its
        // end.
        std::memcpy(copy->body, n->body, size);
    }
    return copy;
}

}  // namespace modeldb
