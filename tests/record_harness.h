// Test support for record types: one record loaded or saved through its methods, whole
// files through the loader and the writer, and records filled with a byte pattern.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixture.h"
#include "library.h"
#include "modeldb.h"

namespace harness {

// A record of `length` bytes whose body bytes all differ from their neighbours, so that a
// byte written to the wrong place or in the wrong order shows.
inline fixture::builder patterned(uint16_t opcode, uint16_t length) {
    fixture::builder b;
    b.begin(opcode);
    for (int i = 4; i < length; i++) b.u8((uint8_t)(i * 37 + 11));
    return b.end_as(length);
}

inline std::string bytes_of(const fixture::builder &b) { return std::string(b.bytes.begin(), b.bytes.end()); }

class record_test : public library_test {
   protected:
    // One record read by a load method, as the loader would call it.
    struct direct {
        int result = 0;
        uint64_t position = 0;  // of the stream after the call
        modeldb::node node{};
    };

    std::vector<modeldb::model *> models;

    // Calls `load` on the first record of `b` for a node of the heap model `m` (or a
    // model without pool when null); the body, if any, is freed with the test.
    direct load_direct(modeldb::nodeinfo_load load, const fixture::builder &b, modeldb::model *m = nullptr) {
        static modeldb::model plain{};
        direct d;
        modeldb::node_init(&d.node);
        std::string path = b.file();
        modeldb::bfile *in = modeldb::bfile_open(path.c_str());
        modeldb::state *s = modeldb::state_new();
        s->model = m ? m : &plain;
        testing::internal::CaptureStderr();
        d.result = load(&d.node, s, in);
        testing::internal::GetCapturedStderr();
        d.position = modeldb::bfile_get_position(in);
        modeldb::state_free(s);
        modeldb::bfile_close(in);
        return d;
    }
    void free_direct(direct &d) {
        if (!(d.node.flags & modeldb::NODE_POOLED)) std::free(d.node.body);
        d.node.body = nullptr;
    }

    // What `save` writes for the node.
    std::string save_direct(modeldb::nodeinfo_save save, modeldb::node *n, int *result = nullptr) {
        std::string path = fixture::temp_path("save-" + std::to_string(++saves) + ".flt");
        modeldb::bfile *out = modeldb::bfile_create(path.c_str());
        modeldb::state *s = modeldb::state_new();
        int r = save(n, s, out);
        if (result) *result = r;
        modeldb::state_free(s);
        modeldb::bfile_close(out);
        return fixture::read_file(path);
    }

    // A model loaded from `b` (pooled or on the heap), freed with the test; null when the
    // load failed. Standard error of the load is kept in `load_err`.
    modeldb::model *load_model(const fixture::builder &b, bool pooled = true) {
        std::string path = b.file();
        modeldb::bfile *in = modeldb::bfile_open(path.c_str());
        modeldb::model *m = modeldb::model_new();
        if (pooled) modeldb::model_use_pool(m);
        testing::internal::CaptureStderr();
        int ok = modeldb::model_load(m, in);
        load_err = testing::internal::GetCapturedStderr();
        modeldb::bfile_close(in);
        if (!ok) {
            modeldb::model_free(m);
            return nullptr;
        }
        models.push_back(m);
        return m;
    }

    // The refusals that every record type's methods share, each failing without moving the
    // stream: the load of a record of another type (999), the load when no body can be had
    // (a pool id that names no pool), the save of a node of another type. The messages they
    // posted, in that order.
    std::vector<captured_message> refusals(modeldb::nodeinfo_load load, modeldb::nodeinfo_save save, uint16_t opcode,
                                           uint16_t length) {
        messages.clear();
        static modeldb::model no_pool{};
        no_pool.pool = 0xFFFF;
        direct d = load_direct(load, patterned(999, length));
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.position, 0u);
        d = load_direct(load, patterned(opcode, length), &no_pool);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.position, 0u);
        modeldb::model *m = load_model(patterned(opcode, length));
        EXPECT_NE(m, nullptr);
        if (!m) return messages;
        m->root->opcode = 999;
        int result = -1;
        EXPECT_EQ(save_direct(save, m->root, &result), "");
        EXPECT_EQ(result, 0);
        m->root->opcode = opcode;
        return messages;
    }

    // The messages of a whole load of `b` that fails, from a pooled model and from one on the
    // heap (which must be the same); the path of the file loaded in `path`.
    std::vector<captured_message> failed_load_messages(const fixture::builder &b, std::string *path) {
        *path = b.file();
        std::vector<captured_message> first;
        for (bool pooled : {true, false}) {
            messages.clear();
            modeldb::bfile *in = modeldb::bfile_open(path->c_str());
            modeldb::model *m = modeldb::model_new();
            if (pooled) modeldb::model_use_pool(m);
            testing::internal::CaptureStderr();
            EXPECT_EQ(modeldb::model_load(m, in), 0);
            testing::internal::GetCapturedStderr();
            modeldb::bfile_close(in);
            modeldb::model_free(m);
            if (pooled) first = messages;
        }
        EXPECT_EQ(messages, first) << "a heap model's failed load reports as a pooled one's";
        return messages;
    }

    // The file that the writer makes of a model.
    std::string save_model(modeldb::model *m) {
        std::string path = fixture::temp_path("model-" + std::to_string(++saves) + ".flt");
        modeldb::bfile *out = modeldb::bfile_create(path.c_str());
        modeldb::model_save(m, out);
        modeldb::bfile_close(out);
        return fixture::read_file(path);
    }

    // Loads `b` pooled and on the heap and saves each; both copies must equal the input.
    void expect_round_trip(const fixture::builder &b, const std::string &what) {
        for (bool pooled : {true, false}) {
            modeldb::model *m = load_model(b, pooled);
            ASSERT_NE(m, nullptr) << what;
            EXPECT_EQ(save_model(m), bytes_of(b)) << what << (pooled ? " (pool)" : " (heap)");
        }
        EXPECT_EQ(messages, std::vector<captured_message>{}) << what;
    }

    // Walks the model, calling `visit` for every node after its entry-state method.
    template <typename Visit>
    void walk(modeldb::model *m, Visit visit) {
        struct ctx {
            Visit *v;
        } c{&visit};
        modeldb::walk_handler h{[](modeldb::state *s, uint64_t user) {
                                    (*((ctx *)user)->v)(s);
                                    return (int)modeldb::WALK_CONTINUE;
                                },
                                (uint64_t)&c};
        modeldb::model_walk(m, h);
    }

    void TearDown() override {
        for (modeldb::model *m : models) modeldb::model_free(m);
        library_test::TearDown();
    }

    std::string load_err;
    int saves = 0;
};

}  // namespace harness
