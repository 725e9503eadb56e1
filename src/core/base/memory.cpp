/*
 * Small requests use malloc; from 2 MiB up, memory is huge-page aligned and advised.
 */
#include "base/memory.h"

#include <sys/mman.h>

namespace morvel::arrays {

void* alloc_random_access(size_t bytes) {
    constexpr size_t kHuge = size_t{1} << 21;
    bytes = bytes == 0 ? 1 : bytes;
    if (bytes < kHuge) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    if (bytes > SIZE_MAX - kHuge) throw std::bad_alloc();
    // aligned_alloc needs a multiple of the alignment, so 3 MiB rounds up to 4 MiB.
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (!p) throw std::bad_alloc();
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

}  // namespace morvel::arrays
