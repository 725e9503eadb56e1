// exp over arrays with exactly the bits of this platform's std::exp, several lanes at a time.
//
// The C library's exp is a table method (128 powers of two, a degree-5 polynomial in the reduced
// argument, a few fused multiply-adds); on a library and processor whose exp this code has been
// checked against, the vector lanes repeat its operations one for one, so each element gets the
// bits std::exp would give it. The check runs once per process (the library's version, the
// processor features its exp and these lanes use, and a self-test against std::exp on a few
// thousand fixed arguments including the hard ones); where it fails, every element takes std::exp.
// Either way a result never differs from calling std::exp element by element. Lanes whose
// argument lies outside the table method's main range (|x| below 2^-54 or from 512 up, infinities,
// NaN) take std::exp.
#pragma once
#include <cstddef>

namespace morvel::exp_exact {

// True when the vector lanes are in use in this process.
bool vectorised();

// The largest of x[0..n) from -inf, a NaN never winning: the shift callers subtract before
// exponentiating. Kept in eight lanes (each takes a value only when it is greater, as a serial loop
// does), so it can differ from the serial loop only in the sign of a zero maximum; x - (+0) and
// x - (-0) differ only for x = -0, and exp(+-0) is 1 either way.
double max_ignoring_nan(const double* x, size_t n);

// x[i] <- std::exp(x[i]) for i in [0, n).
void exp_inplace(double* x, size_t n);
// out[i] <- std::exp(x[i] - b) for i in [0, n); out may be x.
void exp_shifted(const double* x, double b, double* out, size_t n);
// exp_shifted, returning the running sum s = 0.0, s += out[i] for i = 0, 1, ...: the serial loop's
// order and bits.
double exp_shifted_sum(const double* x, double b, double* out, size_t n);
// The same sum with the exponentials not kept.
double sum_exp_shifted(const double* x, double b, size_t n);

namespace detail {
// The C library version and processor features the lanes are checked for (vectorised() adds the
// self-test).
bool platform_checked();
// The kernels themselves without the library check, for the tests: `lanes` 8 (AVX-512) or 4
// (AVX2 with FMA), which the processor must have (has_kernel).
bool has_kernel(int lanes);
void exp_shifted_kernel(int lanes, const double* x, double b, double* out, size_t n);
}  // namespace detail

}  // namespace morvel::exp_exact
