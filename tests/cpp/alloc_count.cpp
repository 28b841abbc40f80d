// Counting replacements of the global allocation functions, so that tests can assert that a hot path does not
// allocate.

#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> ALLOCATIONS{0};
}  // namespace

size_t morvane::testing::allocation_count() { return ALLOCATIONS.load(std::memory_order_relaxed); }

// ThreadSanitizer's runtime defines the global allocation functions itself, and they cannot be replaced beside it:
// under it the count stays zero, and the normal and AddressSanitizer builds check allocations.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANE_RUNTIME_OWNS_NEW
#endif
#endif
#ifndef MORVANE_RUNTIME_OWNS_NEW
namespace {
void *counted_malloc(std::size_t size, std::size_t align) noexcept {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    return align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                             : std::malloc(size);
}

void *counted_alloc(std::size_t size, std::size_t align) {
    void *p = counted_malloc(size, align);
    if (!p)
        throw std::bad_alloc();
    return p;
}
}  // namespace

void *operator new(std::size_t size) { return counted_alloc(size, 0); }
void *operator new[](std::size_t size) { return counted_alloc(size, 0); }
void *operator new(std::size_t size, std::align_val_t align) { return counted_alloc(size, std::size_t(align)); }
void *operator new[](std::size_t size, std::align_val_t align) { return counted_alloc(size, std::size_t(align)); }
// The no-throw forms too: a library (std::stable_sort's buffer) allocating through one of them and freeing through
// a replaced operator delete would otherwise pair two different allocators.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return counted_malloc(size, 0); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return counted_malloc(size, 0); }
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return counted_malloc(size, std::size_t(align));
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
    return counted_malloc(size, std::size_t(align));
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
#endif
