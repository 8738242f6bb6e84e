// system_linux.cpp -- exit paths, the assertion report and the multiplex checks
#include "platform/system.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/console.h"

namespace {

constexpr int kMaxCleanups = 8;
void (*cleanups[kMaxCleanups])();
// Of type sig_atomic_t because on_fatal_signal reads them.
volatile sig_atomic_t cleanup_count = 0;
volatile sig_atomic_t cleaning = 0;

void run_cleanups() {
    // A signal during the exit routines, or an exit after a signal, does not run the hooks a
    // second time.
    if (cleaning) return;
    cleaning = 1;
    // From newest to oldest.
    for (int i = cleanup_count - 1; i >= 0; --i)
        if (cleanups[i]) cleanups[i]();
}

void on_fatal_signal(int sig) {
    run_cleanups();
    // Back to the default action and raised again, so the process ends with that signal's own
    // status.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // std::exit, and runtime_assert_fail through it, runs the hooks as well.
    std::atexit(run_cleanups);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

int dos_windows_check() { return 0; }

void runtime_assert_fail(const char* expr, const char* file, int line) {
    con_flush();
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fprintf(stderr, "ABNORMAL TERMINATION\n");
    std::fflush(stderr);
    std::exit(255);
}

void platform_add_cleanup(void (*fn)()) {
    install_handlers();
    // A function already added is not added again; past eight, later ones are dropped.
    for (int i = 0; i < cleanup_count; ++i)
        if (cleanups[i] == fn) return;
    if (cleanup_count < kMaxCleanups) {
        cleanups[cleanup_count] = fn;
        // The count grows only after the slot is stored, so a handler never calls an unset entry.
        cleanup_count = cleanup_count + 1;
    }
}
