// Cache hints for samplers whose next token's table rows are known before they are read.
#pragma once
#include <cstddef>

namespace morvel::arrays {

// Asks for the cache lines of row[0, n) ahead of their use, say a later token's row of a count
// table while this token is sampled (a hint: nothing is read, nothing can fault).
template <class T>
inline void prefetch_row(const T* row, size_t n) {
    if (n == 0) return;
    const char* p = reinterpret_cast<const char*>(row);
    const char* last = reinterpret_cast<const char*>(row + n) - 1;
    for (; p < last; p += 64) __builtin_prefetch(p);
    __builtin_prefetch(last);
}

}  // namespace morvel::arrays
