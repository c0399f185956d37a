#include "core/memory_budget.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace varn {

namespace {

// The limit in the file `path` (memory.max, memory.limit_in_bytes), or 0 when there is none
// ("max", or no such file).
std::uint64_t limit_in(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "r");
    if (!fp) {
        return 0;
    }
    char text[64] = {};
    bool read = std::fgets(text, sizeof text, fp) != nullptr;
    std::fclose(fp);
    std::uint64_t limit = 0;
    if (!read || !parse_memory_size(text[0] >= '0' && text[0] <= '9' ? text : "", &limit)) {
        return 0;
    }
    return limit;
}

// The smallest limit of `file` in the control group `path` under `root` and the groups above
// it, or 0 when none has one.
std::uint64_t least_limit(const std::string &root, std::string path, const char *file) {
    std::uint64_t least = 0;
    for (;;) {
        std::uint64_t limit = limit_in(root + path + "/" + file);
        if (limit && (!least || limit < least)) {
            least = limit;
        }
        std::string::size_type slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) {
            return least;
        }
        path.erase(slash);
    }
}

// The limit of the process's control group, of version 2 ("0::PATH") or of the memory
// controller of version 1 ("N:memory:PATH"), or 0 when it has none. In a container the
// group's folder is the root itself.
std::uint64_t group_limit() {
    std::uint64_t least = 0;
    auto take = [&](std::uint64_t limit) {
        if (limit && (!least || limit < least)) {
            least = limit;
        }
    };
    FILE *fp = std::fopen("/proc/self/cgroup", "r");
    if (!fp) {
        return 0;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, fp)) {
        const char *v2 = std::strncmp(line, "0::", 3) == 0 ? line + 3 : nullptr;
        const char *v1 = std::strstr(line, ":memory:");
        std::string path = v2 ? v2 : v1 ? v1 + 8 : "";
        while (!path.empty() && (path.back() == '\n' || path.back() == '/')) {
            path.pop_back();
        }
        if (v2) {
            take(least_limit("/sys/fs/cgroup", path, "memory.max"));
        } else if (v1) {
            take(least_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"));
        }
    }
    std::fclose(fp);
    return least;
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
