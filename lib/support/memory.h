// Heap exhaustion: the one place where the library gives up.
#pragma once

namespace modeldb {

// A growable list that cannot grow would lose records silently; the process ends instead,
// with the library's allocation message on standard error and exit code -1.
[[noreturn]] void memory_exhausted();

}  // namespace modeldb
