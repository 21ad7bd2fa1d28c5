// Hierarchy records: group (2), object (4), level of detail (73), external reference (63),
// instance definition (62) and instance reference (61).
//
// Each body is a plain struct of the record's fields from file offset 4 on, in file order
// and host byte order, followed by the raw remainder: every byte of the record behind the
// last field that its length fully covers, right behind that field in the body. Group,
// object and instance bodies sit at body offset = file offset - 4; the level of detail and
// the external reference have padding before their aligned members (noted below). Fields
// beyond the record's length read as zero.
#pragma once

#include <cstdint>

namespace modeldb {

struct node;
struct state;
struct bfile;

// Group flags read by the converter.
enum : uint32_t {
    GROUP_FORWARD_ANIMATION = 0x40000000,
    GROUP_SWING_ANIMATION = 0x20000000,
};

struct group_body {  // at least 28 bytes on file
    char id[8];
    int16_t priority;
    int16_t reserved1;
    uint32_t flags;
    int16_t special_effect1;
    int16_t special_effect2;
    int16_t significance;
    uint8_t layer_code;
    uint8_t reserved2;
    int32_t reserved3;  // decoded from length 32 on
};

struct object_body {  // at least 28 bytes on file
    char id[8];
    uint32_t flags;
    int16_t priority;
    uint16_t transparency;  // 0 opaque to 65535 clear
    int16_t special_effect1;
    int16_t special_effect2;
    int16_t significance;
    int16_t reserved;
};

// 4 bytes of padding before switch_in: from there on body offset = file offset, and the
// raw remainder starts at body offset 72 (sizeof).
struct lod_body {  // at least 72 bytes on file
    char id[8];
    int32_t reserved;
    double switch_in;
    double switch_out;
    int16_t special_effect1;
    int16_t special_effect2;
    int32_t flags;
    double center_x;
    double center_y;
    double center_z;
    double transition_range;
};

// 2 bytes of padding before reserved5 (body offset 208, file offset 210); the raw
// remainder of a 212-byte record lies in that padding, that of a longer one at 212.
struct external_reference_body {  // at least 212 bytes on file
    char path[200];               // file name of the referenced database, zero-terminated
    uint8_t reserved1;
    uint8_t reserved2;
    int16_t reserved3;
    int16_t reserved4;
    int32_t reserved5;  // decoded from length 214 on
};

// Instance definitions and references share one layout; records shorter than 8 bytes are
// refused, so both fields are always there.
struct instance_body {
    int16_t reserved;
    int16_t instance_number;  // links references to their definition
};

int group_load(node *n, state *s, bfile *f);
int group_save(node *n, state *s, bfile *f);
int object_load(node *n, state *s, bfile *f);
int object_save(node *n, state *s, bfile *f);
// The object's flags and transparency enter the state for the object itself; its exit
// clears the transparency again before the walk goes down into the object's children.
void object_entry(node *n, state *s);
void object_exit(node *n, state *s);
int lod_load(node *n, state *s, bfile *f);
int lod_save(node *n, state *s, bfile *f);
void lod_entry(node *n, state *s);
int external_reference_load(node *n, state *s, bfile *f);
int external_reference_save(node *n, state *s, bfile *f);
void external_reference_entry(node *n, state *s);
int instance_definition_load(node *n, state *s, bfile *f);
int instance_definition_save(node *n, state *s, bfile *f);
// Lists the definition in the state once, so that later references find it.
void instance_definition_entry(node *n, state *s);
int instance_reference_load(node *n, state *s, bfile *f);
int instance_reference_save(node *n, state *s, bfile *f);

// The first instance definition entered in this walk whose instance number equals the
// reference's, or null.
node *state_find_instance_definition(state *s, const node *reference);

}  // namespace modeldb
