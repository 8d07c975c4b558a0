#pragma once
// A file opened for reading through a buffer of chosen size. Reads are exact: a file
// that ends early is an `Io` error, so no caller ever decodes a partial header field.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "error.hpp"

namespace dz {

// fopen for a path given as text. A path holding a NUL byte names no file; the C library
// would silently cut it there and open another one, so it fails with EINVAL instead.
std::FILE* open_file(const std::string& path, const char* mode);

// The `Io` text of a file that ends before the bytes a header or chunk promised.
inline constexpr const char* short_read_text = "unexpected end of file";

class InputFile {
public:
    static Result<InputFile> open(const std::string& path, std::size_t buffer_size);

    // Exactly n bytes, or `Io`.
    Status read(void* dst, std::size_t n);
    // Like read, but a file that ends before the first byte gives false instead of an error.
    Result<bool> read_unless_end(void* dst, std::size_t n);
    // Moves n bytes forward; `Io` when fewer than n remain.
    Status skip(std::uint64_t n);
    // `Io` (short read) at once when fewer than n bytes remain, so that a size a header
    // claims is checked against the file before anything is allocated for it.
    Status require(std::uint64_t n) const;

    // Bytes from the position to the end; UINT64_MAX when the size is unknown (a pipe).
    std::uint64_t remaining() const;
    std::uint64_t size() const { return size_; }
    bool size_known() const { return size_ != unknown_size; }

private:
    static constexpr std::uint64_t unknown_size = UINT64_MAX;
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    InputFile(std::FILE* f, std::unique_ptr<char[]> buffer, std::uint64_t size)
        : file_(f), buffer_(std::move(buffer)), size_(size) {}
    Error read_failure() const;

    std::unique_ptr<std::FILE, Closer> file_;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

}  // namespace dz
