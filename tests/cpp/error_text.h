// The message of an expected exception, for tables of error cases.
#pragma once
#include <string>

#include "base/error.h"

// The message of the E that `fn` throws, or "" when it throws none (other exceptions propagate).
template <class E = morvel::ValueError, class Fn>
std::string error_text(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}
