#include "support/progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "support/signals.h"

namespace modeldb {

uint64_t progress_next = ~uint64_t(0);

namespace {

struct progress_line {
    bool on;
    const char *program;
    const char *phase;
    uint64_t total;
    int percent;  // shown, or -1 when the line is erased
    int width;    // characters on the terminal
};

progress_line line;

// The line is short: program names and phases are a few words.
enum { LINE_SIZE = 160 };

// For a signal that ends the run: the width of the text on the terminal (0 when none is
// shown) and, ready before, what blanks it: two columns more than the text, since the
// terminal echoes the Ctrl-C (or Ctrl-\) behind it as "^C" ("^\").
std::atomic<int> shown_width;
char signal_blanks[1 + LINE_SIZE + 2];

extern "C" void erase_on_signal() {
    int width = shown_width.load();
    if (width <= 0 || width > LINE_SIZE) return;
    ssize_t ignored = write(STDERR_FILENO, signal_blanks, (size_t)width + 3);
    ignored = write(STDERR_FILENO, "\r", 1);
    (void)ignored;
}

void erase() {
    if (line.width == 0) return;
    char blanks[LINE_SIZE + 2];
    blanks[0] = '\r';
    std::memset(blanks + 1, ' ', (size_t)line.width);
    blanks[line.width + 1] = '\r';
    std::fwrite(blanks, 1, (size_t)line.width + 2, stderr);
    std::fflush(stderr);
    shown_width.store(0);
    line.width = 0;
}

// The count at which the percentage next changes: the first done with done * 100 / total
// above percent.
uint64_t count_for(int percent) {
    if (percent >= 100 || line.total == 0) return ~uint64_t(0);
    unsigned __int128 next = ((unsigned __int128)line.total * (unsigned)(percent + 1) + 99) / 100;
    return (uint64_t)next;
}

void show(int percent) {
    char text[LINE_SIZE + 2];
    int n = std::snprintf(text, LINE_SIZE + 1, "\r%.40s: %.40s %d%%", line.program, line.phase, percent);
    if (n < 0) return;
    int width = n - 1;
    // Whatever a longer text before left on the terminal is blanked.
    if (width < line.width) {
        std::memset(text + n, ' ', (size_t)(line.width - width));
        n += line.width - width;
        width = line.width;
    }
    // Known to the signal's cleanup before the text is on the terminal.
    shown_width.store(width);
    std::fwrite(text, 1, (size_t)n, stderr);
    std::fflush(stderr);
    line.width = width;
    line.percent = percent;
}

}  // namespace

bool progress_start(const char *program, uint64_t input_size) {
    line = progress_line{};
    progress_next = ~uint64_t(0);
    line.on = input_size >= PROGRESS_MIN_INPUT && isatty(STDERR_FILENO);
    line.program = program;
    line.percent = -1;
    if (line.on) {
        signal_blanks[0] = '\r';
        std::memset(signal_blanks + 1, ' ', sizeof signal_blanks - 1);
        signals_at_exit(erase_on_signal);
    }
    return line.on;
}

void progress_phase(const char *what, uint64_t total) {
    if (!line.on) return;
    line.phase = what;
    line.total = total;
    int percent = total == 0 ? 100 : 0;
    show(percent);
    progress_next = count_for(percent);
}

void progress_draw(uint64_t done) {
    if (!line.on) return;
    uint64_t percent = done >= line.total ? 100 : (uint64_t)((unsigned __int128)done * 100 / line.total);
    if ((int)percent != line.percent || line.width == 0) show((int)percent);
    progress_next = count_for((int)percent);
}

void progress_clear() {
    if (!line.on) return;
    erase();
    // Drawn again at the next count that reaches the shown percentage.
    progress_next = line.percent < 0 || line.total == 0 ? ~uint64_t(0) : count_for(line.percent - 1);
    line.percent = -1;
}

void progress_end() {
    if (!line.on) return;
    erase();
    line = progress_line{};
    progress_next = ~uint64_t(0);
}

}  // namespace modeldb
