// Error classes of the core. The core never touches Python; the binding layer maps each class
// to the Python exception of the same name (IoError -> OSError, Panic -> PanicException).
#pragma once
#include <stdexcept>
#include <string>
#include <utility>

namespace morvel {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : Error { using Error::Error; };
struct TypeError : Error { using Error::Error; };
struct RuntimeError : Error { using Error::Error; };
struct OverflowError : Error { using Error::Error; };
struct AttributeError : Error { using Error::Error; };
struct IndexError : Error { using Error::Error; };
struct KeyError : Error { using Error::Error; };

// The RuntimeError of every result read before a fit.
inline constexpr const char* kNotFitted = "model is not fitted yet; call fit() first";

// File-system failure. The text is the operating system's description with the code appended,
// e.g. "No such file or directory (os error 2)". `code` and `filename` travel to Python so that
// the matching OSError subclass (FileNotFoundError, PermissionError, ...) is raised.
struct IoError : Error {
    using Error::Error;
    IoError(std::string text, int code, std::string filename)
        : Error(std::move(text)), code(code), filename(std::move(filename)) {}
    static IoError from_errno(int code, std::string filename = {});

    int code = 0;          // errno; 0 for failures that are not the operating system's
    std::string filename;  // the path the failure concerns, when there is one
};

// Broken internal invariant: a bug, never a user error. Raised instead of crashing.
struct Panic : Error { using Error::Error; };

[[noreturn]] void panic(const std::string& message);

// Bounds-checked index for data that must already have been validated.
template <class Seq>
inline auto& at_checked(Seq& s, size_t i) {
    if (i >= s.size()) panic("index out of range");
    return s[i];
}

}  // namespace morvel

#define MORVEL_ASSERT(cond, msg)                      \
    do {                                              \
        if (!(cond)) ::morvel::panic(msg);            \
    } while (0)
