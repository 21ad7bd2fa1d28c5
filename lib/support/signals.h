// Work that a signal must not skip when it ends the process: a temporary file removed, the
// progress line erased.
//
// Every signal whose default action ends the process (SIGKILL and SIGSTOP aside, which
// cannot be caught) gets one handler, the first time work is registered: it runs the
// registered work in the order of registration, then restores the signal's default action
// and raises it again, so that the process ends as it would have (status, core dump) and
// a parent sees the signal. A signal that the process ignores when the handlers are
// installed stays ignored (nohup, a closed pipe seen as EPIPE), and one that already has a
// handler keeps it.
#pragma once

#include <signal.h>

namespace modeldb {

enum : int { SIGNALS_CLEANUP_MAX = 8 };

// Runs inside a signal handler, on whatever thread the signal interrupted: it may call only
// async-signal-safe functions (write, unlink, unlinkat...) and read only what it can read
// atomically.
using signals_cleanup = void (*)();

// Registers `cleanup` (once, however often it is given) and installs the handlers at the
// first call. Returns 1, or 0 when the table of SIGNALS_CLEANUP_MAX entries is full.
int signals_at_exit(signals_cleanup cleanup);

// Blocks the handled signals for the calling thread, keeping the former mask in *old: while
// a temporary is renamed or removed, its cleanup must not run halfway.
void signals_block(sigset_t *old);
void signals_restore(const sigset_t *old);

}  // namespace modeldb
