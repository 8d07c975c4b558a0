#pragma once
// A file opened for reading through a buffer of chosen size. Reads are exact: a file
// that ends early is an `Io` error, so no caller ever decodes a partial header field.
// Small reads are served from the buffer; a read of at least a buffer's worth goes straight
// from the kernel into the caller's memory, so bulk sample data is copied only once.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace dz {

// fopen for a path given as text. A path holding a NUL byte names no file; the C library
// would silently cut it there and open another one, so it fails with EINVAL instead.
std::FILE* open_file(const std::string& path, const char* mode);
// open(2) for reading, with the same care; -1 and errno on failure.
int open_for_reading(const std::string& path);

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

    class Descriptor {
    public:
        explicit Descriptor(int fd) : fd_(fd) {}
        Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Descriptor& operator=(Descriptor&&) = delete;
        ~Descriptor();
        int get() const { return fd_; }

    private:
        int fd_;
    };

    InputFile(int fd, std::size_t buffer_size, std::uint64_t size)
        : fd_(fd), buffer_(std::make_unique<char[]>(buffer_size)), capacity_(buffer_size), size_(size) {}

    // Up to n bytes; fewer only at the end of the file.
    Result<std::size_t> read_some(char* dst, std::size_t n);
    // Reads from the descriptor into dst until at least `least` of at most `most` bytes
    // arrived or the file ended; returns the count.
    Result<std::size_t> read_descriptor(char* dst, std::size_t least, std::size_t most);
    std::size_t buffered() const { return end_ - begin_; }

    Descriptor fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0, end_ = 0;  // unread bytes of the buffer
    std::uint64_t size_;
    std::uint64_t pos_ = 0;  // bytes handed out or skipped
};

}  // namespace dz
