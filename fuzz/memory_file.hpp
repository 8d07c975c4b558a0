#pragma once
// The fuzz input as a file named with the extension the dispatcher routes by. It lives in
// tmpfs and is rewritten in place for every input, so the readers open and read it by
// path as they would any file, without a disk write per execution.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

class MemoryFile {
public:
    explicit MemoryFile(const std::string& extension)
        : path_(directory() + "/dazeruzaz-fuzz-" + std::to_string(::getpid()) + "." + extension),
          fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        if (fd_ < 0) fatal("cannot create");
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // The file's content becomes exactly these bytes; returns its path.
    const std::string& hold(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) fatal("cannot truncate");
        if (size && ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) fatal("cannot write");
        return path_;
    }

private:
    static std::string directory() { return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"; }

    [[noreturn]] void fatal(const char* what) const {
        std::perror((std::string(what) + " " + path_).c_str());
        std::abort();
    }

    std::string path_;
    int fd_;
};

}  // namespace fuzz
