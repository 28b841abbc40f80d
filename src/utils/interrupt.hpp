#pragma once

#include <atomic>
#include <chrono>
#include <exception>

namespace morvane {

// Stopping long work on request (Ctrl-C in Python).
//
// How a long loop uses this:
// - Call `poll()` once per unit of work (a dequeued circuit, a searched identity, a class checked...), on any
//   thread. It costs an atomic load and, on the calling thread, a clock read; about every POLL_INTERVAL it asks the
//   installed hook (the Python module's checks for signals) whether to stop, and throws `Interrupted` if so.
// - Inside an OpenMP region only the calling thread (thread 0 of the team) asks the hook; every other thread just
//   sees the flag the calling thread raised and throws too. An exception must not leave a parallel region: catch
//   it inside (parallel_flat_map in utils/parallel.hpp does, and rethrows the failure on the calling thread), or
//   test `interrupt_requested()` and skip the remaining items.
// - Let `Interrupted` propagate; never turn it into another failure. Callers (the bindings) turn it into the
//   exception the hook reported (KeyboardInterrupt). Work must leave its inputs unchanged when interrupted: build
//   into locals and commit at the end.

/// Thrown by `poll` when the caller asked to stop.
class Interrupted : public std::exception {
  public:
    const char *what() const noexcept override { return "interrupted"; }
};

/// Asked on the calling thread whether to stop; true means stop. Installed once, by whoever embeds the core.
using InterruptHook = bool (*)();

/// How often the hook is asked while work polls.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

/// Installs the hook (nullptr: never stop).
void set_interrupt_hook(InterruptHook hook);

namespace detail {
extern std::atomic<bool> INTERRUPTED;
void poll_slow();
}  // namespace detail

/// True once a stop was requested and not yet cleared; readable from any thread.
inline bool interrupt_requested() { return detail::INTERRUPTED.load(std::memory_order_relaxed); }

/// Throws `Interrupted` when a stop was requested; see the comment at the top of this file.
inline void poll() {
    if (interrupt_requested())
        throw Interrupted();
    detail::poll_slow();
}

/// Asks the hook at once, whenever it was last asked, and throws `Interrupted` if it says stop (or a stop was
/// requested already). For the last check before a step that cannot be undone, such as replacing a file: a signal
/// that came since the last poll must stop the work before that step, not after it. Calling thread only.
void poll_now();

/// Raises the flag, as the hook answering true would (for tests and for callers that stop work themselves).
void request_interrupt();
/// Lowers the flag: done by the caller once the `Interrupted` that ended a call has been handled.
void clear_interrupt();

}  // namespace morvane
