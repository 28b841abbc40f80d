#include "utils/big_arrays.hpp"

#include <cstdlib>
#include <algorithm>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace morvane {

void *allocate_large(size_t bytes) {
    const size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    const size_t rounded = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
    void *p = std::aligned_alloc(align, rounded);
    if (!p)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Only a request: without huge pages the memory works as well, so a refusal is ignored.
    if (align == HUGE_PAGE)
        (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void free_large(void *p) { std::free(p); }

}  // namespace morvane
