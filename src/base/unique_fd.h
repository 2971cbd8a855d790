// Owned integer handles (descriptors and the like), closed once; move-only.
#pragma once

#include <unistd.h>

namespace zul::base {

// Owns a handle that is valid when not negative and is released by Close.
template <void (*Close)(int)> class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(int fd) : fd_(fd) {}
    UniqueHandle(UniqueHandle &&other) noexcept : fd_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) Close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

inline void close_descriptor(int fd) { (void)::close(fd); }

// A file descriptor, closed with close(2).
using UniqueFd = UniqueHandle<close_descriptor>;

} // namespace zul::base
