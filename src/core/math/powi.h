// Integer powers by square-and-multiply (low bit first): the same bits on every machine, where
// std::pow need not give them.
#pragma once
#include <cstdint>

namespace morvel::mathfun {

inline double powi(double base, uint64_t e) {
    double r = 1.0;
    for (;;) {
        if (e & 1) r *= base;
        e >>= 1;
        if (e == 0) return r;
        base *= base;
    }
}

}  // namespace morvel::mathfun
