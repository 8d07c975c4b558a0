/*
 * A buffered reader over a read-only POSIX descriptor whose reads deliver every requested byte or
 * fail. read, read_unless_end and skip go through read_some, which drains the buffer, then refills
 * it or, for requests of at least its capacity, reads straight into the caller's memory. pos_ is
 * the logical position, and the kernel offset runs ahead of it by the buffered bytes. The size
 * comes from fstat once, at open.
 */
#include "io/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dz {

namespace {

// A path holding a NUL byte names no file; the C library would silently cut it there and
// open another one.
bool names_a_file(const std::string& path) {
    if (path.find('\0') == std::string::npos) return true;
    // Callers report errno, so this path fails like any failed open.
    errno = EINVAL;
    return false;
}

}  // namespace

std::FILE* open_file(const std::string& path, const char* mode) {
    return names_a_file(path) ? std::fopen(path.c_str(), mode) : nullptr;
}

int open_for_reading(const std::string& path) {
    return names_a_file(path) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
}

// A moved-from Descriptor holds -1, so each descriptor is closed once.
InputFile::Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::open(const std::string& path, std::size_t buffer_size) {
    const int fd = open_for_reading(path);
    if (fd < 0) return fail(Error::io(errno));
    struct stat st {};
    // Pipes, devices and a failed fstat leave the size unknown, so skip reads instead of seeking.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return InputFile(fd, buffer_size, regular ? static_cast<std::uint64_t>(st.st_size) : unknown_size);
}

Result<std::size_t> InputFile::read_descriptor(char* dst, std::size_t least, std::size_t most) {
    std::size_t got = 0;
    while (got < least) {
        const ssize_t k = ::read(fd_.get(), dst + got, most - got);
        // End of file stops the loop early, returning fewer than least bytes; EINTR is retried.
        if (k == 0) break;
        if (k < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io(errno));
        }
        got += static_cast<std::size_t>(k);
    }
    return got;
}

Result<std::size_t> InputFile::read_some(char* dst, std::size_t n) {
    std::size_t got = std::min(n, buffered());
    std::memcpy(dst, buffer_.get() + begin_, got);
    begin_ += got;
    if (got < n) {
        const std::size_t rest = n - got;
        // A bulk read bypasses the buffer from its first unbuffered byte on, so the next one
        // starts with the buffer empty and goes straight through as a whole.
        if (n >= capacity_) {
            auto k = read_descriptor(dst + got, rest, rest);
            if (!k) return k;
            got += *k;
        } else {
            // The buffer was fully drained above, so it refills from its start. Example: capacity
            // 4096, 3 bytes buffered, n = 10: 3 are copied, then 7 to 4096 bytes are read; if 4096
            // arrive, 7 go to dst and begin_ = 7, end_ = 4096.
            auto k = read_descriptor(buffer_.get(), rest, capacity_);
            if (!k) return k;
            const std::size_t take = std::min(rest, *k);
            std::memcpy(dst + got, buffer_.get(), take);
            begin_ = take;
            end_ = *k;
            got += take;
        }
    }
    pos_ += got;
    return got;
}

Status InputFile::read(void* dst, std::size_t n) {
    auto got = read_some(static_cast<char*>(dst), n);
    if (!got) return fail(got.error());
    if (*got != n) return fail(ErrorKind::Io, short_read_text);
    return {};
}

Result<bool> InputFile::read_unless_end(void* dst, std::size_t n) {
    auto got = read_some(static_cast<char*>(dst), n);
    if (!got) return fail(got.error());
    if (*got == n) return true;
    if (*got == 0) return false;
    return fail(ErrorKind::Io, short_read_text);
}

Status InputFile::skip(std::uint64_t n) {
    // With an unknown size remaining is UINT64_MAX, so this check passes and an early end fails in
    // the loop below.
    if (auto r = require(n); !r) return r;
    if (n <= buffered()) {
        begin_ += static_cast<std::size_t>(n);
        pos_ += n;
        return {};
    }
    if (!size_known()) {
        // A stream cannot seek: read and drop.
        char sink[4096];
        for (std::uint64_t left = n; left > 0;) {
            const std::size_t k = left < sizeof sink ? static_cast<std::size_t>(left) : sizeof sink;
            if (auto r = read(sink, k); !r) return r;
            left -= k;
        }
        return {};
    }
    // The seek is absolute from pos_ because the kernel offset also counts the buffered bytes.
    // Example: pos_ 100, skip 5000 seeks to 5100.
    if (::lseek(fd_.get(), static_cast<off_t>(pos_ + n), SEEK_SET) < 0) return fail(Error::io(errno));
    begin_ = end_ = 0;
    pos_ += n;
    return {};
}

Status InputFile::require(std::uint64_t n) const {
    if (n > remaining()) return fail(ErrorKind::Io, short_read_text);
    return {};
}

std::uint64_t InputFile::remaining() const {
    if (!size_known()) return unknown_size;
    return pos_ < size_ ? size_ - pos_ : 0;
}

}  // namespace dz
