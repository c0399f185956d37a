// A pseudo-terminal for the tests of what the command line does on a terminal: its near end
// is a stream (or, for a child process, a descriptor) that isatty() takes for a terminal,
// and what is written there is gathered on a thread, so that a writer never waits for a
// reader. The line discipline is raw: the bytes arrive as written, "\n" not made "\r\n".
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace test {

class terminal {
  public:
    terminal() {
        far_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (far_ < 0 || grantpt(far_) != 0 || unlockpt(far_) != 0) {
            return;
        }
        char name[128];
        if (ptsname_r(far_, name, sizeof name) != 0) {
            return;
        }
        int near = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (near < 0 || tcgetattr(near, &mode) != 0) {
            return;
        }
        cfmakeraw(&mode);
        if (tcsetattr(near, TCSANOW, &mode) != 0 || !(near_ = fdopen(near, "r+"))) {
            close(near);
            return;
        }
        reader_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = read(far_, buf, sizeof buf);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    std::lock_guard<std::mutex> lock(lock_);
                    ended_ = true; // EIO: no near end is open any more
                    arrived_.notify_all();
                    return;
                }
                std::lock_guard<std::mutex> lock(lock_);
                seen_.append(buf, static_cast<std::size_t>(n));
                arrived_.notify_all();
            }
        });
    }
    ~terminal() {
        text();
        if (far_ >= 0) {
            close(far_);
        }
    }
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    bool ready() const { return near_ != nullptr; }
    // Whether this system gives pseudo-terminals at all (a bare chroot has no /dev/pts).
    static bool available() { return terminal().ready(); }
    FILE *file() const { return near_; }
    int fd() const { return near_ ? fileno(near_) : -1; }

    // Closes this process's near end, once a child process has its own copy: the far end
    // then ends when the child does.
    void release() {
        if (near_) {
            std::fclose(near_);
            near_ = nullptr;
        }
    }
    // Waits until `c` has arrived, or the far end has ended without it; what has arrived.
    std::string wait_for(char c) {
        std::unique_lock<std::mutex> lock(lock_);
        arrived_.wait(lock, [&] { return ended_ || seen_.find(c) != std::string::npos; });
        return seen_;
    }
    // Closes the near end (a child process must have closed its copy, or ended) and returns
    // everything written to it.
    std::string text() {
        release();
        if (reader_.joinable()) {
            reader_.join();
        }
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }

  private:
    int far_ = -1;
    FILE *near_ = nullptr;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::string seen_;
    bool ended_ = false;
};

} // namespace test

// For a test that needs a terminal: skips it where the system gives none.
#define SKIP_WITHOUT_TERMINAL()                                                                    \
    do {                                                                                           \
        if (!test::terminal::available()) {                                                        \
            GTEST_SKIP() << "this system gives no pseudo-terminals";                               \
        }                                                                                          \
    } while (0)
