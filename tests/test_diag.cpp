/*
 * Posts messages through diag_error and diag_debug and checks which handlers receive them, in
 * which order and with what text. Each test runs between modeldb_init and modeldb_exit and
 * captures standard error around its posts, since the default handler prints there. The tests that
 * look at custom handlers share one vector, which the recording handler appends to, so they clear
 * it before posting.
 */
#include <gtest/gtest.h>

#include <string>

#include "modeldb.h"

using namespace modeldb;

namespace {
std::vector<std::pair<int, std::string>> seen;
// Packs the level and the handler's user number into one integer: level 8 for user 1 is stored as
// 801, so a single list shows who received what, and when.
void record(int, int level, const char *text, uint64_t user) { seen.push_back({level * 100 + (int)user, text}); }
}  // namespace

TEST(Diag, DefaultHandlerPrintsLevelOneAndUp) {
    modeldb_init();
    testing::internal::CaptureStderr();
    diag_error(1, "bogus %s %d", "value", 7);
    diag_error(0, "not shown");
    diag_debug(6, "dumping node data");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR (1): bogus value 7\n");
    modeldb_exit();
}

TEST(Diag, HandlersSeeTheLevelsTheirThresholdAdmitsInRegistrationOrder) {
    modeldb_init();
    seen.clear();
    // With a threshold of 7 this handler gets levels 8 and 9, while 1, 3 and 6 reach the default
    // handler alone.
    diag_add_handler(4, 7, record, 1);
    diag_add_handler(2, -100, record, 2);  // the library posts on channel 4 only
    testing::internal::CaptureStderr();
    for (int level : {1, 3, 6, 8, 9}) diag_error(level, "L%d", level);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR (1): L1\nERROR (3): L3\nERROR (6): L6\nERROR (8): L8\nERROR (9): L9\n");
    std::vector<std::pair<int, std::string>> expected{{801, "L8"}, {901, "L9"}};
    EXPECT_EQ(seen, expected);
    modeldb_exit();
}

TEST(Diag, ARemovedHandlerReceivesNothingAndItsPlaceIsTakenAgain) {
    modeldb_init();
    seen.clear();
    diag_add_handler(4, 1, record, 1);
    diag_add_handler(4, 1, record, 2);
    diag_remove_handler(DIAG_CHANNEL_ERROR, diag_stderr_handler, 0);
    diag_remove_handler(4, record, 1);
    diag_remove_handler(4, record, 7);  // none such: nothing changes
    diag_add_handler(4, 1, record, 3);
    testing::internal::CaptureStderr();
    diag_error(5, "after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The freed slot, the standard error handler's, comes first.
    std::vector<std::pair<int, std::string>> expected{{503, "after"}, {502, "after"}};
    EXPECT_EQ(seen, expected);
    modeldb_exit();
}

TEST(Diag, LongMessagesAreCutAt255Characters) {
    modeldb_init();
    seen.clear();
    diag_add_handler(4, 1, record, 0);
    std::string longer(400, 'x');
    testing::internal::CaptureStderr();
    diag_error(3, "%s", longer.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, std::string(255, 'x'));
    modeldb_exit();
}
