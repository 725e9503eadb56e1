// Stable merge sort for comparators that need not be a strict weak order (comparisons of doubles
// that may meet NaN): the standard sorts are undefined for those, this one always finishes and
// gives the same order for the same input. Equal elements (or incomparable ones) keep their order.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

namespace morvel {

// Sorts v ascending by less(a, b); an element moves before an earlier one only when less() says so.
// Runs of up to 20 are sorted by insertion from the left (an element stops at the first earlier
// one it is not less than), then merged pairwise; short inputs are therefore pure insertion sorts.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
    const size_t n = v.size();
    if (n < 2) return;
    constexpr size_t kRun = 20;
    for (size_t lo = 0; lo < n; lo += kRun) {
        const size_t hi = lo + kRun < n ? lo + kRun : n;
        for (size_t i = lo + 1; i < hi; ++i) {
            T x = std::move(v[i]);
            size_t j = i;
            for (; j > lo && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
            v[j] = std::move(x);
        }
    }
    if (n <= kRun) return;
    std::vector<T> buf(n);
    std::vector<T>* src = &v;
    std::vector<T>* dst = &buf;
    for (size_t width = kRun; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = lo + width < n ? lo + width : n;
            const size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t i = lo, j = mid, k = lo;
            // Take from the right run only when it is strictly less: that keeps the sort stable.
            while (i < mid && j < hi) (*dst)[k++] = less((*src)[j], (*src)[i]) ? (*src)[j++] : (*src)[i++];
            while (i < mid) (*dst)[k++] = (*src)[i++];
            while (j < hi) (*dst)[k++] = (*src)[j++];
        }
        std::swap(src, dst);
    }
    if (src != &v) v.swap(buf);
}

}  // namespace morvel
