#include "base/error.h"

#include <cstring>
#include <fmt/format.h>

namespace morvel {

IoError IoError::from_errno(int code, std::string filename) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return IoError(fmt::format("{} (os error {})", text, code), code, std::move(filename));
}

void panic(const std::string& message) { throw Panic(message); }

}  // namespace morvel
