#include "utils/interrupt.hpp"

#include <omp.h>

namespace morvane {

namespace detail {
std::atomic<bool> INTERRUPTED{false};
}  // namespace detail

namespace {
std::atomic<InterruptHook> HOOK{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) { HOOK.store(hook); }

void request_interrupt() { detail::INTERRUPTED.store(true); }

void clear_interrupt() { detail::INTERRUPTED.store(false); }

void poll_now() {
    if (interrupt_requested())
        throw Interrupted();
    InterruptHook hook = HOOK.load(std::memory_order_relaxed);
    if (hook && hook()) {
        request_interrupt();
        throw Interrupted();
    }
}

void detail::poll_slow() {
    // Worker threads must not call the hook: it may need the interpreter lock, which the calling thread holds.
    if (omp_get_thread_num() != 0)
        return;
    InterruptHook hook = HOOK.load(std::memory_order_relaxed);
    if (!hook)
        return;
    thread_local std::chrono::steady_clock::time_point last{};
    const auto now = std::chrono::steady_clock::now();
    if (now - last < POLL_INTERVAL)
        return;
    last = now;
    if (hook()) {
        request_interrupt();
        throw Interrupted();
    }
}

}  // namespace morvane
