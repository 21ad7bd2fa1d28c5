// Scene builders: the OpenFlight records a converter test or a sample needs, written with
// the fixture builder in a line each. Lengths are the current format's: face 80, group 32,
// object 28, vertex 68/69/70/71 of 40/56/64/48 bytes, matrix 68, material 84, texture 216.
#pragma once

#include <string>
#include <vector>

#include "fixture.h"

namespace scene {

struct vtx {
    double x, y, z;
    uint16_t kind = 68;
    uint16_t color = 0;       // colour word
    uint16_t flags = 0x2000;  // no colour: the face's
    uint32_t packed = 0;
    float normal[3] = {0, 0, 1};
    float u = 0, v = 0;
    uint32_t color_index = 0;  // 32-bit colour reference (format 1500 and later)
    uint16_t length = 0;       // cut the record to this length; 0 keeps the kind's whole record
};

inline uint16_t vertex_length(uint16_t kind) {
    switch (kind) {
        case 69: return 56;
        case 70: return 64;
        case 71: return 48;
        default: return 40;
    }
}

inline uint16_t vertex_length(const vtx &v) { return v.length ? v.length : vertex_length(v.kind); }

inline void vertex(fixture::builder &b, const vtx &v) {
    size_t start = b.size();
    b.begin(v.kind).u16(v.color).u16(v.flags).f64(v.x).f64(v.y).f64(v.z);
    if (v.kind == 69 || v.kind == 70) b.f32(v.normal[0]).f32(v.normal[1]).f32(v.normal[2]);
    if (v.kind == 70 || v.kind == 71) b.f32(v.u).f32(v.v);
    b.u32(v.packed).u32(v.color_index);
    if (v.kind == 69 || v.kind == 70) b.u32(0);
    if (v.length) b.truncate(start + v.length);
    b.end();
}

// A vertex palette holding the vertices; returns their palette offsets.
inline std::vector<int32_t> palette(fixture::builder &b, const std::vector<vtx> &vs) {
    std::vector<int32_t> offsets;
    int32_t at = 8;
    for (auto &v : vs) {
        offsets.push_back(at);
        at += vertex_length(v);
    }
    b.begin(67).i32(at).end();
    for (auto &v : vs) vertex(b, v);
    return offsets;
}

struct face_spec {
    std::string id = "f";
    uint32_t color_index = 0xFFFFFFFF;  // 32-bit colour reference (format 1500 and later)
    uint16_t color_name = 0;            // 16-bit colour reference (before 1500)
    int16_t texture = -1;
    int16_t material = -1;
    uint16_t transparency = 0;
    uint32_t flags = 0;
    uint8_t light_mode = 0;
    uint32_t packed = 0;
    uint8_t draw_type = 0;  // 0 solid culled, 1 solid both sides, 2/3 wireframe, 8-10 light points
};

// A face record of 80 bytes.
inline void face(fixture::builder &b, const face_spec &f) {
    b.begin(5).text(f.id, 8).i32(0).i16(0).u8(f.draw_type).u8(0).u16(f.color_name).u16(0).u8(0).u8(0).i16(-1);
    b.i16(f.texture).i16(f.material).i16(0).i16(0).i32(0).u16(f.transparency).u8(0).u8(0);
    b.u32(f.flags).u8(f.light_mode).u8(0).u16(0).u32(0);
    b.u32(f.packed).u32(0xFFFFFFFFu).i16(-1).i16(0).u32(f.color_index).u32(0xFFFFFFFFu).i16(0).i16(-1).end();
}

inline void vertex_list(fixture::builder &b, const std::vector<int32_t> &offsets) {
    b.begin(72);
    for (int32_t o : offsets) b.i32(o);
    b.end();
}

// A face with its own level: Face, Push Level, Vertex List, Pop Level.
inline void polygon(fixture::builder &b, const face_spec &f, const std::vector<int32_t> &offsets) {
    face(b, f);
    b.push();
    vertex_list(b, offsets);
    b.pop();
}

inline void group(fixture::builder &b, const std::string &id, uint32_t flags = 0) {
    b.begin(2).text(id, 8).i16(0).i16(0).u32(flags).i16(0).i16(0).i16(0).u8(0).u8(0).i32(0).end();
}

inline void object(fixture::builder &b, const std::string &id, uint32_t flags = 0, uint16_t transparency = 0) {
    b.begin(4).text(id, 8).u32(flags).i16(0).u16(transparency).i16(0).i16(0).i16(0).i16(0).end();
}

// A matrix record: 16 singles row by row, translation in the last row as on file.
inline void matrix(fixture::builder &b, const std::vector<float> &rows) {
    b.begin(49);
    for (float f : rows) b.f32(f);
    b.end();
}
inline void translate(fixture::builder &b, float x, float y, float z) {
    matrix(b, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1});
}

// A level of detail of 80 bytes: shown from switch_out up to switch_in.
inline void lod(fixture::builder &b, const std::string &id, double switch_in, double switch_out) {
    b.begin(73).text(id, 8).i32(0).f64(switch_in).f64(switch_out).i16(0).i16(0).i32(0);
    b.f64(0).f64(0).f64(0).f64(0).zeros(8).end();
}

// An external reference of 216 bytes naming another database.
inline void external_reference(fixture::builder &b, const std::string &path) {
    b.begin(63).text(path, 200).zeros(12).end();
}

inline void instance_definition(fixture::builder &b, int16_t number) { b.begin(62).i16(0).i16(number).end(); }
inline void instance_reference(fixture::builder &b, int16_t number) { b.begin(61).i16(0).i16(number).end(); }

// A colour palette of 1024 packed colours (missing ones 0) and no names.
inline void color_palette(fixture::builder &b, const std::vector<uint32_t> &colors) {
    b.begin(32).zeros(128);
    for (size_t i = 0; i < 1024; i++) b.u32(i < colors.size() ? colors[i] : 0);
    b.u32(0).end();
}

struct material_spec {
    uint32_t index = 0;
    float ambient[3] = {0.2f, 0.2f, 0.2f};
    float diffuse[3] = {0.8f, 0.8f, 0.8f};
    float specular[3] = {0, 0, 0};
    float emissive[3] = {0, 0, 0};
    float shininess = 0;
    float alpha = 1;
};

inline void material(fixture::builder &b, const material_spec &m) {
    b.begin(113).u32(m.index).text("material", 12).u32(0);
    for (const float *c : {m.ambient, m.diffuse, m.specular, m.emissive}) b.f32(c[0]).f32(c[1]).f32(c[2]);
    b.f32(m.shininess).f32(m.alpha).u32(0).end();
}

inline void texture(fixture::builder &b, const std::string &file, int32_t pattern) {
    b.begin(64).text(file, 200).i32(pattern).i32(0).i32(0).end();
}

// Packed colour: red in bits 0-7, green 8-15, blue 16-23, top byte set.
inline uint32_t packed(int r, int g, int b) { return 0xFF000000u | (uint32_t)b << 16 | (uint32_t)g << 8 | (uint32_t)r; }

// A Morph Vertex List: its 32-bit words as given, read in pairs (the first offset of a pair
// is the vertex drawn); an odd last word belongs to no pair.
inline void morph_vertex_list(fixture::builder &b, const std::vector<int32_t> &words) {
    b.begin(89);
    for (int32_t w : words) b.i32(w);
    b.end();
}

// The obsolete Material Palette (66): one 184-byte entry per material, entry k being
// material index k (colours, shininess, alpha, flags, a name of 12 bytes, 28 spare words).
inline void material_palette(fixture::builder &b, const std::vector<material_spec> &entries) {
    b.begin(66);
    for (const material_spec &m : entries) {
        for (const float *c : {m.ambient, m.diffuse, m.specular, m.emissive}) b.f32(c[0]).f32(c[1]).f32(c[2]);
        b.f32(m.shininess).f32(m.alpha).u32(0).text("old", 12).zeros(28 * 4);
    }
    b.end();
}

// An obsolete vertex record (8 or 9) of 16 bytes: three unsigned 32-bit coordinates.
inline void obsolete_vertex(fixture::builder &b, uint16_t opcode, uint32_t x, uint32_t y, uint32_t z) {
    b.begin(opcode).u32(x).u32(y).u32(z).end();
}

inline void scale(fixture::builder &b, float sx, float sy, float sz) {
    matrix(b, {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1});
}

}  // namespace scene
