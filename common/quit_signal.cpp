/*
 * Turns a termination signal into a recorded number and a byte in a pipe, which waitFor() picks up
 * on a normal thread. install() comes first, as it makes the pipe and fills the set that hold()
 * and release() apply. The number is not cleared, so later calls of waitFor() return it again.
 */
#include "quit_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace kovra {

namespace {

volatile std::sig_atomic_t g_received_signal = 0;
int g_wake_pipe[2] = {-1, -1};
sigset_t g_installed;

extern "C" void quit_handler(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved_errno = errno;
    g_received_signal = signal;
    const char byte = 1;
    const ssize_t written = write(g_wake_pipe[1], &byte, 1);
    (void)written;
    errno = saved_errno;
}

}  // namespace

void CQuitSignal::install(std::initializer_list<int> signals) {
    // Non-blocking, so a full pipe cannot stall the handler and waitFor() can read until it is
    // empty.
    if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("pipe");
        std::exit(1);
    }
    struct sigaction action {};
    action.sa_handler = quit_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigemptyset(&g_installed);
    for (const int signal : signals) {
        sigaction(signal, &action, nullptr);
        sigaddset(&g_installed, signal);
    }
}

void CQuitSignal::hold() {
    pthread_sigmask(SIG_BLOCK, &g_installed, nullptr);
}

void CQuitSignal::release() {
    pthread_sigmask(SIG_UNBLOCK, &g_installed, nullptr);
}

int CQuitSignal::waitFor(int timeout_ms) {
    pollfd wake{};
    wake.fd = g_wake_pipe[0];
    wake.events = POLLIN;
    if (poll(&wake, 1, timeout_ms) > 0) {
        char bytes[16];
        while (read(g_wake_pipe[0], bytes, sizeof(bytes)) > 0) {
        }
    }
    return g_received_signal;
}

}  // namespace kovra
