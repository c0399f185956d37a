/*
 * Sends messages and percentages to a run's sinks and to its console copy. The varn_ wrappers
 * write to the console through write_console and pass messages to the sinks through call_sink,
 * which builds the va_list a sink takes. Two flags in the console state link the calls:
 * varn_percent leaves a line open or marks it hidden, and a later varn_message or varn_error uses
 * that to decide about line ends. Names go through printable() for the console but reach the sinks
 * unchanged.
 */
#include "core/report.h"

#include "core/messages.h"

#include <cerrno>
#include <cstring>

namespace varn {

namespace {

// The wrappers' formats arrive at run time; each has at most the one conversion the
// convention allows, filled from `str` when present.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void write_console(FILE *console, const char *msg, const char *str) {
    // Plain text goes through fputs, so a percent sign in it is printed and not read as a
    // conversion.
    if (str) {
        std::fprintf(console, msg, printable(str).c_str());
    } else {
        std::fputs(msg, console);
    }
}

void call_sink(void (*sink)(void *, const char *, std::va_list), void *user, const char *format,
               ...) {
    std::va_list args;
    va_start(args, format);
    sink(user, format, args);
    va_end(args);
}
#pragma GCC diagnostic pop

} // namespace

void display_error(run &r, const char *format, ...) {
    if (!r.sinks.error) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    r.sinks.error(r.sinks.user, format, args);
    va_end(args);
}

void update_progress(run &r, std::int32_t percent) {
    if (r.sinks.percent) {
        r.sinks.percent(r.sinks.user, percent);
    }
}

void update_progress_message(run &r, const char *format, ...) {
    if (!r.sinks.message) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    r.sinks.message(r.sinks.user, format, args);
    va_end(args);
}

std::string printable(const char *text) {
    std::string shown;
    for (const char *p = text; *p; ++p) {
        // Unsigned, so that bytes from 0x80 up, such as those of UTF-8 names, do not count as
        // negative and get escaped.
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) {
            // Room for four characters and the terminator: byte 0x1B becomes \x1B.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            shown += code;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void set_console(run &r, FILE *fp) {
    r.console.fp = fp;
    r.console.line_open = false;
    r.console.line_hidden = false;
}

bool console_line_open(const run &r) {
    return r.console.line_open;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void varn_message_num(run &r, const char *msg, std::int32_t num) {
    if (r.console.fp && !r.console.quiet) {
        std::fprintf(r.console.fp, msg, num);
    }
}
#pragma GCC diagnostic pop

void varn_message(run &r, const char *msg, const char *str) {
    console &c = r.console;
    // After varn_percent has set line_hidden, a lone "\n" is dropped, since no percentage stands
    // on the console for it to end. That message also clears the flag, so a second "\n" is
    // written; an empty message keeps the flag as it is.
    const bool ends_hidden_line = c.line_hidden && std::strcmp(msg, "\n") == 0;
    c.line_hidden = c.line_hidden && *msg == '\0';
    if (c.fp && !c.quiet && !ends_hidden_line) {
        write_console(c.fp, msg, str);
        std::fflush(c.fp);
        c.line_open = c.line_open && *msg == '\0';
    }
}

void varn_error(run &r, const char *msg, const char *str) {
    // Taken first, because the console writes below can change errno.
    const int error = errno; // of the failed call that the message reports
    console &c = r.console;
    c.line_hidden = false;
    if (c.fp) {
        if (c.line_open) {
            std::fputc('\n', c.fp);
            c.line_open = false;
        }
        // A failed write says why on the console ("No space left on device"); the sinks get
        // the message as it is, whose words a front end may compare.
        if (str && std::strcmp(msg, msg_could_not_write) == 0) {
            std::string named(msg, std::strlen(msg) - 2); // without its ".\n"
            write_console(c.fp, named.c_str(), str);
            std::fprintf(c.fp, ": %s.\n", std::strerror(error ? error : EIO));
        } else {
            write_console(c.fp, msg, str);
        }
    }
    if (r.sinks.error) {
        if (str) {
            call_sink(r.sinks.error, r.sinks.user, msg, str);
        } else {
            // The text travels as the argument of "%s", so a sink that formats it finds no
            // conversions in it.
            call_sink(r.sinks.error, r.sinks.user, "%s", msg);
        }
    }
}

void varn_percent(run &r, std::int32_t percent) {
    update_progress(r, percent);
    if (!r.console.progress) {
        r.console.line_hidden = true;
        return;
    }
    varn_message_num(r, "\r%d%%", percent);
    // Stays false when nothing was written, so that a later error does not begin with a stray line
    // end.
    r.console.line_open = r.console.fp && !r.console.quiet;
}

void varn_progress_message(run &r, const char *msg, const char *str) {
    if (r.sinks.message) {
        if (str) {
            call_sink(r.sinks.message, r.sinks.user, msg, str);
        } else {
            call_sink(r.sinks.message, r.sinks.user, "%s", msg);
        }
    }
    varn_message(r, msg, str);
}

} // namespace varn
