#pragma once

#include <initializer_list>

namespace kovra {

// Termination signals handled outside the signal handler: the handler only records the signal
// and wakes whoever waits, so the shutdown (joins, locks, console) runs on a normal thread.
class CQuitSignal {
public:
    // Installs the handler for these signals; ends the process with status 1 when it can't.
    static void install(std::initializer_list<int> signals);
    // Blocks the installed signals in the calling thread while it starts the others, which
    // inherit the block, until release(): the signals then reach only the waiting thread. A
    // signal taken by a thread that is about to end can otherwise be lost where its handler is
    // deferred (as under ThreadSanitizer).
    static void hold();
    static void release();
    // Waits up to timeout_ms for a signal; returns it, or 0 when none has arrived.
    static int waitFor(int timeout_ms);
};

}  // namespace kovra
