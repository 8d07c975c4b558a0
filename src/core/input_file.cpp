/*
 * Opens a file for buffered binary reading and keeps the read position itself in pos_, so that
 * remaining(), require() and skip() can check a byte count against the size fstat gave at open. A
 * source that is not a regular file (a pipe) has no known size: require() then lets any count
 * through, and skip() reads and drops bytes instead of seeking.
 */
#include "input_file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace dz {

std::FILE* open_file(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path.c_str(), mode);
}

Result<InputFile> InputFile::open(const std::string& path, std::size_t buffer_size) {
    std::FILE* f = open_file(path, "rb");
    if (!f) return fail(Error::io(errno));
    // The buffer moves into the InputFile with the FILE, because setvbuf keeps using it for every
    // later read.
    auto buffer = std::make_unique<char[]>(buffer_size);
    std::setvbuf(f, buffer.get(), _IOFBF, buffer_size);
    struct stat st {};
    const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    return InputFile(f, std::move(buffer), regular ? static_cast<std::uint64_t>(st.st_size) : unknown_size);
}

Error InputFile::read_failure() const {
    // errno is cleared before each fread, so a nonzero errno after a stream error belongs to that
    // read; plain end of file keeps the short-read text.
    if (std::ferror(file_.get()) && errno != 0) return Error::io(errno);
    return Error(ErrorKind::Io, short_read_text);
}

Status InputFile::read(void* dst, std::size_t n) {
    errno = 0;
    const std::size_t got = std::fread(dst, 1, n, file_.get());
    pos_ += got;
    if (got != n) return fail(read_failure());
    return {};
}

Result<bool> InputFile::read_unless_end(void* dst, std::size_t n) {
    errno = 0;
    const std::size_t got = std::fread(dst, 1, n, file_.get());
    pos_ += got;
    if (got == n) return true;
    // Only zero bytes at end of file is a clean end; a partial read, say 2 of 4 bytes, is still a
    // short-read error.
    if (got == 0 && std::feof(file_.get())) return false;
    return fail(read_failure());
}

Status InputFile::skip(std::uint64_t n) {
    if (auto r = require(n); !r) return r;
    if (n == 0) return {};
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
    if (fseeko(file_.get(), static_cast<off_t>(pos_ + n), SEEK_SET) != 0) return fail(Error::io(errno));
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
