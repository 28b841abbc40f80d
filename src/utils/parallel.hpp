#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/interrupt.hpp"

namespace morvane {

/// The number of threads the pool's teams have: OpenMP's (omp_get_max_threads(), which OMP_NUM_THREADS sets), or
/// fewer when the system cannot make that many. Every parallel region takes its team size from here.
///
/// The first call on a thread starts that thread's pool, where a failure can still be reported: it first makes the
/// threads itself (made and joined at once), as many as it can, then has a team of that many touch this module's
/// thread-local storage. OpenMP creates its threads and the system allocates a module's thread-local storage when
/// they are first needed, and both end the process when memory is short then (libgomp's "Thread creation failed",
/// glibc's "cannot allocate memory for thread-local data"); done here, early, they are done while memory is still
/// to be had, and the later regions reuse the threads, so that memory running out in the middle of the work raises
/// std::bad_alloc (MemoryError in Python) on the calling thread. A later call that asks for more threads (after
/// omp_set_num_threads) starts the ones that are missing, unless the system has refused some already. Inside a
/// parallel region it returns the region's default without starting anything.
size_t pool_threads();

namespace detail {

/// The failure of a parallel loop that a sequential loop would meet first: the smallest failing item's. Items after
/// it can be skipped, since nothing of theirs reaches the caller.
class FirstFailure {
  public:
    /// Records the exception being handled as item i's.
    void record(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (i < at_) {
            at_ = i;
            failure_ = std::current_exception();
            skip_after_.store(i, std::memory_order_relaxed);
        }
    }
    /// Whether item i comes after a recorded failure.
    bool skips(size_t i) const { return i > skip_after_.load(std::memory_order_relaxed); }
    /// Rethrows the recorded failure, if any (calling thread, after the loop).
    void rethrow() const {
        if (failure_)
            std::rethrow_exception(failure_);
    }

  private:
    std::mutex mutex_;
    std::exception_ptr failure_;
    size_t at_ = SIZE_MAX;
    std::atomic<size_t> skip_after_{SIZE_MAX};
};

}  // namespace detail

/// Runs work(i, emit, state) for every i in [0, count) on the OpenMP thread pool, where emit(item) hands out one
/// result and `state` is a State of the running thread, made when the pool starts this call and destroyed when the
/// thread finds no item left, before it waits for the others. Returns every item in
/// the order of i, and within one i in the order emitted: what a sequential loop gives. Nothing escapes a worker:
/// the failure of the smallest failing i is rethrown on the calling thread. Once an interrupt is requested (see
/// utils/interrupt.hpp; `work` may poll), the remaining items are skipped and `Interrupted` is thrown.
///
/// A parallel region ends when every thread of its team has joined, which costs more than a small loop: fewer
/// than `min_parallel` items run on the calling thread alone. (Sizing teams from the machine's load instead does
/// not work: the calling process's own load counts, so on two cores every team would have one thread.)
template <class Item, class State, class Work>
std::vector<Item> parallel_flat_map_with(size_t count, Work &&work, size_t min_parallel = 2) {
    using Tagged = std::pair<size_t, Item>;
    const int threads = int(pool_threads());
    std::vector<std::vector<Tagged>> buckets(static_cast<size_t>(threads));
    detail::FirstFailure failure;
    const long chunk = long(std::max<size_t>(1, count / (size_t(threads) * 32)));

#pragma omp parallel num_threads(threads) if (count >= min_parallel)
    {
        std::vector<Tagged> &bucket = buckets[size_t(omp_get_thread_num())];
        State state{};
        // monotonic: a thread takes its chunks in increasing order, which the merge below relies on. A plain
        // dynamic schedule may be nonmonotonic (LLVM's runtime lets idle threads steal the end of another's range).
#pragma omp for schedule(monotonic : dynamic, chunk) nowait
        for (size_t i = 0; i < count; ++i) {
            if (failure.skips(i) || interrupt_requested())
                continue;
            try {
                work(
                    i, [&](Item &&item) { bucket.emplace_back(i, std::move(item)); }, state);
            } catch (...) {
                failure.record(i);
            }
        }
    }
    if (interrupt_requested())
        throw Interrupted();
    failure.rethrow();

    // Each bucket lists its indices in increasing order (the schedule is monotonic), and all items of one index sit in one bucket, so merging
    // the buckets by index restores the sequential order. A team has few threads: they are merged one by one.
    std::vector<Tagged> all;
    for (auto &b : buckets) {
        if (b.empty())
            continue;
        if (all.empty()) {
            all = std::move(b);
            continue;
        }
        std::vector<Tagged> merged;
        merged.reserve(all.size() + b.size());
        std::merge(std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()),
                   std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()), std::back_inserter(merged),
                   [](const Tagged &x, const Tagged &y) { return x.first < y.first; });
        all = std::move(merged);
    }
    std::vector<Item> out;
    out.reserve(all.size());
    for (auto &t : all)
        out.push_back(std::move(t.second));
    return out;
}

/// parallel_flat_map_with without per-thread state: work(i, emit).
template <class Item, class Work>
std::vector<Item> parallel_flat_map(size_t count, Work &&work, size_t min_parallel = 2) {
    struct None {};
    return parallel_flat_map_with<Item, None>(
        count, [&](size_t i, auto &&emit, None &) { work(i, emit); }, min_parallel);
}

/// Runs make(i, item, state) for every i in [0, count) on the pool, `chunk` items at a time, each filling a
/// default-constructed Item of its own, and hands each chunk's items in order to take(first, items) on the calling
/// thread, which may move from them: what a sequential loop of makes and takes gives, provided `make` reads nothing
/// that `take` changes. The calling thread takes one chunk while the other threads make the next, and joins them
/// once it is done, so that a sequential `take` costs the work little more than its share of the pool. The failure
/// a sequential loop would meet first is rethrown on the calling thread (a take's before any of the next chunk's
/// makes); an interrupt stops the makes and throws `Interrupted` once the current take is done. `state` is as in
/// parallel_flat_map_with; fewer than `min_parallel` items of a chunk are made on the calling thread alone.
template <class Item, class State, class Make, class Take>
void parallel_make_and_take(size_t count, size_t chunk, Make &&make, Take &&take, size_t min_parallel = 2) {
    const int threads = int(pool_threads());
    chunk = std::max<size_t>(1, chunk);
    // Items are claimed a block at a time: a claim per item would pass its counter from core to core each time.
    constexpr size_t BLOCK = 64;
    std::vector<Item> made[2];
    for (size_t k = 0, first = 0;; ++k, first += chunk) {
        const size_t n = first < count ? std::min(chunk, count - first) : 0;
        std::vector<Item> &items = made[k % 2], &previous = made[(k + 1) % 2];
        items.clear();
        items.resize(n);
        std::atomic<size_t> next{0};
        std::atomic<bool> stop{false};
        std::exception_ptr take_failure;
        detail::FirstFailure failure;
#pragma omp parallel num_threads(threads) if (n >= min_parallel)
        {
            if (omp_get_thread_num() == 0 && k > 0) {
                try {
                    take(first - chunk, previous);
                } catch (...) {
                    take_failure = std::current_exception();
                    stop.store(true, std::memory_order_relaxed);
                }
            }
            State state{};
            for (size_t b; !stop.load(std::memory_order_relaxed) && (b = next.fetch_add(BLOCK)) < n;) {
                for (size_t i = b, end = std::min(b + BLOCK, n); i < end; ++i) {
                    if (failure.skips(i) || stop.load(std::memory_order_relaxed) || interrupt_requested())
                        break;
                    try {
                        make(first + i, items[i], state);
                    } catch (...) {
                        failure.record(i);
                    }
                }
            }
        }
        if (take_failure)
            std::rethrow_exception(take_failure);
        if (interrupt_requested())
            throw Interrupted();
        failure.rethrow();
        if (n == 0)
            return;
    }
}

/// Tells whether batches of short work items gain from the pool. On a machine busy with other processes, a
/// parallel region waits at its join for threads the scheduler has set aside, which can cost more than the
/// batch's work; the outputs are the same either way, so a caller that runs many small batches records how each
/// went and runs the next ones on the calling thread alone while the pool does not pay, trying it again now and
/// then.
class TeamGauge {
  public:
    /// Whether the next batch should run on the pool.
    bool pays() {
        if (backoff_ == 0)
            return true;
        --backoff_;
        return false;
    }
    /// parallel_flat_map of a batch, recorded.
    template <class Item, class Work>
    std::vector<Item> map(size_t count, Work &&work) {
        std::atomic<double> busy{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<Item> items = parallel_flat_map_with<Item, ThreadClock>(count, [&](size_t i, auto &&emit,
                                                                                      ThreadClock &clock) {
            clock.start(busy);
            work(i, emit);
        });
        record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), busy.load());
        return items;
    }
    /// Runs body(thread, threads) once on every thread of a team of the pool, recorded as a batch: `threads` is the
    /// team's size and `thread` 0 the calling thread. `body` must not throw.
    template <class Body>
    void team(Body &&body) {
        std::atomic<double> busy{0};
        const int threads = int(pool_threads());
        const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads)
        {
            ThreadClock clock;
            clock.start(busy);
            body(size_t(omp_get_thread_num()), size_t(omp_get_num_threads()));
        }
        record(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), busy.load());
    }
    /// A batch ran on the pool in `wall` seconds of the calling thread; its items took `busy` seconds of processor
    /// time in all, which the calling thread alone would have needed at least.
    void record(double wall, double busy) {
        wall_ += wall;
        busy_ += busy;
        if (++batches_ < WINDOW)
            return;
        if (busy_ < MIN_GAIN * wall_)
            backoff_ = BACKOFF;
        wall_ = busy_ = 0;
        batches_ = 0;
    }

  private:
    /// Processor time of the calling thread: what items cost, not counting the time the scheduler gave others.
    static double thread_seconds() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }

    /// Adds to `busy` the processor time a thread of the team spends from its first item to its last. Reading the
    /// clock is a system call: twice per thread and batch, rather than twice per item, which would cost as much as
    /// the smallest items.
    class ThreadClock {
      public:
        ThreadClock() = default;
        ThreadClock(const ThreadClock &) = delete;
        ThreadClock &operator=(const ThreadClock &) = delete;
        void start(std::atomic<double> &busy) {
            if (!busy_) {
                busy_ = &busy;
                start_ = thread_seconds();
            }
        }
        ~ThreadClock() {
            if (busy_)
                busy_->fetch_add(thread_seconds() - start_, std::memory_order_relaxed);
        }

      private:
        std::atomic<double> *busy_ = nullptr;
        double start_ = 0;
    };

    /// Batches judged together, the least gain (work done per second of waiting) that keeps the pool, and the
    /// batches run alone before it is tried again.
    static constexpr size_t WINDOW = 16;
    static constexpr double MIN_GAIN = 1.2;
    static constexpr size_t BACKOFF = 16 * WINDOW;

    double wall_ = 0, busy_ = 0;
    size_t batches_ = 0, backoff_ = 0;
};

/// std::stable_sort on the thread pool: runs of at most `run` items sorted at once, then adjacent runs merged in
/// pairs, level by level, so the result is the one std::stable_sort gives. Polls for interrupts between the steps
/// (a prover's millions of identities take seconds to sort), each of which is short. `less` must not throw.
template <class T, class Less>
void parallel_stable_sort(std::vector<T> &items, Less less, size_t min_parallel = 4096, size_t run = 65536) {
    if (items.size() < min_parallel) {
        std::stable_sort(items.begin(), items.end(), less);
        return;
    }
    const size_t threads = pool_threads();
    const size_t runs = std::max(threads, (items.size() + run - 1) / run);
    std::vector<size_t> bounds;
    for (size_t r = 0; r <= runs; ++r)
        bounds.push_back(items.size() * r / runs);
    const auto at = [&](size_t r) { return items.begin() + ptrdiff_t(bounds[std::min(r, runs)]); };
    for (size_t first = 0; first < runs; first += threads) {
        poll();
        const size_t last = std::min(runs, first + threads);
#pragma omp parallel for num_threads(int(threads)) schedule(static, 1) if (threads > 1)
        for (size_t r = first; r < last; ++r)
            std::stable_sort(at(r), at(r + 1), less);
    }
    // Merging each run with the one after it keeps equal items in their original order.
    for (size_t width = 1; width < runs; width *= 2) {
        poll();
        const size_t pairs = (runs + 2 * width - 1) / (2 * width);
#pragma omp parallel for num_threads(int(threads)) schedule(dynamic, 1) if (threads > 1 && pairs > 1)
        for (size_t k = 0; k < pairs; ++k) {
            const size_t r = 2 * width * k;
            if (r + width < runs)
                std::inplace_merge(at(r), at(r + width), at(r + 2 * width), less);
        }
    }
    poll();
}

}  // namespace morvane
