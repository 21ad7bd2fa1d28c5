// Header record (opcode 1): the root of every OpenFlight file.
//
// It identifies the database and carries the format revision that tells how the rest of
// the file is to be read (the colour word layout of faces changed at revision 1500).
#pragma once

#include <cstdint>

namespace modeldb {

struct node;
struct model;
struct state;
struct bfile;

// The decoded header: the record's fields from file offset 4 on, in file order and host
// byte order (body offset = file offset - 4). The raw remainder, every byte of the record
// behind the last field that its length fully covers, follows at body offset
// (file offset - 4): at HEADER_DECODED_END - 4 for a complete header, earlier (over the
// undecoded fields) for a shorter one. Fields beyond the record's length read as zero.
struct header_body {
    char id[8];  // database id text, not zero-terminated when it fills the field
    int32_t format_revision;
    int32_t edit_revision;
    char date_time[32];
    int16_t next_group_id;
    int16_t next_lod_id;
    int16_t next_object_id;
    int16_t next_face_id;
    int16_t unit_multiplier;
    uint8_t vertex_units;
    uint8_t texwhite;
    uint32_t flags;
    int32_t reserved1[6];
    int32_t projection;
    int32_t reserved2[7];
    int16_t next_dof_id;
    int16_t vertex_storage;  // 1: double precision
    int32_t database_origin;
    double southwest_x;
    double southwest_y;
    double delta_x;
    double delta_y;
    int16_t next_sound_id;
    int16_t next_path_id;
    int32_t reserved3[2];
    int16_t next_clip_id;
    int16_t next_text_id;
    int16_t next_bsp_id;
    int16_t next_switch_id;
    int32_t reserved4;
    double southwest_lat;
    double southwest_lon;
    double northeast_lat;
    double northeast_lon;
    double origin_lat;
    double origin_lon;
    double lambert_upper_lat;
    double lambert_lower_lat;
    int16_t next_light_source_id;
    int16_t next_light_point_id;
    int16_t next_road_id;
    int16_t next_cat_id;
    int16_t reserved5[4];
    int32_t earth_model;
    int16_t next_adaptive_id;
    int16_t next_curve_id;
    int16_t utm_zone;
};

// File offset behind utm_zone: later format revisions add fields from here on.
enum : uint16_t { HEADER_DECODED_END = 278 };

// A header of length 4 has no body.
int header_load(node *n, state *s, bfile *f);
int header_save(node *n, state *s, bfile *f);
// Registers the header in the state (the first one only), empties the state's list of
// material records and gives the model the low 16 bits of the format revision (0 when the
// record is too short to hold it).
void header_entry(node *n, state *s);
// A copy for the target model (its pool, else the heap): opcode, length and the whole
// body; no parent, no children.
node *header_clone(node *n, model *source, model *target);

}  // namespace modeldb
