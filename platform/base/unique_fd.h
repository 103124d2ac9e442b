#pragma once
// unique_fd owns one file descriptor and closes it when destroyed; borrowed_fd is the parameter
// type of functions that only use a descriptor someone else owns. A raw close() of an owned
// descriptor goes through reset(); release() hands ownership away explicitly.
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace addons {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Closes the current descriptor (keeping errno as it was) and takes `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

class borrowed_fd {
public:
    borrowed_fd(int fd) : fd_(fd) {}                     // NOLINT: implicit by design
    borrowed_fd(const unique_fd& fd) : fd_(fd.get()) {}  // NOLINT
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace addons
