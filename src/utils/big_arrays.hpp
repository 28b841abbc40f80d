#pragma once

#include <cstddef>
#include <memory>

namespace morvane {

// Arrays of many megabytes that are read at random (the index and the classes of a raw map): with 4 KiB pages
// nearly every access also misses the address-translation cache, and a prefetch of such an address waits for the
// page walk. Backed by 2 MiB pages where the system grants them (Linux transparent huge pages on request).

/// Bytes from which an allocation asks for huge pages (one huge page).
constexpr size_t HUGE_PAGE = size_t(2) << 20;

/// Uninitialized memory for `bytes` bytes, aligned to 64 bytes, and to a huge page from HUGE_PAGE bytes on;
/// throws std::bad_alloc when there is none. Release with free_large.
void *allocate_large(size_t bytes);
void free_large(void *p);

/// A unique_ptr deleter for memory from allocate_large (the items must be trivially destructible).
struct FreeLarge {
    void operator()(void *p) const { free_large(p); }
};

/// Asks the processor to fetch the cache line holding *p, for a read shortly after. (GCC drops a
/// __builtin_prefetch whose address was itself loaded from such an array, so x86 gets the instruction itself.)
inline void prefetch_line(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" ::"m"(*static_cast<const char *>(p)));
#else
    __builtin_prefetch(p);
#endif
}

}  // namespace morvane
