#include "support/signals.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace modeldb {

namespace {

// The signals whose default action is to end the process, sent from outside or raised by a
// limit: a terminal's hangup, Ctrl-C and Ctrl-\, kill, timers, the user signals, a closed
// pipe, the file size and CPU time limits; the real-time signals are added at run time.
constexpr int REQUESTS[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                            SIGVTALRM, SIGPROF, SIGPIPE, SIGXFSZ, SIGXCPU, SIGPOLL, SIGSTKFLT};
// The faults, which a fault of the program raises on its own thread. They are never blocked:
// a blocked fault ends the process at once, without the cleanup.
constexpr int FAULTS[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

void add_requests(sigset_t *set) {
    for (int signal_number : REQUESTS) sigaddset(set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) sigaddset(set, signal_number);
}

std::atomic<signals_cleanup> cleanups[SIGNALS_CLEANUP_MAX];
std::once_flag installed;

extern "C" void run_cleanups(int signal_number) {
    int saved = errno;
    for (auto &slot : cleanups) {
        signals_cleanup cleanup = slot.load();
        if (cleanup) cleanup();
    }
    // End the process as the signal would have: default action, unblocked, raised again.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    errno = saved;  // reached only when the signal does not end the process
}

void install_one(int signal_number, const sigset_t *mask) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = run_cleanups;
    action.sa_mask = *mask;
    sigaction(signal_number, &action, nullptr);
}

void install() {
    // One signal's cleanup is not interrupted by another's.
    sigset_t mask;
    sigemptyset(&mask);
    add_requests(&mask);
    for (int signal_number : FAULTS) sigaddset(&mask, signal_number);
    for (int signal_number : REQUESTS) install_one(signal_number, &mask);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) install_one(signal_number, &mask);
    for (int signal_number : FAULTS) install_one(signal_number, &mask);
}

}  // namespace

int signals_at_exit(signals_cleanup cleanup) {
    std::call_once(installed, install);
    for (auto &slot : cleanups) {
        signals_cleanup expected = nullptr;
        if (slot.compare_exchange_strong(expected, cleanup) || expected == cleanup) return 1;
    }
    return 0;
}

void signals_block(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    add_requests(&set);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

void signals_restore(const sigset_t *old) { pthread_sigmask(SIG_SETMASK, old, nullptr); }

}  // namespace modeldb
