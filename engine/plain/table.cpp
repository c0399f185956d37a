/*
 * Picks bucket counts for the block index and hands out the difference engine's memory. The
 * allocating functions ask the run's allocation policy first, so a refusal takes the same path as
 * an exhausted heap. Zero bytes are asked for as one, which leaves a null result to mean failure.
 * Pages go back in pieces shared among threads.
 */
#include "plain/table.h"

#include "core/large_memory.h"
#include "core/messages.h"
#include "core/pages.h"
#include "core/report.h"
#include "core/tasks.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace varn {

namespace {

// 1 passes, so the downward search in table_size ends there at the latest.
bool suitable(std::uint32_t n) {
    return n % 2 != 0 && n % 3 != 0 && n % 5 != 0 && n % 7 != 0 && n % 11 != 0 && n % 13 != 0;
}

} // namespace

std::uint32_t table_size(std::uint32_t elements) {
    if (elements == 0) {
        return 1; // the downward search would run below zero
    }
    std::uint32_t i = elements;
    for (;;) {
        if (i % 2 == 0) {
            i -= 1;
        } else if (!suitable(i)) {
            i -= 2;
        } else {
            break;
        }
    }
    // For 100 the search goes down to 97, above the limit of 90. For 10 it falls to 1, below the
    // limit of 9, so the upward search runs and gives 17.
    auto limit = static_cast<std::uint32_t>(static_cast<double>(elements) * 0.9);
    if (limit <= i) {
        return i;
    }
    i = elements;
    for (;;) {
        if (i % 2 == 0) {
            i += 1;
        } else if (!suitable(i)) {
            i += 2;
        } else {
            return i;
        }
    }
}

void *tmalloc(run &r, std::size_t size) {
    void *p = tmalloc_quiet(r, size);
    if (!p) {
        varn_error(r, msg_out_of_memory, nullptr);
    }
    return p;
}

void *trealloc(run &r, void *oldptr, std::size_t size) {
    // With a size of zero realloc may free the old block and return null, which would read as a
    // failure that left it alone.
    void *p = refused(r.allocations, size) ? nullptr : std::realloc(oldptr, size ? size : 1);
    if (!p) {
        varn_error(r, msg_out_of_memory, nullptr);
    }
    return p;
}

void *tmalloc_quiet(run &r, std::size_t size) {
    return refused(r.allocations, size) ? nullptr : std::malloc(size ? size : 1);
}

void *tmalloc_large(run &r, std::size_t size) {
    bool huge = size >= 2 * huge_page_bytes;
    void *p = nullptr;
    if (refused(r.allocations, size) ||
        posix_memalign(&p, huge ? huge_page_bytes : 64, size ? size : 1) != 0) {
        varn_error(r, msg_out_of_memory, nullptr);
        return nullptr;
    }
    if (huge) {
        madvise(p, size, MADV_HUGEPAGE); // only advice: without huge pages the memory still works
    }
    return p;
}

void tgive_back(std::initializer_list<memory_area> areas, unsigned helpers) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    memory_units pieces(piece);
    for (const memory_area &a : areas) {
        // Whole pages only, so that the pieces are whole pages too.
        auto from = page_ceil(reinterpret_cast<std::uintptr_t>(a.p));
        auto to = page_floor(reinterpret_cast<std::uintptr_t>(a.p) + a.bytes);
        // An area inside one page can round to an end before its start, so the two are compared
        // before they are subtracted.
        if (a.p && to > from) {
            pieces.add(reinterpret_cast<void *>(from), to - from);
        }
    }
    // The pieces are whole pages, which give_back_pages gives back as they are.
    void (*give_back)(void *, std::size_t) = give_back_pages;
    run_tasks(pieces.units(), helpers + 1, nullptr, [&](std::size_t u, unsigned) {
        pieces.on_unit(u, give_back);
        return true;
    });
}

} // namespace varn
