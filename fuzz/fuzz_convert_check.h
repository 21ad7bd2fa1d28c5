// The converter: a file that loads is converted as scenepress converts it, into memory; the
// document must be complete (its opening line, and every brace and bracket closed in order)
// and the walk must end, whatever the file's instances, animations and subfaces ask for.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert.h"
#include "convert_detail.h"
#include "fuzz_checks.h"
#include "fuzz_parallel_check.h"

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
    // On one thread, then spread over threads down to a grain of one byte: the same
    // document, result and messages.
    std::string documents[2], messages[2];
    int converted[2], written[2];
    for (int t = 0; t < 2; t++) {
        threads_set_count(t ? 4 : 1);
        threads_set_grain(t ? 1 : 0);
        char *text = nullptr;
        size_t length = 0;
        FILE *document = open_memstream(&text, &length);
        if (!document) std::abort();
        stderr_text posted;
        vrml_out *out = vrml_out_open(document);
        // A smaller budget for instance expansion than the program's, so that inputs whose
        // definitions multiply each other reach it within the harness's time per input.
        converted[t] = convert_model(m, out, {.instanced_records = 1 << 16});
        written[t] = vrml_out_close(out);
        messages[t] = posted.take();
        std::fclose(document);
        documents[t].assign(text, length);
        std::free(text);
    }
    // The threads' own shapes, when they stand for the walk (they give it back to one walk
    // otherwise, which the comparison above cannot tell): the walk's document, and a walk
    // that posted nothing. Runs of two faces, rounds of sixteen.
    std::string threads_document;
    bool threads_stood = false, threads_posted = false;
    threads_set_count(4);
    threads_set_grain(1);
    {
        stderr_text posted;
        if (shape **shapes = convert_detail::convert_parallel(m, {.instanced_records = 1 << 16}, 4)) {
            threads_stood = true;
            char *text = nullptr;
            size_t length = 0;
            FILE *document = open_memstream(&text, &length);
            if (!document) std::abort();
            vrml_out *out = vrml_out_open(document);
            convert_write(shapes, out);
            vrml_out_close(out);
            std::fclose(document);
            threads_document.assign(text, length);
            std::free(text);
            convert_free_shapes(shapes);
        }
        threads_posted = !posted.take().empty();
    }
    threads_set_count(0);
    threads_set_grain(0);
    model_free(m);
    if (threads_posted) return "the threads' conversion posted a message";
    if (threads_stood && (!converted[0] || !messages[0].empty() || threads_document != documents[0]))
        return format("the threads stood for a walk that %s: documents of %zu and %zu bytes",
                      !converted[0]          ? "failed"
                      : !messages[0].empty() ? "posted messages"
                                             : "wrote otherwise",
                      documents[0].size(), threads_document.size());
    if (converted[0] != converted[1] || documents[0] != documents[1] || messages[0] != messages[1])
        return format("threads convert otherwise: results %d and %d, documents of %zu and %zu bytes%s%s", converted[0],
                      converted[1], documents[0].size(), documents[1].size(),
                      documents[0] == documents[1] ? "" : " (they differ)",
                      messages[0] == messages[1] ? ""
                                                 : ("\nmessages:\n" + messages[0] + "and:\n" + messages[1]).c_str());
    return written[0] ? check_document(documents[0].data(), documents[0].size()) : "writing to memory failed";
}

}  // namespace fuzzcheck
