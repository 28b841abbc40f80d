/*
 * Keeps a writer flag in bit 31 and a count of readers in the bits below it, all in one atomic
 * word, and makes waiting threads spin.
 */
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MORVANE_PAUSE() _mm_pause()
#else
#define MORVANE_PAUSE() ((void)0)
#endif

namespace morvane {

/// Readers–writer spin lock: readers enter with one atomic increment, a writer takes the whole word.
class RwSpinLock {
  public:
    void lock_shared() {
        for (;;) {
            uint32_t prev = state_.fetch_add(1, std::memory_order_acquire);
            if (!(prev & WRITER))
                return;
            state_.fetch_sub(1, std::memory_order_relaxed);
            while (state_.load(std::memory_order_relaxed) & WRITER)
                MORVANE_PAUSE();
        }
    }
    void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

    void lock() {
        for (;;) {
            // Set again on each pass, because a failed exchange overwrites it with the value it
            // found.
            uint32_t expected = 0;
            if (state_.compare_exchange_weak(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            MORVANE_PAUSE();
        }
    }
    // Clears the flag alone: a reader backing off may still be counted, and storing 0 would make
    // its later decrement wrap around.
    void unlock() { state_.fetch_and(~WRITER, std::memory_order_release); }

  private:
    static constexpr uint32_t WRITER = 1u << 31;
    std::atomic<uint32_t> state_{0};
};

}  // namespace morvane
