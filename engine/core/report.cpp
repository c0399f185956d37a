#include "core/report.h"

#include "core/messages.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varn {

namespace {

sinks installed_sinks;
FILE *console_fp = nullptr; // nullptr: standard error
bool console_quiet = false;
bool console_progress = true;
bool line_open = false;   // a percentage is the console's last output, without a line end
bool line_hidden = false; // a percentage not shown is the last report, and no line is open
std::atomic<bool> cancel_flag{false};

FILE *console() {
    return console_fp ? console_fp : stderr;
}

// The wrappers' formats arrive at run time; each has at most the one conversion the
// convention allows, filled from `str` when present.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void write_console(const char *msg, const char *str) {
    if (str) {
        std::fprintf(console(), msg, printable(str).c_str());
    } else {
        std::fputs(msg, console());
    }
}

void call_sink(void (*sink)(const char *, std::va_list), const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    sink(format, args);
    va_end(args);
}
#pragma GCC diagnostic pop

} // namespace

void install_sinks(const sinks &installed) {
    installed_sinks = installed;
}

void display_error(const char *format, ...) {
    if (!installed_sinks.error) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    installed_sinks.error(format, args);
    va_end(args);
}

void update_progess(std::int32_t percent) {
    if (installed_sinks.percent) {
        installed_sinks.percent(percent);
    }
}

void update_progess_message(const char *format, ...) {
    if (!installed_sinks.message) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    installed_sinks.message(format, args);
    va_end(args);
}

std::string printable(const char *text) {
    std::string shown;
    for (const char *p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void set_console(FILE *fp) {
    console_fp = fp;
    line_open = false;
    line_hidden = false;
}
void set_console_quiet(bool quiet) {
    console_quiet = quiet;
}
void set_console_progress(bool shown) {
    console_progress = shown;
    line_hidden = false;
}
bool console_line_open() {
    return line_open;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void varn_message_num(const char *msg, std::int32_t num) {
    if (!console_quiet) {
        std::fprintf(console(), msg, num);
    }
}
#pragma GCC diagnostic pop

void varn_message(const char *msg, const char *str) {
    const bool ends_hidden_line = line_hidden && std::strcmp(msg, "\n") == 0;
    line_hidden = line_hidden && *msg == '\0';
    if (!console_quiet && !ends_hidden_line) {
        write_console(msg, str);
        std::fflush(console());
        line_open = line_open && *msg == '\0';
    }
}

void varn_error(const char *msg, const char *str) {
    const int error = errno; // of the failed call that the message reports
    line_hidden = false;
    if (line_open) {
        std::fputc('\n', console());
        line_open = false;
    }
    // A failed write says why on the console ("No space left on device"); the sinks get the
    // message as it is, whose words a front end may compare.
    if (str && std::strcmp(msg, msg_could_not_write) == 0) {
        std::string named(msg, std::strlen(msg) - 2); // without its ".\n"
        write_console(named.c_str(), str);
        std::fprintf(console(), ": %s.\n", std::strerror(error ? error : EIO));
    } else {
        write_console(msg, str);
    }
    if (installed_sinks.error) {
        if (str) {
            call_sink(installed_sinks.error, msg, str);
        } else {
            call_sink(installed_sinks.error, "%s", msg);
        }
    }
}

void varn_percent(std::int32_t percent) {
    update_progess(percent);
    if (!console_progress) {
        line_hidden = true;
        return;
    }
    varn_message_num("\r%d%%", percent);
    line_open = !console_quiet;
}

void varn_progress_message(const char *msg, const char *str) {
    if (installed_sinks.message) {
        if (str) {
            call_sink(installed_sinks.message, msg, str);
        } else {
            call_sink(installed_sinks.message, "%s", msg);
        }
    }
    varn_message(msg, str);
}

void request_cancel() {
    cancel_flag.store(true, std::memory_order_relaxed);
}
void clear_cancel() {
    cancel_flag.store(false, std::memory_order_relaxed);
}
bool cancel_requested() {
    return cancel_flag.load(std::memory_order_relaxed);
}

} // namespace varn
