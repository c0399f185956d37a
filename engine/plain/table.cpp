#include "plain/table.h"

#include "core/large_memory.h"
#include "core/messages.h"
#include "core/pages.h"
#include "core/report.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>

namespace varn {

namespace {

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

void unit_work::add(void *p, std::size_t bytes) {
    if (count_ < most && bytes > 0) {
        areas_[count_++] = area{static_cast<unsigned char *>(p), bytes, units_};
        units_ += (bytes + unit_ - 1) / unit_;
    }
}

void unit_work::work(void (*op)(void *p, std::size_t bytes)) {
    for (std::size_t u; (u = next_.fetch_add(1, std::memory_order_relaxed)) < units_;) {
        unsigned a = count_ - 1;
        while (areas_[a].first > u) {
            --a;
        }
        std::size_t from = (u - areas_[a].first) * unit_;
        std::size_t rest = areas_[a].bytes - from;
        op(areas_[a].p + from, rest < unit_ ? rest : unit_);
        done_.fetch_add(1, std::memory_order_release);
    }
}

void tgive_back(std::initializer_list<memory_area> areas, unsigned helpers) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    // Shared with the helpers, which may hold it after the call has returned.
    std::shared_ptr<unit_work> work;
    try {
        work = std::make_shared<unit_work>(piece);
    } catch (const std::bad_alloc &) {
        return; // the owners free the pages with the areas
    }
    for (const memory_area &a : areas) {
        // Whole pages only, so that the pieces are whole pages too.
        auto from = page_ceil(reinterpret_cast<std::uintptr_t>(a.p));
        auto to = page_floor(reinterpret_cast<std::uintptr_t>(a.p) + a.bytes);
        if (a.p && to > from) {
            work->add(reinterpret_cast<void *>(from), to - from);
        }
    }
    // The pieces are whole pages, which give_back_pages gives back as they are.
    void (*give_back)(void *, std::size_t) = give_back_pages;
    for (unsigned t = 0; t < helpers && t + 1 < work->units(); ++t) {
        try {
            std::thread([work, give_back] { work->work(give_back); }).detach();
        } catch (const std::system_error &) {
            break; // fewer helpers
        }
    }
    work->work(give_back);
    // The pieces the helpers took are done within a piece's time. Only then may the areas go,
    // since their addresses may be handed out again.
    while (!work->done()) {
        std::this_thread::yield();
    }
}

} // namespace varn
