// Diagnostics: five channels of handlers with level thresholds.
//
// Code that meets a problem posts a formatted message with a level; every handler of that
// channel whose threshold is at most the level receives the finished text (no newline).
// Levels: 1 notice, 3 minor problem with one record, 6 detail of a failure,
// 8 structural failure of a file, 9 error.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace modeldb {

enum : int {
    DIAG_CHANNEL_COUNT = 5,
    DIAG_CHANNEL_ERROR = 4,
    DIAG_MESSAGE_SIZE = 256,
};

using diag_function = void (*)(int channel, int level, const char *message, uint64_t user);

struct diag_handler {
    int32_t threshold;
    diag_function function;
    uint64_t user;
};

void diag_channels_init();
void diag_channels_exit();

void diag_add_handler(int channel, int threshold, diag_function function, uint64_t user);
// Takes the handler of that function and user value off the channel (such as the standard
// error handler, for a program that turns the messages into a report of its own).
void diag_remove_handler(int channel, diag_function function, uint64_t user);
void diag_post(int channel, int level, const char *format, va_list args);
void diag_error(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The library's debug traces go here; they print nothing.
inline void diag_debug(int, const char *, ...) {}

void diag_stderr_handler(int channel, int level, const char *message, uint64_t user);

// Capture, for work done on worker threads: while a thread has a capture, what it posts is
// formatted and kept (with the capture's current tag) instead of reaching the handlers, and
// the caller's thread later posts it again in its order with diag_capture_replay. Only
// messages that some handler would receive are kept.
struct diag_record {
    int64_t tag;
    int32_t channel;
    int32_t level;
    char text[DIAG_MESSAGE_SIZE];
};
struct diag_capture {
    diag_record **records;  // array, or null before the first
    int64_t tag;            // given to the records posted from now on
    diag_capture *outer;    // the thread's capture before this one began, or null
};
// Captures nest: a capture begun inside another keeps what is posted until it ends, and the
// other then takes over again.
void diag_capture_begin(diag_capture *c);
void diag_capture_end();
// Posts one kept message to the handlers of its channel, as it was first posted.
void diag_capture_replay(const diag_record *r);
// Frees the kept messages; the capture can be used again.
void diag_capture_clear(diag_capture *c);

}  // namespace modeldb
