// Test support for the vertex palette, vertex and vertex list tests: record builders with
// distinctive field values, and in-process load and save of a model.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "library.h"

namespace vtest {

using bytes = std::vector<uint8_t>;

inline bool obsolete(uint16_t opcode) { return opcode == 8 || opcode == 9; }

// A vertex record of the given kind and length. All fields carry distinct values derived
// from `seed`; bytes behind the known fields are 0xA0, 0xA1, ...; a length that ends
// inside a field keeps that field's first bytes.
inline bytes vertex_record(uint16_t opcode, uint16_t length, int seed = 1) {
    fixture::builder b;
    b.u16(opcode).u16(length);
    if (obsolete(opcode)) {
        b.u32(1000 + seed).u32(2000 + seed).u32(3000 + seed);
    } else {
        b.u16(0x0100 + seed).u16(0x1000).f64(1.5 * seed).f64(-2.25 * seed).f64(3.125 * seed);
        if (opcode == 69 || opcode == 70) b.f32(0.25f).f32(0.5f).f32(0.75f);
        if (opcode == 70 || opcode == 71) b.f32(0.125f * seed).f32(0.875f);
        b.u32(0xFF102030u + seed).u32(7 + seed);
    }
    for (int i = 0; b.size() < length; i++) b.u8((uint8_t)(0xA0 + i));
    b.truncate(length);
    return b.bytes;
}

// A vertex palette record (length 8) whose size covers the given records, followed by them.
inline bytes palette(const std::vector<bytes> &records) {
    fixture::builder b;
    int32_t size = 8;
    for (auto &r : records) size += (int32_t)r.size();
    b.u16(67).u16(8).i32(size);
    for (auto &r : records) b.raw(r);
    return b.bytes;
}

inline bytes cat(const std::vector<bytes> &parts) {
    bytes all;
    for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A file of a header and the given records after it.
inline fixture::builder file_of(const std::vector<bytes> &records) {
    fixture::builder b;
    b.header();
    for (auto &r : records) b.raw(r);
    return b;
}

// The library started for one test, with helpers to load, walk and save models.
class model_test : public library_test {
   protected:
    std::vector<modeldb::model *> models;
    std::string err;  // standard error of the last load

    // Loads the bytes into a new model (pooled or on the heap); `ok` gets the result.
    modeldb::model *load(const fixture::builder &b, int *ok, bool pooled = true) {
        std::string path = b.file();
        modeldb::bfile *in = modeldb::bfile_open(path.c_str());
        modeldb::model *m = modeldb::model_new();
        if (pooled) modeldb::model_use_pool(m);
        testing::internal::CaptureStderr();
        *ok = modeldb::model_load(m, in);
        err = testing::internal::GetCapturedStderr();
        modeldb::bfile_close(in);
        models.push_back(m);
        return m;
    }
    // Loads and walks the model, so that its vertex palette is registered.
    modeldb::model *load_walked(const fixture::builder &b, bool pooled = true) {
        int ok = 0;
        modeldb::model *m = load(b, &ok, pooled);
        EXPECT_TRUE(ok) << err;
        if (ok) modeldb::model_walk(m, modeldb::walk_handler{nullptr, 0});
        return m;
    }
    static std::string save(modeldb::model *m) {
        static int serial = 0;
        std::string path = fixture::temp_path("saved" + std::to_string(++serial) + ".flt");
        modeldb::bfile *out = modeldb::bfile_create(path.c_str());
        modeldb::model_save(m, out);
        modeldb::bfile_close(out);
        return fixture::read_file(path);
    }
    void TearDown() override {
        for (auto *m : models) modeldb::model_free(m);
        library_test::TearDown();
    }
};

inline std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }

}  // namespace vtest
