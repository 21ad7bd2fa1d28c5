// The converter: a file that loads is converted as scenepress converts it, into memory; the
// document must be complete (its opening line, and every brace and bracket closed in order)
// and the walk must end, whatever the file's instances, animations and subfaces ask for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert.h"
#include "fuzz_checks.h"

namespace fuzzcheck {

inline std::string check_document(const char *text, size_t length) {
    static const char opening[] = "#VRML V1.0 ascii\n";
    if (length < sizeof opening - 1 || std::memcmp(text, opening, sizeof opening - 1) != 0)
        return "the document does not start with the VRML header";
    std::string open;
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (c == '#') {  // comment lines
            while (i < length && text[i] != '\n') i++;
            continue;
        }
        if (c == '{' || c == '[') open += c;
        if (c == '}' || c == ']') {
            if (open.empty() || open.back() != (c == '}' ? '{' : '['))
                return format("unbalanced '%c' at offset %zu", c, i);
            open.pop_back();
        }
    }
    if (!open.empty()) return format("the document ends with %zu open braces or brackets", open.size());
    if (text[length - 1] != '\n') return "the document does not end with a line break";
    return "";
}

inline std::string check_convert(const uint8_t *data, size_t size) {
    quiet_stderr quiet;
    memory_file input("convert");
    input.write(data, size);
    load_watch w;
    int loaded;
    bool consumed_all;
    model *m = load_file(input.path(), data, true, &w, &loaded, &consumed_all);
    if (!loaded) {
        model_free(m);
        return "";
    }
    char *text = nullptr;
    size_t length = 0;
    FILE *document = open_memstream(&text, &length);
    if (!document) std::abort();
    vrml_out *out = vrml_out_open(document);
    // A smaller budget for instance expansion than the program's, so that inputs whose
    // definitions multiply each other reach it within the harness's time per input.
    convert_model(m, out, {.instanced_records = 1 << 16});
    int written = vrml_out_close(out);
    std::fclose(document);
    model_free(m);
    std::string problem = written ? check_document(text, length) : "writing to memory failed";
    std::free(text);
    return problem;
}

}  // namespace fuzzcheck
