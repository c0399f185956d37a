#include "plain/table.h"

#include "core/messages.h"
#include "core/pages.h"
#include "core/report.h"
#include "core/tasks.h"
#include "plain/crc32.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace varn {

namespace {

std::uint32_t allocations_until_failure = 0; // 0: the hook is off

bool injected_failure() {
    if (allocations_until_failure == 0) {
        return false;
    }
    return --allocations_until_failure == 0;
}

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

namespace {

int capacity_class(std::uint32_t allc) {
    return __builtin_ctz(allc) - 1; // 2 -> 0, 4 -> 1, ... 128 -> 6
}

// An array of `count` entries in the pool: a given-up one of that size, or new room at the
// pool's end. Returns pool_none after reporting exhausted memory.
std::uint32_t pool_take(TBLidx *idx, std::uint32_t count) {
    std::uint32_t &head = idx->free_arrays[capacity_class(count)];
    if (head != pool_none) {
        std::uint32_t at = head;
        head = idx->pool[at].key;
        return at;
    }
    if (idx->pool_cap - idx->pool_used < count) {
        std::uint64_t cap = idx->pool_cap ? idx->pool_cap * 2ull : 1024;
        while (cap - idx->pool_used < count) {
            cap *= 2;
        }
        if (cap >= pool_none) {
            varn_error(*idx->owner, msg_out_of_memory, nullptr);
            return pool_none;
        }
        auto *grown =
            static_cast<TBLentry *>(trealloc(*idx->owner, idx->pool, cap * sizeof(TBLentry)));
        if (!grown) {
            return pool_none;
        }
        idx->pool = grown;
        idx->pool_cap = static_cast<std::uint32_t>(cap);
    }
    std::uint32_t at = idx->pool_used;
    idx->pool_used += count;
    return at;
}

void pool_give_up(TBLidx *idx, std::uint32_t at, std::uint32_t count) {
    std::uint32_t &head = idx->free_arrays[capacity_class(count)];
    idx->pool[at].key = head;
    head = at;
}

} // namespace

void *tmalloc(run &r, std::size_t size) {
    void *p = tmalloc_quiet(size);
    if (!p) {
        varn_error(r, msg_out_of_memory, nullptr);
    }
    return p;
}

void *trealloc(run &r, void *oldptr, std::size_t size) {
    void *p = injected_failure() ? nullptr : std::realloc(oldptr, size ? size : 1);
    if (!p) {
        varn_error(r, msg_out_of_memory, nullptr);
    }
    return p;
}

void *tmalloc_quiet(std::size_t size) {
    return injected_failure() ? nullptr : std::malloc(size ? size : 1);
}

void *tmalloc_large(run &r, std::size_t size) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    bool huge = size >= 2 * huge_page;
    void *p = nullptr;
    if (injected_failure() || posix_memalign(&p, huge ? huge_page : 64, size ? size : 1) != 0) {
        varn_error(r, msg_out_of_memory, nullptr);
        return nullptr;
    }
    if (huge) {
        madvise(p, size, MADV_HUGEPAGE); // only advice: without huge pages the memory still works
    }
    return p;
}

void *tcalloc_large(run &r, std::size_t size, bool huge_pages) {
    void *p = tcalloc_large_quiet(size, huge_pages);
    if (!p) {
        varn_error(r, msg_out_of_memory, nullptr);
    }
    return p;
}

void *tcalloc_large_quiet(std::size_t size, bool huge_pages) {
    // Large ones in huge pages start on a huge page boundary, so that all of them can be
    // backed by huge pages: the slack in front and behind goes back at once.
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    size = size ? size : 1;
    bool huge = huge_pages && size >= 2 * huge_page;
    std::size_t asked = huge ? size + huge_page : size;
    void *p = injected_failure() ? MAP_FAILED
                                 : mmap(nullptr, asked, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (!huge) {
        if (!huge_pages) {
            madvise(p, size, MADV_NOHUGEPAGE); // also where the system gives them unasked
        }
        return p;
    }
    auto start = reinterpret_cast<std::uintptr_t>(p);
    auto aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start) {
        munmap(p, aligned - start);
    }
    // Whole pages only: the block's last page stays, the rest behind it goes.
    std::uintptr_t used_end = page_ceil(aligned + size);
    std::uintptr_t mapped_end = page_ceil(start + asked);
    if (mapped_end > used_end) {
        munmap(reinterpret_cast<void *>(used_end), mapped_end - used_end);
    }
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE); // only advice, as above
    return reinterpret_cast<void *>(aligned);
}

void tfault_in(void *p, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14 and later; earlier ones refuse it
#endif
    auto from = page_floor(reinterpret_cast<std::uintptr_t>(p));
    auto to = reinterpret_cast<std::uintptr_t>(p) + size;
    if (p && size > 0) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    }
}

void tgive_back(void *p, std::size_t size) {
    auto from = page_ceil(reinterpret_cast<std::uintptr_t>(p));
    auto to = page_floor(reinterpret_cast<std::uintptr_t>(p) + size);
    if (p && to > from) {
        madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    }
}

void tfree_zeroed(void *p, std::size_t size) {
    if (p) {
        munmap(p, size ? size : 1);
    }
}

void tgive_back(std::initializer_list<memory_area> areas, unsigned helpers) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    memory_units pieces(piece);
    for (const memory_area &a : areas) {
        // Whole pages only, so that the pieces are whole pages too.
        auto from = page_ceil(reinterpret_cast<std::uintptr_t>(a.p));
        auto to = page_floor(reinterpret_cast<std::uintptr_t>(a.p) + a.bytes);
        if (a.p && to > from) {
            pieces.add(reinterpret_cast<void *>(from), to - from);
        }
    }
    // The pieces are whole pages, which the one-block form gives back as they are.
    void (*give_back)(void *, std::size_t) = tgive_back;
    run_tasks(pieces.units(), helpers + 1, nullptr, [&](std::size_t u, unsigned) {
        pieces.on_unit(u, give_back);
        return true;
    });
}

void fail_allocation_at(std::uint32_t n) {
    allocations_until_failure = n;
}

bool allocation_failure_pending() {
    return allocations_until_failure != 0;
}

TBLidx *table_new(run &r, std::uint32_t elements) {
    void *room = tmalloc(r, sizeof(TBLidx));
    if (!room) {
        return nullptr;
    }
    auto *idx = new (room) TBLidx;
    idx->owner = &r;
    idx->hashmask = table_size(elements);
    idx->reciprocal = ~std::uint64_t{0} / idx->hashmask + 1;
    idx->slot = static_cast<TBLnode *>(tmalloc(r, std::size_t{idx->hashmask} * sizeof(TBLnode)));
    if (!idx->slot) {
        std::free(idx);
        return nullptr;
    }
    std::memset(idx->slot, 0, std::size_t{idx->hashmask} * sizeof(TBLnode));
    return idx;
}

std::int32_t table_add(TBLidx *idx, const unsigned char *txt, std::uint32_t offset) {
    if (!txt) {
        return 0;
    }
    return table_add_key(idx, crc32(txt), offset);
}

std::int32_t table_add_key(TBLidx *idx, std::uint32_t key, std::uint32_t offset) {
    TBLnode *node = table_bucket(idx, key);
    const TBLentry entry{offset + 1, key};
    if (node->allc == 0) {
        node->single = entry;
        node->allc = 1;
        return 0;
    }
    if (node->allc == 1) {
        std::uint32_t at = pool_take(idx, 2);
        if (at == pool_none) {
            return -1;
        }
        idx->pool[at] = node->single;
        idx->pool[at + 1] = entry;
        node->single = TBLentry{at, 0};
        node->allc = 2;
        return 0;
    }
    std::uint32_t allc = node->allc;
    std::uint32_t at = node->single.offset;
    if (allc == max_bucket_entries && idx->pool[at + allc - 1].offset != 0) {
        return 0; // the bucket keeps the first 128 blocks that reach it
    }
    std::uint32_t i = allc / 2; // the lower half is known to be in use
    while (i < allc && idx->pool[at + i].offset != 0) {
        ++i;
    }
    if (i == allc) {
        std::uint32_t grown = pool_take(idx, 2 * allc);
        if (grown == pool_none) {
            return -1;
        }
        std::memcpy(idx->pool + grown, idx->pool + at, allc * sizeof(TBLentry));
        std::memset(idx->pool + grown + allc, 0, allc * sizeof(TBLentry));
        pool_give_up(idx, at, allc);
        at = grown;
        node->single.offset = at;
        node->allc = 2 * allc;
    }
    idx->pool[at + i] = entry;
    return 0;
}

TBLnode *table_search(TBLidx *idx, const unsigned char *txt, std::uint32_t *key) {
    if (!txt) {
        return nullptr;
    }
    std::uint32_t k = crc32(txt);
    TBLnode *node = table_bucket(idx, k);
    if (node->allc == 0) {
        return nullptr;
    }
    *key = k;
    return node;
}

void table_free(TBLidx *idx) {
    if (!idx) {
        return;
    }
    std::free(idx->slot);
    std::free(idx->pool);
    idx->~TBLidx();
    std::free(idx);
}

} // namespace varn
