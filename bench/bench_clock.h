// Processor time of the whole process (every thread), in seconds, for the native benchmarks.
#pragma once
#include <ctime>

inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
