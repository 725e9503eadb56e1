// Memory for large tables read at random: huge pages where the system offers them, and cache
// hints for samplers whose next token's rows are known before they are read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace morvel::arrays {

// `bytes` of uninitialised memory, freed with std::free. From 2 MiB up it is aligned to and advised
// onto huge pages (a hint: without them a table read at random is only slower, from a TLB miss per
// read). std::bad_alloc when it cannot be had.
void* alloc_random_access(size_t bytes);

// The allocator of a std::vector holding such a table.
template <class T>
struct RandomAccessAllocator {
    using value_type = T;
    RandomAccessAllocator() = default;
    template <class U>
    RandomAccessAllocator(const RandomAccessAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(alloc_random_access(n * sizeof(T)));
    }
    void deallocate(T* p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const RandomAccessAllocator<U>&) const { return true; }
};

// One cache line into all levels. GCC drops a __builtin_prefetch that reaches a loop through an
// inlined helper (the helper counts as free of effects), so on x86 the instruction is written out.
inline void prefetch_line(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}

// Asks for the cache lines of row[0, n) ahead of their use, say a later token's row of a count
// table while this token is sampled (a hint: nothing is read, nothing can fault).
template <class T>
inline void prefetch_row(const T* row, size_t n) {
    if (n == 0) return;
    const char* p = reinterpret_cast<const char*>(row);
    const char* last = reinterpret_cast<const char*>(row + n) - 1;
    for (; p < last; p += 64) prefetch_line(p);
    prefetch_line(last);
}

}  // namespace morvel::arrays
