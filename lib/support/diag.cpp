/*
 * Routes printf-style messages to handlers registered per channel, each with a threshold level.
 * diag_post formats a message only if a handler wants it, then either delivers it at once or,
 * while the calling thread has a capture open, stores it in that capture for diag_capture_replay.
 * The channel lists are shared by the whole process, the current capture is per thread. Handlers
 * can be added only between diag_channels_init and diag_channels_exit; outside that span adding,
 * posting and replaying do nothing.
 */
#include "support/diag.h"

#include <cstdio>
#include <cstdlib>

#include "support/array.h"
#include "support/memory.h"
#include "support/progress.h"

namespace modeldb {

// Channel lists, indexed 1..5; slot 0 unused. Null before init and after exit.
static diag_handler **channels[DIAG_CHANNEL_COUNT + 1];

void diag_channels_init() {
    for (int c = 1; c <= DIAG_CHANNEL_COUNT; c++) channels[c] = array_create<diag_handler *>(4);
}

void diag_channels_exit() {
    for (int c = 1; c <= DIAG_CHANNEL_COUNT; c++) {
        if (!channels[c]) continue;
        for (int i = 0; i < array_count(channels[c]); i++) std::free(channels[c][i]);
        array_free(channels[c]);
        channels[c] = nullptr;
    }
}

void diag_add_handler(int channel, int threshold, diag_function function, uint64_t user) {
    if (channel < 1 || channel > DIAG_CHANNEL_COUNT || !channels[channel]) return;
    diag_handler *h = (diag_handler *)memory_alloc(sizeof(diag_handler));
    *h = {threshold, function, user};
    diag_handler **list = channels[channel];
    for (int i = 0; i < array_count(list); i++) {
        if (!list[i]) {
            list[i] = h;
            return;
        }
    }
    // The append may move the list, so the returned pointer has to be stored back.
    channels[channel] = array_append_ptr(list, h);
}

// Empties every slot that matches, so a pair added twice goes in one call. Slots are not closed
// up, which keeps the indices steady for a deliver loop under way.
void diag_remove_handler(int channel, diag_function function, uint64_t user) {
    if (channel < 1 || channel > DIAG_CHANNEL_COUNT || !channels[channel]) return;
    diag_handler **list = channels[channel];
    for (int i = 0; i < array_count(list); i++) {
        if (list[i] && list[i]->function == function && list[i]->user == user) {
            std::free(list[i]);
            list[i] = nullptr;  // the slot is taken again by the next handler added
        }
    }
}

static thread_local diag_capture *capturing;

// Captures nest: the previous one is kept in outer, so c must stay alive until the matching
// diag_capture_end on the same thread.
void diag_capture_begin(diag_capture *c) {
    c->outer = capturing;
    capturing = c;
}
void diag_capture_end() { capturing = capturing ? capturing->outer : nullptr; }

void diag_capture_clear(diag_capture *c) {
    if (!c->records) return;
    for (int i = 0; i < array_count(c->records); i++) std::free(c->records[i]);
    array_free(c->records);
    c->records = nullptr;
}

static void deliver(int channel, int level, const char *message) {
    for (int i = 0; i < array_count(channels[channel]); i++) {
        diag_handler *h = channels[channel][i];
        if (h && h->threshold <= level) h->function(channel, level, message, h->user);
    }
}

// Calls deliver directly, not diag_post, so a replay inside an open capture is not captured again.
void diag_capture_replay(const diag_record *r) {
    if (r->channel < 1 || r->channel > DIAG_CHANNEL_COUNT || !channels[r->channel]) return;
    deliver(r->channel, r->level, r->text);
}

void diag_post(int channel, int level, const char *format, va_list args) {
    if (channel < 1 || channel > DIAG_CHANNEL_COUNT || !channels[channel]) return;
    diag_handler **list = channels[channel];
    int n = array_count(list);
    bool wanted = false;
    // A handler with threshold 5 takes levels 5 and up; a level 3 message is dropped here
    // unformatted, even under a capture.
    for (int i = 0; i < n && !wanted; i++) wanted = list[i] && list[i]->threshold <= level;
    if (!wanted) return;
    if (diag_capture *c = capturing) {
        diag_record *r = (diag_record *)std::malloc(sizeof(diag_record));
        if (!r) memory_exhausted();
        r->tag = c->tag;
        r->channel = channel;
        r->level = level;
        std::vsnprintf(r->text, sizeof r->text, format, args);
        if (!c->records) c->records = array_create<diag_record *>(8);
        c->records = array_append_ptr(c->records, r);
        return;
    }
    // Longer messages are cut at 255 characters.
    char message[DIAG_MESSAGE_SIZE];
    // args is used up by one vsnprintf; the capture branch has returned before this one.
    std::vsnprintf(message, sizeof message, format, args);
    deliver(channel, level, message);
}

void diag_error(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    diag_post(DIAG_CHANNEL_ERROR, level, format, args);
    va_end(args);
}

void diag_stderr_handler(int, int level, const char *message, uint64_t) {
    progress_clear();
    std::fprintf(stderr, "ERROR (%d): %s\n", level, message);
}

}  // namespace modeldb
