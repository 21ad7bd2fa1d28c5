// Limits against files built to exhaust the programs: trees nested deeper than 16 bits can
// count, faces, animations and instances nested past the converter's depth, and instance
// definitions that multiply each other.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "../fuzz/fuzz_convert_check.h"
#include "convert.h"
#include "fixture.h"
#include "library.h"

using namespace modeldb;

namespace {

// The recdump line of a record at a level count.
std::string dump_line(int level, int opcode, const char *name, int size) {
    int indent = 2 * (level < 96 ? level : 96);
    return std::string(indent, ' ') + "opcode " + std::to_string(opcode) + ", name \"" + name + "\", size " +
           std::to_string(size) + "\n";
}

}  // namespace

TEST(Limits, ToolsWalkTreesDeeperThanSixteenBits) {
    const int depth = 70000;
    fixture::builder b;
    b.header();
    for (int i = 0; i < depth; i++) b.push().record_of_length(2, 44);
    for (int i = 0; i < depth; i++) b.pop();
    std::string file = b.file("deep.flt");

    // The indentation follows the walk state's 16-bit count of open Push Level records,
    // which starts over past 65535 and stops at 0 on the way back; the walk itself goes
    // all the way down and back.
    std::string expected = dump_line(0, 1, "Header", 324);
    uint16_t open = 0;
    for (int i = 1; i <= depth; i++) {
        open++;
        expected += dump_line(open, 10, "Push Level", 4) + dump_line(open, 2, "Group", 44);
    }
    for (int i = depth; i >= 1; i--) {
        expected += dump_line(open, 11, "Pop Level", 4);
        if (open) open--;
    }
    fixture::result dump = fixture::run("recdump", {file});
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "");
    EXPECT_TRUE(dump.out == expected) << "recdump output differs";

    std::string copy = fixture::temp_path("deep-copy.flt");
    fixture::result strip = fixture::run("recstrip", {file, copy, "0"});
    EXPECT_EQ(strip.status, 0);
    EXPECT_TRUE(fixture::read_file(copy) == fixture::read_file(file)) << "recstrip copy differs";
}

class ConverterLimits : public library_test {
   protected:
    model *m = nullptr;

    void TearDown() override {
        model_free(m);
        library_test::TearDown();
    }

    // Loads the builder's bytes and converts them into memory; the document must be whole.
    // The conversion runs twice: spread over threads (every unit, segment and shape of its
    // own, as a grain of one byte makes it) and on one thread, which must agree on the
    // document, the result and every message; `messages` then holds the one thread's.
    std::string convert(const fixture::builder &b, const convert_limits &limits = {}) {
        std::string file = b.file();
        std::vector<captured_message> before = std::move(messages);
        messages.clear();
        threads_set_count(4);
        threads_set_grain(1);
        int threaded_result = 0;
        std::string threaded = convert_once(file, limits, &threaded_result);
        std::vector<captured_message> threaded_messages = std::move(messages);
        messages = before;
        threads_set_count(1);
        threads_set_grain(0);
        int result = 0;
        std::string document = convert_once(file, limits, &result);
        threads_set_count(0);
        EXPECT_EQ(threaded_result, result);
        EXPECT_TRUE(threaded == document) << "the threads' document differs";
        EXPECT_EQ(threaded_messages,
                  std::vector<captured_message>(messages.begin() + (long)before.size(), messages.end()));
        return document;
    }

    std::string convert_once(const std::string &file, const convert_limits &limits, int *result) {
        model_free(m);
        m = nullptr;
        bfile *in = bfile_open(file.c_str());
        if (!in) return ADD_FAILURE() << "cannot open", "";
        m = model_new();
        model_use_pool(m);
        bool loaded = model_load(m, in);
        bfile_close(in);
        if (!loaded) return ADD_FAILURE() << "cannot load", "";
        char *text = nullptr;
        size_t length = 0;
        FILE *doc = open_memstream(&text, &length);
        vrml_out *out = vrml_out_open(doc);
        {
            fuzzcheck::quiet_stderr quiet;
            *result = convert_model(m, out, limits);
        }
        EXPECT_EQ(vrml_out_close(out), 1);
        std::fclose(doc);
        EXPECT_EQ(fuzzcheck::check_document(text, length), "");
        std::string document(text, length);
        std::free(text);
        return document;
    }

    int count_messages(const std::string &start) {
        int n = 0;
        for (auto &msg : messages) n += msg.level == 3 && msg.text.rfind(start, 0) == 0;
        return n;
    }
};

// Faces nested in faces (each face's push level holding its vertex list and the next face):
// every level is a walk started from the converter's callback.
fixture::builder nested_faces(int depth) {
    fixture::builder b;
    b.header().begin(67).i32(8 + 3 * 40).end();
    for (int i = 0; i < 3; i++) b.begin(68).u16(0).u16(0x2000).f64(i).f64(i * i).f64(0).u32(0).u32(0).end();
    b.push();
    for (int i = 0; i < depth; i++) b.record_of_length(5, 80).push().begin(72).u32(8).u32(48).u32(88).end();
    for (int i = 0; i < depth; i++) b.pop();
    return b.pop();
}

TEST_F(ConverterLimits, NestingPastTheDepthLimitIsCutWithOneMessage) {
    convert(nested_faces(1500));
    EXPECT_EQ(count_messages("records nested deeper than 1000 levels"), 1);
}

TEST_F(ConverterLimits, NestingWithinTheDepthLimitConvertsWithoutMessage) {
    convert(nested_faces(900));
    EXPECT_EQ(count_messages("records nested deeper than"), 0);
}

// Definitions n - 1 down to 1, each holding two references to the next, then one reference
// to definition 1 and the outermost level's pop.
fixture::builder doubling_definitions(fixture::builder &b, int n) {
    for (int k = n - 1; k >= 1; k--) {
        b.begin(62).i16(0).u16((uint16_t)k).end().push();
        b.begin(61).i16(0).u16((uint16_t)(k + 1)).end().begin(61).i16(0).u16((uint16_t)(k + 1)).end();
        b.pop();
    }
    b.begin(61).i16(0).u16(1).end();
    return b.pop();
}

// Definition k holds two references to definition k + 1; the last holds a face. One
// reference to definition 1 asks for 2^(n-1) faces.
fixture::builder doubling_instances(int n) {
    fixture::builder b;
    b.header().push();
    b.begin(62).i16(0).u16((uint16_t)n).end().push().record_of_length(5, 80).pop();
    return doubling_definitions(b, n);
}

TEST_F(ConverterLimits, InstanceExpansionStopsAtItsBudget) {
    convert(doubling_instances(16), {.instanced_records = 1000});
    EXPECT_EQ(count_messages("instance references expand to more than 1000 records"), 1);
}

TEST_F(ConverterLimits, InstancesWithinTheBudgetExpandWithoutMessage) {
    convert(doubling_instances(8));
    EXPECT_EQ(count_messages("instance references expand"), 0);
}

// Hand-made Instance Definition nodes: the instance number at body offset 2, host order.
struct definition_nodes {
    std::vector<node> nodes;
    std::vector<std::array<uint16_t, 2>> bodies;
    explicit definition_nodes(const std::vector<uint16_t> &numbers) : nodes(numbers.size()), bodies(numbers.size()) {
        for (size_t i = 0; i < numbers.size(); i++) {
            node_init(&nodes[i]);
            nodes[i].opcode = 62;
            nodes[i].length = 8;
            bodies[i] = {0, numbers[i]};
            nodes[i].body = bodies[i].data();
        }
    }
};

TEST_F(ConverterLimits, InstanceDefinitionsRegisterOnceAndAreFoundByNumber) {
    definition_nodes d({5, 5, 7});
    state *s = state_new();
    state_add_instance_definition(s, &d.nodes[0]);
    state_add_instance_definition(s, &d.nodes[1]);
    state_add_instance_definition(s, &d.nodes[0]);
    EXPECT_EQ(array_count(s->instance_definitions), 2);
    EXPECT_EQ(state_first_instance_definition(s, 5), &d.nodes[0]);
    EXPECT_EQ(state_first_instance_definition(s, 7), nullptr);
    // A list emptied by a reset starts the index over; entries appended by hand are seen.
    state_reset(s);
    EXPECT_EQ(state_first_instance_definition(s, 5), nullptr);
    state_add_instance_definition(s, &d.nodes[1]);
    s->instance_definitions = array_append_ptr(s->instance_definitions, &d.nodes[2]);
    EXPECT_EQ(state_first_instance_definition(s, 5), &d.nodes[1]);
    EXPECT_EQ(state_first_instance_definition(s, 7), &d.nodes[2]);
    state_add_instance_definition(s, &d.nodes[2]);
    EXPECT_EQ(array_count(s->instance_definitions), 2);
    state_free(s);
}

TEST_F(ConverterLimits, ManyInstanceDefinitionsMatchAListSearch) {
    std::vector<uint16_t> numbers;
    for (uint32_t i = 0; i < 30000; i++) numbers.push_back((uint16_t)(i * 7919u % 20011u));
    definition_nodes d(numbers);
    state *s = state_new();
    for (auto &n : d.nodes) state_add_instance_definition(s, &n);
    for (auto &n : d.nodes) state_add_instance_definition(s, &n);
    ASSERT_EQ(array_count(s->instance_definitions), 30000);
    std::vector<int> first(65536, -1);
    for (int i = 29999; i >= 0; i--) first[numbers[i]] = i;
    for (uint32_t number = 0; number < 65536; number += 3) {
        node *expected = first[number] < 0 ? nullptr : &d.nodes[first[number]];
        ASSERT_EQ(state_first_instance_definition(s, (uint16_t)number), expected) << number;
    }
    state_free(s);
}

// Definition k holds two references to definition k + 1; the last holds faces of `size`
// vertices each. Every face gathers `size` vertices through the references.
fixture::builder doubling_vertices(int n, int faces, int size) {
    fixture::builder b;
    b.header().begin(67).i32(8 + 40 * size).end();
    for (int i = 0; i < size; i++) b.begin(68).u16(0).u16(0x2000).f64(i).f64(0).f64(i % 3).u32(0).u32(0).end();
    b.push();
    b.begin(62).i16(0).u16((uint16_t)n).end().push();
    for (int f = 0; f < faces; f++) {
        b.record_of_length(5, 80).push().begin(72);
        for (int i = 0; i < size; i++) b.u32((uint32_t)(8 + 40 * i));
        b.end().pop();
    }
    b.pop();
    return doubling_definitions(b, n);
}

// Objects under a group, whose children lists threads walk one per thread: faces over four
// shared vertices, every other object moved by a matrix (so that points repeat across the
// objects), faces of texture pattern 1 from object 3 on, and what `inside` puts first below
// the second face of object 2.
fixture::builder objects_model(const std::function<void(fixture::builder &)> &inside) {
    fixture::builder b;
    b.header().begin(67).i32(8 + 40 * 4).end();
    for (int i = 0; i < 4; i++) b.begin(68).u16(0).u16(0x2000).f64(i & 1).f64(i >> 1).f64(0).u32(0).u32(0).end();
    b.push().begin(62).i16(0).u16(9).end().push().record_of_length(5, 80).push();
    b.begin(72).u32(8).u32(48).u32(128).end().pop().pop();
    b.record_of_length(2, 44).push();
    for (int o = 0; o < 6; o++) {
        b.record_of_length(4, 28).push();
        if (o % 2) {
            b.begin(49);
            for (int i = 0; i < 16; i++) b.f32(i % 5 == 0 ? 1.0f : i == 3 ? (float)o : 0.0f);
            b.end();
        }
        for (int f = 0; f < 3; f++) {
            // Texture pattern 1 from object 3 on: its shape is made after object 2's faces.
            b.begin(5).zeros(24).i16(o >= 3 ? 1 : -1).i16(-1).zeros(48).end().push();
            if (o == 2 && f == 1) inside(b);
            b.begin(72).u32(8).u32(48).u32(88 + 40 * (f % 2)).end().pop();
        }
        b.pop();
    }
    return b.pop().pop();
}

// What a walk of another thread meets that only the whole walk gets right: the document,
// result and messages stay those of one thread (convert() compares them).
TEST_F(ConverterLimits, ThreadsAgreeWithOneWalkOnWhatUnitsHold) {
    const std::vector<std::pair<const char *, std::function<void(fixture::builder &)>>> cases = {
        {"nothing", [](fixture::builder &) {}},
        {"a texture record, registered for the rest of the walk",
         [](fixture::builder &b) { b.begin(64).text("wall.rgb", 200).i32(1).zeros(8).end(); }},
        {"an instance reference", [](fixture::builder &b) { b.begin(61).i16(0).u16(9).end(); }},
        {"faces nested past the depth limit",
         [](fixture::builder &b) {
             for (int i = 0; i < 1001; i++) b.record_of_length(5, 80).push().begin(72).u32(8).u32(48).u32(88).end();
             for (int i = 0; i < 1001; i++) b.pop();
         }},
        {"a level left open", [](fixture::builder &b) { b.push(); }},
    };
    for (const auto &[name, inside] : cases) {
        SCOPED_TRACE(name);
        convert(objects_model(inside));
        convert(objects_model(inside), {.instanced_vertices = 4});
    }
}

// A vertex palette that comes after the faces: one walk looks their vertices up before it
// is registered (cleared vertices), and so must the threads, whose units are walked after
// the main walk has passed it, and the one-thread walk that follows a threaded attempt.
TEST_F(ConverterLimits, APaletteAfterTheFacesIsNotSeenByThem) {
    fixture::builder b;
    b.header().push().record_of_length(2, 44).push();
    for (int o = 0; o < 3; o++) {
        b.record_of_length(4, 28).push();
        for (int f = 0; f < 2; f++) b.record_of_length(5, 80).push().begin(72).u32(8).u32(48).u32(88).end().pop();
        b.pop();
    }
    b.pop().begin(67).i32(8 + 40 * 3).end();
    for (int i = 0; i < 3; i++) b.begin(68).u16(0).u16(0x2000).f64(i + 1).f64(2 * i).f64(3).u32(0).u32(0).end();
    std::string doc = convert(b.pop());
    EXPECT_NE(doc.find("coordIndex"), std::string::npos);
    EXPECT_EQ(doc.find("1 0 3"), std::string::npos) << "a face took a vertex of the later palette";
}

// The polygons of a document: one -1 closes each in the coordIndex lists.
int polygons(const std::string &doc) {
    int n = 0;
    for (size_t list = doc.find("\n    coordIndex ["); list != std::string::npos;
         list = doc.find("\n    coordIndex [", list + 1)) {
        size_t end = doc.find(']', list);
        for (size_t at = doc.find("-1", list); at < end; at = doc.find("-1", at + 2)) n++;
    }
    return n;
}

TEST_F(ConverterLimits, InstanceExpansionStopsAtItsVertexBudget) {
    std::string doc = convert(doubling_vertices(12, 3, 100), {.instanced_vertices = 1000});
    // Few records, many vertices: the vertex budget ends it, after ten faces of 100.
    EXPECT_EQ(count_messages("instance references expand to more than 1000 vertices"), 1);
    EXPECT_EQ(polygons(doc), 10);
}

TEST(Scenepress, InstanceVertexBudgetFromTheEnvironment) {
    std::string file = doubling_vertices(6, 1, 50).file("budget.flt");  // 32 faces of 50
    struct budget {
        const char *value;
        int faces;
        std::string err;
    } cases[] = {
        {nullptr, 32, ""},
        {"250", 5,
         "ERROR (3): instance references expand to more than 250 vertices; further references are not converted "
         "(SCENEPRESS_INSTANCE_VERTICES raises the limit)\n"},
        {"lots", 32, "Warning: SCENEPRESS_INSTANCE_VERTICES=\"lots\" is no count; 33554432 is used.\n"},
    };
    for (const budget &c : cases) {
        if (c.value) setenv("SCENEPRESS_INSTANCE_VERTICES", c.value, 1);
        fixture::result r = fixture::run("scenepress", {file});
        unsetenv("SCENEPRESS_INSTANCE_VERTICES");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(polygons(r.out), c.faces) << (c.value ? c.value : "default");
    }
}

TEST_F(ConverterLimits, ShapeBeyondItsIndexListsFailsTheConversion) {
    fixture::builder b = doubling_vertices(2, 5, 100);
    std::string file = b.file();
    // On one thread, and on threads that find the overflow only once the segments are merged.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        threads_set_count(threads);
        threads_set_grain(threads > 1 ? 1 : 0);
        messages.clear();
        model_free(m);
        bfile *in = bfile_open(file.c_str());
        m = model_new();
        model_use_pool(m);
        ASSERT_TRUE(model_load(m, in));
        bfile_close(in);
        char *text = nullptr;
        size_t length = 0;
        FILE *doc = open_memstream(&text, &length);
        vrml_out *out = vrml_out_open(doc);
        int converted;
        {
            fuzzcheck::quiet_stderr quiet;
            converted = convert_model(m, out, {.shape_indices = 400});  // three polygons of 100 and their ends
        }
        out->used = 0;
        vrml_out_close(out);
        std::fclose(doc);
        std::free(text);
        EXPECT_EQ(converted, 0);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages.back(), (captured_message{9,
                                                     "a shape would hold more than 400 vertex indices, more than its "
                                                     "lists can hold; the conversion fails"}));
    }
    threads_set_count(0);
    threads_set_grain(0);
}
