// Code compiled for AVX2 (or AVX-512F) inside a translation unit built for the baseline: functions
// between MORVEL_AVX2_BEGIN and MORVEL_AVX2_END (MORVEL_AVX512_BEGIN and MORVEL_AVX512_END) carry
// that target, and callers pick them at run time.
#pragma once

#if defined(__clang__)
#define MORVEL_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define MORVEL_AVX2_END _Pragma("clang attribute pop")
#define MORVEL_AVX512_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx2\"))), apply_to = function)")
#define MORVEL_AVX512_END _Pragma("clang attribute pop")
#else
#define MORVEL_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define MORVEL_AVX2_END _Pragma("GCC pop_options")
#define MORVEL_AVX512_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx2\")")
#define MORVEL_AVX512_END _Pragma("GCC pop_options")
#endif
