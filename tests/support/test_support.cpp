/*
 * Supports the tests with temporary folders, whole-file I/O, stdio streams that fail at chosen
 * offsets, and one engine run shared by the whole process. The failing streams are built on
 * fopencookie with a heap cookie that the close callback deletes, so a test has to fclose them. A
 * recorder points the run's sinks at free functions that find it through one global pointer, so
 * two recorders cannot be in use at once. The run and its session sit in a function-local static;
 * reset_engine() replaces both, after which references obtained earlier from engine() or
 * engine_session() dangle.
 */
#include "test_support.h"

#include "allocation_failures.h"
#include "bus_guard.h"
#include "core/report.h"
#include "plain/table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace test {

temp_dir::temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/varn-test-XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so pattern holds the real folder
    // afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // Let removal reach into folders a test made unwritable.
    for (auto &entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The iterator opens a subfolder when it advances, so a chmod on the current entry comes
        // in time for the descent into it.
        if (entry.is_directory(ignored)) {
            chmod(entry.path().c_str(), 0700);
        }
    }
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> temp_dir::entries() const {
    return test::entries(path_);
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    for (auto &entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened yields an empty string, just as an empty file does.
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool file_exists(const std::string &path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string data_file(const std::string &name) {
    return std::string(VARN_TEST_DATA) + "/" + name;
}

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

// le(0x1234, 2) gives the bytes 34 12. The width may be at most 4, since shifting a 32-bit value
// by 32 or more is undefined.
std::string le(std::uint32_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

std::string make_patch(const std::string &stream, const std::string &trailer) {
    char field[16];
    // Left-justified in five columns: a 42-byte trailer gives "42" and three blanks.
    std::snprintf(field, sizeof field, "%-5d", static_cast<int>(trailer.size()));
    return stream + trailer + field;
}

namespace {

struct reader_cookie {
    std::string data;
    std::size_t pos = 0;
    std::size_t fail_from = 0;
    std::size_t fail_to = 0;
};

// With 10 bytes of data and a failing range of 4 to 6, a read at 0 returns 4 bytes, one at 4
// fails, and one at 6 returns the last 4. The end of the data is tested first, so a range beyond
// it never causes an error.
ssize_t cookie_read(void *c, char *buf, std::size_t size) {
    auto *cookie = static_cast<reader_cookie *>(c);
    if (cookie->pos >= cookie->data.size()) {
        return 0;
    }
    if (cookie->pos >= cookie->fail_from && cookie->pos < cookie->fail_to) {
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, cookie->data.size() - cookie->pos);
    if (cookie->pos < cookie->fail_from) {
        n = std::min(n, cookie->fail_from - cookie->pos);
    }
    std::memcpy(buf, cookie->data.data() + cookie->pos, n);
    cookie->pos += n;
    return static_cast<ssize_t>(n);
}

int cookie_seek(void *c, off64_t *offset, int whence) {
    auto *cookie = static_cast<reader_cookie *>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(cookie->pos)
                                        : static_cast<off64_t>(cookie->data.size());
    off64_t target = base + *offset;
    if (target < 0) {
        return -1;
    }
    // A position past the end is accepted; the next read there reports end of file.
    cookie->pos = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
}

int reader_close(void *c) {
    delete static_cast<reader_cookie *>(c);
    return 0;
}

// Both pointers are borrowed and must outlive the stream, because fclose may still flush data into
// them.
struct writer_cookie {
    std::string *sink;
    std::size_t fail_after;
    std::vector<std::size_t> *writes;
};

ssize_t cookie_write(void *c, const char *buf, std::size_t size) {
    auto *cookie = static_cast<writer_cookie *>(c);
    // Recorded before the room is checked, so refused writes are listed too.
    if (cookie->writes) {
        cookie->writes->push_back(size);
    }
    // Room counts what the sink already holds: with fail_after 10 and 8 bytes present, a write of
    // 5 stores 2 and the next finds no room.
    std::size_t room =
        cookie->fail_after > cookie->sink->size() ? cookie->fail_after - cookie->sink->size() : 0;
    if (room == 0) {
        // A cookie stream's write reports an error as 0, never as -1: the C library would
        // take -1 as a byte count and run past the end of the data it writes.
        errno = ENOSPC;
        return 0;
    }
    std::size_t n = std::min(room, size);
    cookie->sink->append(buf, n);
    return static_cast<ssize_t>(n);
}

int writer_close(void *c) {
    delete static_cast<writer_cookie *>(c);
    return 0;
}

// Set while a recorder lives; the sink functions dereference it unchecked.
recorder *active = nullptr;

void record_error(void *, const char *format, std::va_list args) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    active->errors.emplace_back(buf);
}
void record_percent(void *, std::int32_t percent) {
    active->percents.push_back(percent);
}
void record_message(void *, const char *format, std::va_list args) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    active->messages.emplace_back(buf);
}

} // namespace

FILE *failing_reader(std::string data, std::size_t fail_from, std::size_t fail_to) {
    auto *cookie = new reader_cookie{std::move(data), 0, fail_from, fail_to};
    cookie_io_functions_t io{cookie_read, nullptr, cookie_seek, reader_close};
    return fopencookie(cookie, "rb", io);
}

FILE *failing_writer(std::string *sink, std::size_t fail_after, std::vector<std::size_t> *writes) {
    auto *cookie = new writer_cookie{sink, fail_after, writes};
    cookie_io_functions_t io{nullptr, cookie_write, nullptr, writer_close};
    FILE *fp = fopencookie(cookie, "wb", io);
    if (writes) {
        // Unbuffered, each write reaches the cookie with its own size instead of being merged;
        // setvbuf must precede any other use of the stream.
        std::setvbuf(fp, nullptr, _IONBF, 0);
    }
    return fp;
}

recorder::recorder() {
    console_ = open_memstream(&buf_, &size_);
    active = this;
    engine().sinks = {record_error, record_percent, record_message, nullptr};
    varn::set_console(engine(), console_);
}

recorder::~recorder() {
    engine().sinks = {};
    varn::set_console(engine(), nullptr);
    engine().console.quiet = false;
    active = nullptr;
    // The run has let go of the console by now. fclose may still update buf_, so freeing it comes
    // last.
    std::fclose(console_);
    std::free(buf_);
}

std::string recorder::console() {
    std::fflush(console_);
    return std::string(buf_, size_);
}

std::string recorder::console_unflushed() {
    return buf_ ? std::string(buf_, size_) : "";
}

allocation_failures &allocations() {
    static allocation_failures shared;
    return shared;
}

namespace {

// Member order matters: the run is built from the session, and is destroyed before it.
struct engine_state {
    std::unique_ptr<varn::session> session = std::make_unique<varn::session>();
    std::unique_ptr<varn::run> run = fresh_run(*session);
    varn::compact_summary checked;

    static std::unique_ptr<varn::run> fresh_run(varn::session &s) {
        auto r = std::make_unique<varn::run>();
        r->owner = &s;
        r->guard = frontend::bus_guard();
        r->allocations = &allocations();
        return r;
    }
};

engine_state &state() {
    static engine_state kept;
    return kept;
}

} // namespace

varn::run &engine() {
    return *state().run;
}

varn::session &engine_session() {
    return *state().session;
}

varn::compact_summary &compact_checked() {
    return state().checked;
}

void reset_engine() {
    engine_state &s = state();
    // The recorder's sinks and console stay with the run a test has.
    varn::sinks sinks = s.run->sinks;
    varn::console console = s.run->console;
    // The old run goes before the session its owner pointer refers to.
    s.run.reset();
    s.session = std::make_unique<varn::session>();
    s.run = engine_state::fresh_run(*s.session);
    s.run->sinks = sinks;
    s.run->console = console;
    s.checked = varn::compact_summary{};
    fail_allocation_at(0);
}

} // namespace test
