// The engine's hot loops, each on its own: the block hash in its three forms, building the
// search index (and the least such a table costs one thread), looking keys up in it, the
// scan with and without matches to extend, and the copy of an apply run. bench/run measures
// whole runs against the peers; this shows where a change moves the time.
#include "bus_guard.h"
#include "core/report.h"
#include "core/run.h"
#include "key_feed.h"
#include "plain/cache.h"
#include "plain/crc32.h"
#include "plain/diff.h"
#include "plain/patch.h"
#include "plain/search_index.h"
#include "plain/session.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The one run the benchmarks make their creates and applies with, mapping files as the
// programs do.
varn::session &bench_session() {
    static varn::session kept;
    return kept;
}
varn::run &bench_run() {
    static varn::run kept;
    kept.owner = &bench_session();
    kept.guard = frontend::bus_guard();
    return kept;
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<unsigned char> v(n + 32);
    for (auto &c : v) {
        c = static_cast<unsigned char>(rng());
    }
    return v;
}

// Windows at scattered positions, as the index takes them: the byte-by-byte definition and
// the sliced form.
template <std::uint32_t (*hash)(const unsigned char *)>
void hash_scattered(benchmark::State &state) {
    auto data = random_bytes(1 << 20, 1);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < (1 << 20); i += 3) {
            sum ^= hash(data.data() + i);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ((1 << 20) / 3 + 1));
}
BENCHMARK_TEMPLATE(hash_scattered, varn::crc32);
BENCHMARK_TEMPLATE(hash_scattered, varn::crc32_sliced);

void hash_rolling(benchmark::State &state) {
    auto data = random_bytes(1 << 20, 1);
    for (auto _ : state) {
        std::uint32_t key = varn::crc32(data.data());
        for (std::size_t i = 0; i < (1 << 20); ++i) {
            key = varn::crc32_roll(key, data[i], data[i + 16]);
        }
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(hash_rolling);

using test::feed;
using test::key_list;

key_list random_keys(std::uint32_t length, std::uint32_t step, unsigned seed) {
    key_list list{varn::index_positions(length, step), {}};
    std::mt19937 rng(seed);
    list.keys.resize(list.at.count());
    for (auto &k : list.keys) {
        k = rng();
    }
    return list;
}

// As a 10 MB original indexes at step 3: 3.5 million blocks in 873811 buckets; and as the
// 100 MB ones do at step 29, in 5242879 buckets. With one thread, and with a create's
// default threads (the last argument 0).
void index_fill(benchmark::State &state) {
    key_list list = random_keys(static_cast<std::uint32_t>(state.range(0)),
                                static_cast<std::uint32_t>(state.range(2)), 2);
    auto threads = static_cast<unsigned>(state.range(3));
    threads = threads ? threads : varn::search_threads(bench_run());
    for (auto _ : state) {
        varn::search_index index;
        benchmark::DoNotOptimize(index.build(bench_run(),
                                             static_cast<std::uint32_t>(state.range(1)), list.at,
                                             feed, &list, threads));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.at.count()));
}
BENCHMARK(index_fill)
    ->Args({10 << 20, 873813, 3, 1})
    ->Args({10 << 20, 873813, 3, 0})
    ->Args({100 << 20, 5242880, 29, 1})
    ->Args({100 << 20, 5242880, 29, 0})
    ->UseRealTime() // the threads' time is not the calling thread's
    ->Unit(benchmark::kMillisecond);

// The least a table of the same blocks costs one thread: one write a block into fresh pages,
// two slots a block, linear probing from a slot chosen by the key, the slot asked for 16
// blocks ahead; no bucket counts, no filter, no key bits. It is the floor under index_fill's
// one-thread time: a table that finds each block by its key takes one write at random a
// block, and sorting the blocks first, to write in order, takes a pass and scratch pages of
// its own.
void index_floor(benchmark::State &state) {
    key_list list = random_keys(static_cast<std::uint32_t>(state.range(0)),
                                static_cast<std::uint32_t>(state.range(1)), 2);
    const auto n = static_cast<std::uint32_t>(list.keys.size());
    const std::uint32_t size = 2 * n;
    auto home = [size](std::uint32_t key) {
        return static_cast<std::uint32_t>((std::uint64_t{key * 0x9E3779B1u} * size) >> 32);
    };
    for (auto _ : state) {
        auto *slots = static_cast<std::uint32_t *>(std::calloc(size, sizeof(std::uint32_t)));
        if (!slots) {
            state.SkipWithError("no memory for the slots");
            break;
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            if (j + 16 < n) {
                __builtin_prefetch(slots + home(list.keys[j + 16]), 1);
            }
            std::uint32_t i = home(list.keys[j]);
            while (slots[i] != 0) {
                i = i + 1 == size ? 0 : i + 1;
            }
            slots[i] = j + 1;
        }
        benchmark::DoNotOptimize(slots);
        benchmark::ClobberMemory();
        std::free(slots);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(index_floor)->Args({10 << 20, 3})->Args({100 << 20, 29})->Unit(benchmark::kMillisecond);

// Lookups at random, as the scan makes them: one key in eight is present. The filter first,
// then the key's home slot.
void index_lookup(benchmark::State &state) {
    key_list list = random_keys(10 << 20, 3, 3);
    varn::search_index index;
    index.build(bench_run(), 873813, list.at, feed, &list);
    std::mt19937 rng(4);
    std::vector<std::uint32_t> probes(1 << 16);
    for (std::size_t i = 0; i < probes.size(); ++i) {
        probes[i] = i % 8 == 0 ? list.keys[rng() % list.keys.size()] : rng();
    }
    for (auto _ : state) {
        std::uint32_t held = 0;
        for (std::uint32_t key : probes) {
            if (index.may_hold(key)) {
                held += varn::search_index::free_slot(index.entry(index.home(key))) ? 0 : 1;
            }
        }
        benchmark::DoNotOptimize(held);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probes.size()));
}
BENCHMARK(index_lookup);

// Whole create and apply runs on files in a temporary folder.
struct files {
    files() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varn-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("varn_bench: a temporary folder");
            std::exit(1);
        }
        dir = pattern;
    }
    ~files() {
        for (const char *name : {"/a", "/b", "/p", "/out"}) {
            std::remove((dir + name).c_str());
        }
        rmdir(dir.c_str());
    }
    void write(const char *name, const std::vector<unsigned char> &data) {
        FILE *fp = std::fopen((dir + name).c_str(), "wb");
        std::fwrite(data.data(), 1, data.size() - 32, fp);
        std::fclose(fp);
    }
    std::string path(const char *name) const { return dir + name; }
    std::string dir;
};

std::int32_t create(const files &f) {
    varn::set_name(bench_run().fromname, "a");
    varn::set_name(bench_run().toname, "b");
    varn::set_name(bench_run().patchname, "p");
    bench_run().fromfp = std::fopen(f.path("/a").c_str(), "rb");
    bench_run().tofp = std::fopen(f.path("/b").c_str(), "rb");
    bench_run().patchfp = std::fopen(f.path("/p").c_str(), "wb");
    std::int32_t result = varn::varndiff(bench_run());
    for (FILE **fp : {&bench_run().fromfp, &bench_run().tofp, &bench_run().patchfp}) {
        if (*fp) {
            std::fclose(*fp);
            *fp = nullptr;
        }
    }
    bench_session().indexsize = varn::initial_indexsize; // every run as a first run
    return result;
}

// The scan with nothing to find: a key and a lookup at every position.
void scan_without_matches(benchmark::State &state) {
    files f;
    f.write("/a", random_bytes(8 << 20, 4));
    f.write("/b", random_bytes(8 << 20, 5));
    bench_run().console.quiet = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(create(f)); // fails: nothing in common
    }
    state.SetBytesProcessed(state.iterations() * (8 << 20));
}
BENCHMARK(scan_without_matches)->Unit(benchmark::kMillisecond);

// Extension: the modified file is the original with a byte changed every 64 KiB.
void scan_extending_matches(benchmark::State &state) {
    files f;
    auto a = random_bytes(8 << 20, 6);
    auto b = a;
    for (std::size_t i = 1000; i < (8 << 20); i += 65536) {
        b[i] ^= 0x55;
    }
    f.write("/a", a);
    f.write("/b", b);
    bench_run().console.quiet = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(create(f));
    }
    state.SetBytesProcessed(state.iterations() * (8 << 20));
}
BENCHMARK(scan_extending_matches)->Unit(benchmark::kMillisecond);

// Apply's copy: a patch of many short matches spread over the original.
void apply_copy(benchmark::State &state) {
    files f;
    auto a = random_bytes(8 << 20, 7);
    std::vector<unsigned char> b;
    std::mt19937 rng(8);
    while (b.size() < (8 << 20)) {
        std::size_t at = rng() % ((8 << 20) - 4096), len = 64 + rng() % 2000;
        b.insert(b.end(), a.begin() + static_cast<long>(at),
                 a.begin() + static_cast<long>(at + len));
        b.push_back(static_cast<unsigned char>(rng()));
    }
    b.resize((8 << 20) + 32);
    f.write("/a", a);
    f.write("/b", b);
    bench_run().console.quiet = true;
    create(f);
    for (auto _ : state) {
        varn::set_name(bench_run().patchname, "p");
        varn::set_name(bench_run().fromname, "a");
        bench_run().patchfp = std::fopen(f.path("/p").c_str(), "rb");
        varn::test_patch(bench_run());
        bench_run().fromfp = std::fopen(f.path("/a").c_str(), "rb");
        bench_run().tofp = std::fopen(f.path("/out").c_str(), "wb");
        benchmark::DoNotOptimize(varn::varnpatch(bench_run()));
    }
    state.SetBytesProcessed(state.iterations() * (8 << 20));
}
BENCHMARK(apply_copy)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
