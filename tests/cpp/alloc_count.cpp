// Counting replacements of the global allocation functions, so that tests can assert that a hot path does not
// allocate.

#include "alloc_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> ALLOCATIONS{0};

void *counted_alloc(std::size_t size, std::size_t align) {
    ALLOCATIONS.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    void *p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}
}  // namespace

size_t morvane::testing::allocation_count() { return ALLOCATIONS.load(std::memory_order_relaxed); }

void *operator new(std::size_t size) { return counted_alloc(size, 0); }
void *operator new[](std::size_t size) { return counted_alloc(size, 0); }
void *operator new(std::size_t size, std::align_val_t align) { return counted_alloc(size, std::size_t(align)); }
void *operator new[](std::size_t size, std::align_val_t align) { return counted_alloc(size, std::size_t(align)); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
