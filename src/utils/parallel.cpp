#include "utils/parallel.hpp"

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <new>

namespace morvane {

namespace {

/// A variable of this module's thread-local storage: touching it makes the system allocate the module's whole
/// block for the thread, if it has not yet.
thread_local volatile int TLS_PROBE = 0;

/// Has the system allocate, on the calling thread, the thread-local storage that the work may need later: this
/// module's, and the C++ runtime's, which throwing an exception (std::bad_alloc included) reads.
void touch_thread_locals(int value) {
    TLS_PROBE = value;
    TLS_PROBE = TLS_PROBE + std::uncaught_exceptions();
}

void *idle(void *) { return nullptr; }

/// How many of `wanted` threads the system can make at once, with the attributes OpenMP gives its own (the default
/// ones, unless OMP_STACKSIZE says otherwise): each is made and then joined.
size_t threads_possible(size_t wanted) {
    std::vector<pthread_t> made;
    made.reserve(wanted);
    for (size_t i = 0; i < wanted; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, idle, nullptr) != 0)
            break;
        made.push_back(t);
    }
    for (pthread_t t : made)
        pthread_join(t, nullptr);
    return made.size();
}

}  // namespace

size_t pool_threads() {
    if (omp_in_parallel())
        return size_t(std::max(1, omp_get_max_threads()));
    // OpenMP keeps a pool per thread that starts regions, so each such thread starts its own: `started` threads so
    // far, and no more than `limit`, the count that the system could make when more were asked for.
    thread_local size_t started = 0, limit = SIZE_MAX;
    const size_t wanted = std::min(size_t(std::max(1, omp_get_max_threads())), limit);
    if (wanted <= started)
        return wanted;
    size_t possible = 1;
    try {
        possible += threads_possible(wanted - 1);
    } catch (const std::bad_alloc &) {
        // Not even the list of threads: the calling thread alone.
    }
    if (possible < wanted)
        limit = possible;
#pragma omp parallel num_threads(int(possible))
    touch_thread_locals(omp_get_thread_num());
    started = possible;
    return possible;
}

}  // namespace morvane
