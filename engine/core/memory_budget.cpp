#include "core/memory_budget.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace varn {

namespace {

// The limit of the process's control group (version 2), or 0 when it has none.
std::uint64_t group_limit() {
    FILE *fp = std::fopen("/sys/fs/cgroup/memory.max", "r");
    if (!fp) {
        return 0;
    }
    char text[64] = {};
    bool read = std::fgets(text, sizeof text, fp) != nullptr;
    std::fclose(fp);
    std::uint64_t limit = 0;
    if (!read || !parse_memory_size(text[0] >= '0' && text[0] <= '9' ? text : "", &limit)) {
        return 0; // "max": no limit
    }
    return limit;
}

} // namespace

std::uint64_t default_memory_budget() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    std::uint64_t machine =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : 0;
    std::uint64_t group = group_limit();
    std::uint64_t has = group && (!machine || group < machine) ? group : machine;
    return has / 2;
}

bool parse_memory_size(const char *text, std::uint64_t *bytes) {
    std::uint64_t n = 0;
    const char *p = text;
    if (!p || *p < '0' || *p > '9') {
        return false;
    }
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (n > (UINT64_MAX - digit) / 10) {
            return false;
        }
        n = n * 10 + digit;
    }
    unsigned shift = 0;
    switch (*p) {
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    case 't':
    case 'T':
        shift = 40;
        break;
    default:
        break;
    }
    if (shift) {
        ++p;
        if (std::strcmp(p, "iB") == 0 || std::strcmp(p, "B") == 0) {
            p += std::strlen(p);
        }
    }
    if (*p == '\n') {
        ++p; // a line read from a file
    }
    if (*p != '\0' || n == 0 || (shift && n > (UINT64_MAX >> shift))) {
        return false;
    }
    *bytes = n << shift;
    return true;
}

} // namespace varn
