#include "base/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"

namespace morvel::fileio {

namespace {

// Symbolic-link hops before giving up, as the kernel's own limit.
constexpr int kMaxLinks = 40;

int open_nointr(const char* path, int flags, mode_t mode = 0) {
    for (;;) {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

void write_all(int fd, std::span<const uint8_t> data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError::from_errno(errno, path);
        }
        off += static_cast<size_t>(n);
    }
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name a write to `path` lands on: symbolic links in the last component are followed, also
// when the final target does not exist yet (a dangling link creates its target).
std::string resolve_links(const std::string& path) {
    std::string cur = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        struct stat st {};
        if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
        std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 255)) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(cur.c_str(), target.data(), target.size());
            if (n < 0) throw IoError::from_errno(errno, path);
            if (static_cast<size_t>(n) < target.size()) {
                target.resize(static_cast<size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (target.empty()) throw IoError::from_errno(ENOENT, path);
        if (target[0] == '/' || cur.find('/') == std::string::npos)
            cur = target;
        else
            cur = dir_of(cur) + "/" + target;
    }
    throw IoError::from_errno(ELOOP, path);
}

// Writes a device or FIFO where it is; nothing is created, renamed or synced.
void write_in_place(const std::string& target, std::span<const uint8_t> data, const std::string& path) {
    // Non-blocking open: a FIFO without a reader fails (ENXIO) instead of hanging the save.
    const int fd = open_nointr(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw IoError::from_errno(errno, path);
    try {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) throw IoError::from_errno(errno, path);
        write_all(fd, data, path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR) throw IoError::from_errno(errno, path);
}

void replace_atomically(const std::string& target, const struct stat* existing, std::span<const uint8_t> data,
                        const std::string& path) {
    if (existing) {
        // Replacing by rename needs only the directory's permission; a file the user could not
        // open for writing must not be overwritten behind their back.
        const int probe = open_nointr(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) throw IoError::from_errno(errno, path);
        ::close(probe);
    }
    // The temporary lives in the target's directory so that the rename stays on one file system.
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmpl = dir_of(target) + "/." + base + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw IoError::from_errno(errno, path);
    auto fail = [&](int e) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw IoError::from_errno(e, path);
    };
    // Plain files get the usual permissions (mkstemp creates 0600), a replaced file keeps its own.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode = existing ? (existing->st_mode & 07777) : (0666 & ~mask);
    if (::fchmod(fd, mode) != 0) fail(errno);
    try {
        write_all(fd, data, path);
    } catch (const IoError& e) {
        fail(e.code);
    }
    if (::fsync(fd) != 0) fail(errno);
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        throw IoError::from_errno(e, path);
    }
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        throw IoError::from_errno(e, path);
    }
}

}  // namespace

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
}

InputFile::InputFile(const std::string& path) : path_(path) {
    check_path(path);
    fd_ = open_nointr(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw IoError::from_errno(errno, path);
    struct stat st {};
    int e = 0;
    if (::fstat(fd_, &st) != 0)
        e = errno;
    else if (S_ISDIR(st.st_mode))
        e = EISDIR;
    if (e != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        if (e != 0) throw IoError::from_errno(e, path);
        throw IoError("not a regular file", EINVAL, path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

size_t InputFile::read(void* buf, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - done_));
    while (n > 0) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoError::from_errno(errno, path_);
        }
        done_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }
    return 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    InputFile f(path);
    std::vector<uint8_t> out(static_cast<size_t>(f.size()));
    size_t have = 0;
    while (have < out.size()) {
        const size_t n = f.read(out.data() + have, out.size() - have);
        if (n == 0) break;  // the file shrank since it was opened
        have += n;
    }
    out.resize(have);
    return out;
}

void write_file(const std::string& path, std::span<const uint8_t> data) {
    check_path(path);
    const std::string target = resolve_links(path);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) throw IoError::from_errno(errno, path);
        replace_atomically(target, nullptr, data, path);
        return;
    }
    if (S_ISREG(st.st_mode)) {
        replace_atomically(target, &st, data, path);
    } else if (S_ISDIR(st.st_mode)) {
        throw IoError::from_errno(EISDIR, path);
    } else {
        write_in_place(target, data, path);
    }
}

}  // namespace morvel::fileio
