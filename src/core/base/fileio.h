// Whole-file reads and writes for every loader and saver.
//
// Reads accept regular files only and never read past the size the file had when opened, so a
// device, a FIFO or a growing file cannot make a load block or read without end. A write never
// destroys a good file: a regular target is replaced through a temporary file and a rename once
// the new contents are complete. Paths are byte strings handed to the operating system; one that
// holds a NUL byte is refused (ValueError "embedded null byte"), as Python's own open() does.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morvel::fileio {

// ValueError "embedded null byte" when `path` cannot be passed to the operating system whole.
void check_path(const std::string& path);

// A regular file open for reading. IoError (with errno and the path) when it cannot be opened,
// IsADirectory for a directory, and EINVAL "not a regular file" for devices, FIFOs and sockets;
// FIFOs are opened without blocking, so naming one fails at once instead of waiting for a writer.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The size at opening; reads stop there even if the file grows.
    uint64_t size() const { return size_; }
    // Up to n bytes into buf; 0 at the end. IoError on a read failure.
    size_t read(void* buf, size_t n);

private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t done_ = 0;
};

// The whole file (see InputFile for what is refused).
std::vector<uint8_t> read_file(const std::string& path);

// Writes `data` to `path`, following symbolic links (a dangling link creates its target).
// - A regular file, or a missing one, is replaced atomically: a temporary file beside it is
//   renamed over it once complete, keeping the old file's permission bits; on failure the old
//   file is untouched and the temporary removed. An existing file this process could not open for
//   writing is refused (PermissionError) instead of being replaced.
// - A character or block device or a FIFO with a reader is written in place, as a shell
//   redirection would (save("/dev/null") never replaces the device node); a FIFO without a reader
//   and a socket fail with the operating system's error, a directory with EISDIR.
// IoError carries errno and `path`.
void write_file(const std::string& path, std::span<const uint8_t> data);

}  // namespace morvel::fileio
