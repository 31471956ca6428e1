#pragma once
// An open file descriptor that closes itself: the owner of one descriptor for the length of a
// scope. close() reports the close's own result, which a writer must check (a failed close can be
// the first sign that written data did not reach the disk).

#include <unistd.h>

namespace kivo::base {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    // Closes the descriptor now: 0, or -1 with errno set. Closing twice is harmless.
    int close() {
        int rc = 0;
        if (fd_ >= 0)
            rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

  private:
    int fd_;
};

}  // namespace kivo::base
