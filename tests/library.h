// Test support: the library started for one test, and diagnostics captured in order.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modeldb.h"

struct captured_message {
    int level;
    std::string text;
    bool operator==(const captured_message &o) const { return level == o.level && text == o.text; }
};

inline std::ostream &operator<<(std::ostream &os, const captured_message &m) {
    return os << "(" << m.level << ") " << m.text;
}

// Starts the library and records every message posted on the error channel. The
// standard-error handler stays installed, as in the programs.
class library_test : public testing::Test {
   protected:
    std::vector<captured_message> messages;

    static void capture(int, int level, const char *text, uint64_t user) {
        ((library_test *)user)->messages.push_back({level, text});
    }
    void SetUp() override {
        modeldb::modeldb_init();
        modeldb::diag_add_handler(modeldb::DIAG_CHANNEL_ERROR, -100, capture, (uint64_t)this);
    }
    void TearDown() override { modeldb::modeldb_exit(); }
};
