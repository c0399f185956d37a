// Writing a run's output: gathered into large pieces that the stream passes straight on,
// with the file's pages sent on towards the disk while the run goes on.
#pragma once

#include "core/little_endian.h"
#include "core/tasks.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace varn {

// Sends a regular output file's pages on towards the disk while they are still being
// written, on a thread of its own. Replacing an existing file on ext4 sends the new file's
// pages first (so that a crash leaves the old file or the new one): for a 10 MB output that
// took 6-8 ms of the rename, after all the writing. Asked for piece by piece, most of that
// work is done beside the copying. Only a hint to the system: nothing waits for the disk,
// and a failure changes nothing.
class early_writeback {
  public:
    explicit early_writeback(int fd) : fd_(fd) {}
    early_writeback(const early_writeback &) = delete;
    early_writeback &operator=(const early_writeback &) = delete;
    ~early_writeback() { stop(); }

    // The first `bytes` bytes of the file have been handed to the system. The first call
    // starts the thread; a stream without a regular file behind it gets none.
    void handed(std::uint64_t bytes) {
        if (!started_) {
            started_ = true;
            struct stat st {};
            if (fd_ < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
                return;
            }
            if (team_.start(2) < 2) {
                return;
            }
            team_.launch([](void *self, unsigned) { static_cast<early_writeback *>(self)->work(); },
                         this);
        }
        if (team_.members() > 1) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                handed_ = bytes;
            }
            wake_.notify_one();
        }
    }
    // Before the file is closed: what is not sent by now goes as it always would, and no
    // thread starts after it.
    void stop() {
        started_ = true;
        if (team_.members() > 1) {
            {
                std::lock_guard<std::mutex> lock(lock_);
                stopping_ = true;
            }
            wake_.notify_one();
            team_.wait();
            team_.stop();
        }
    }

  private:
    void work() {
        std::uint64_t sent = 0;
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || handed_ > sent; });
            if (stopping_) {
                return;
            }
            std::uint64_t upto = handed_;
            lock.unlock();
            sync_file_range(fd_, static_cast<off_t>(sent), static_cast<off_t>(upto - sent),
                            SYNC_FILE_RANGE_WRITE);
            sent = upto;
            lock.lock();
        }
    }

    int fd_;
    bool started_ = false;
    thread_team team_; // its helper sends the pages
    std::mutex lock_;
    std::condition_variable wake_;
    std::uint64_t handed_ = 0; // under lock_, like stopping_
    bool stopping_ = false;
};

// The one buffered writer of the engine: a run's output (an applied file, a patch) gathered
// into large pieces that the stream passes straight on, the file's pages sent on towards the
// disk as each piece goes (early_writeback). Without memory for its buffer it writes straight
// to the stream. The first failed write ends the writing: put, flush and finish are false from
// then on and nothing more reaches the stream, whose error flag is set; writers that look only
// at the stream before they report success see the failure there.
class output_buffer {
  public:
    explicit output_buffer(FILE *fp)
        : fp_(fp), buf_(static_cast<unsigned char *>(std::malloc(capacity))),
          room_(buf_ ? capacity : 0), sender_(fileno(fp)) {}
    ~output_buffer() { std::free(buf_); }
    output_buffer(const output_buffer &) = delete;
    output_buffer &operator=(const output_buffer &) = delete;

    // False once a write has failed; nothing is written after that.
    bool put(const unsigned char *p, std::size_t n) {
        if (failed_) {
            return false;
        }
        if (!buf_ || room_ - used_ < n) {
            if (!flush()) {
                return false;
            }
            if (!buf_ || n >= room_) {
                return put_through(p, n);
            }
        }
        std::memcpy(buf_ + used_, p, n);
        used_ += n;
        return true;
    }
    // Writes n bytes straight to the stream, behind those gathered: for bytes that already
    // come in large pieces, which a copy into the buffer would only slow down.
    bool put_through(const unsigned char *p, std::size_t n) {
        if (!flush()) {
            return false;
        }
        failed_ = fwrite_unlocked(p, 1, n, fp_) != n;
        handed_ += n;
        if (!failed_) {
            sender_.handed(handed_);
        }
        return !failed_;
    }
    // One byte, and a number in `width` bytes (1, 2 or 4) least significant first: the
    // plain format's commands, a few bytes at a time.
    void byte(unsigned value) {
        if (used_ < room_) {
            buf_[used_++] = static_cast<unsigned char>(value);
        } else {
            unsigned char b = static_cast<unsigned char>(value);
            put(&b, 1);
        }
    }
    void number(std::uint32_t value, int width) {
        if (room_ - used_ >= 4) {
            store_le(buf_ + used_, value, width);
            used_ += static_cast<std::size_t>(width);
        } else {
            unsigned char b[4];
            store_le(b, value, width);
            put(b, static_cast<std::size_t>(width));
        }
    }
    // Room for up to *n bytes (*n is cut to what fits) to be read straight into the buffer
    // and then added with commit(); nullptr when there is no buffer.
    unsigned char *room(std::size_t *n) {
        if (!buf_ || (used_ == capacity && !flush())) {
            return nullptr;
        }
        *n = capacity - used_ < *n ? capacity - used_ : *n;
        return buf_ + used_;
    }
    void commit(std::size_t n) { used_ += n; }
    bool flush() {
        if (!failed_ && used_ > 0) {
            failed_ = fwrite_unlocked(buf_, 1, used_, fp_) != used_;
            handed_ += used_;
            if (!failed_) {
                sender_.handed(handed_);
            }
        }
        used_ = 0;
        return !failed_;
    }
    // The last flush, whose piece is left to the system (a short output never starts the
    // thread); the stream may be closed after it.
    bool finish() {
        sender_.stop();
        return flush();
    }

  private:
    static constexpr std::size_t capacity = std::size_t{1} << 20;
    FILE *fp_;
    unsigned char *buf_;
    std::size_t room_; // capacity, or 0 without a buffer
    std::size_t used_ = 0;
    bool failed_ = false;
    std::uint64_t handed_ = 0; // bytes written to the stream so far
    early_writeback sender_;   // declared last: stopped before the rest goes
};

} // namespace varn
