// libvarnpatch through its exported interface only: this program links the shared library,
// not the engine, and calls it as a C++ user would, from threads of its own.
#include "varnpatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// Seeded pseudo-random bytes (xorshift64), the same on every machine.
bytes random_bytes(std::size_t size, std::uint64_t seed) {
    bytes out(size);
    // A xorshift state of zero would stay zero for ever; the added 1 keeps seed 0 from starting
    // there.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto &b : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Takes bits 24 to 31 of the state, one byte for each round of the three shifts.
        b = static_cast<unsigned char>(state >> 24);
    }
    return out;
}

// A modified file that shares most of `original`: a run inserted, one removed, bytes changed
// every `step` bytes.
bytes edited(const bytes &original, std::size_t step, std::uint64_t seed) {
    // The original must hold at least a third of itself plus 5000 bytes, or the second copy would
    // start past its end: 10000 bytes give 3333 + 5000 = 8333, which fits. The result is 4223
    // bytes shorter than the original, 5000 taken out and 777 put in, so 1 MiB becomes 1044353
    // bytes.
    const std::size_t third = original.size() / 3;
    bytes out(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(third));
    // The seed is moved by 1000 because random_bytes with the original's own seed would repeat the
    // original's first 777 bytes, and the insertion would not be new data.
    bytes inserted = random_bytes(777, seed + 1000);
    out.insert(out.end(), inserted.begin(), inserted.end());
    out.insert(out.end(), original.begin() + static_cast<std::ptrdiff_t>(third + 5000),
               original.end());
    // Starts half a step in, so with a step of 4099 the bytes at 2049, 6148 and so on change. An
    // exclusive or with a value other than zero changes a byte whatever it held.
    for (std::size_t i = step / 2; i < out.size(); i += step) {
        out[i] ^= 0xA5;
    }
    return out;
}

bytes read_file(const fs::path &path) {
    // A file that cannot be opened reads as empty instead of failing, so callers compare the
    // result with contents they know.
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // A fatal assertion returns from this helper alone: the calling test is marked failed but goes
    // on. That is also why the function has to return void.
    ASSERT_TRUE(out.good()) << path;
}

// The names in a folder, hidden ones included: a failed call must leave nothing beside its
// target.
std::vector<std::string> entries(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no particular order; sorted, two listings can be
    // compared as they are.
    std::sort(names.begin(), names.end());
    return names;
}

// A run freed at the end of its scope.
struct run_handle {
    // The run may be null when it could not be made. Freeing it is still fine then, as
    // varn_run_free takes NULL. Copies are deleted because two handles to one run would free it
    // twice.
    run_handle() : run(varn_run_new()) {}
    ~run_handle() { varn_run_free(run); }
    run_handle(const run_handle &) = delete;
    run_handle &operator=(const run_handle &) = delete;
    varn_run *run;
};

// A fresh folder per test, removed afterwards.
class LibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name) {
            // The names of parameterised tests contain slashes, as in
            // "Formats/LibFormats.Name/plain". Left in, they would turn one folder into several
            // nested ones.
            c = c == '/' ? '_' : c;
        }
        dir =
            fs::temp_directory_path() / ("varnpatch-lib-" + std::to_string(getpid()) + "-" + name);
        // A process that ended early may have left a folder behind, and process numbers are used
        // again; the test must start from an empty one, since many tests compare whole listings.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string &name) const { return (dir / name).string(); }

    // Writes an original and a modified file of about `size` bytes; returns the modified.
    bytes write_inputs(std::size_t size, std::uint64_t seed,
                       const std::string &original = "old.bin",
                       const std::string &modified = "new.bin") {
        // The same seed gives the same pair, so a test can build its inputs again elsewhere and
        // get equal bytes. The size must be one that edited() can take.
        bytes a = random_bytes(size, seed);
        bytes b = edited(a, 4099, seed);
        write_file(dir / original, a);
        write_file(dir / modified, b);
        return b;
    }

    fs::path dir;
};

// The cases that run over both formats.
class LibFormats : public LibTest, public ::testing::WithParamInterface<int> {};

// Supplies the last part of each test's name, which GoogleTest limits to letters, digits and
// underscores.
std::string format_name(const ::testing::TestParamInfo<int> &info) {
    return info.param == VARN_FORMAT_COMPACT ? "compact" : "plain";
}

TEST_P(LibFormats, CreatesDescribesAndAppliesFromFilesAndMemory) {
    const bytes modified = write_inputs(1 << 20, 7);
    run_handle h;
    ASSERT_NE(h.run, nullptr);
    ASSERT_EQ(varn_set_format(h.run, GetParam()), VARN_OK);
    ASSERT_EQ(varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(),
                          path("update.vrn").c_str()),
              VARN_OK)
        << varn_message(h.run);
    // A call that succeeds leaves an empty message, so the text can be read after any call without
    // asking first whether it failed.
    EXPECT_STREQ(varn_message(h.run), "");

    varn_description d;
    ASSERT_EQ(varn_describe(h.run, path("update.vrn").c_str(), &d), VARN_OK) << varn_message(h.run);
    EXPECT_EQ(d.format, GetParam());
    EXPECT_STREQ(d.original_name, "old.bin");
    EXPECT_STREQ(d.modified_name, "new.bin");
    EXPECT_TRUE(d.original_length_known);
    EXPECT_EQ(d.original_length, std::uint64_t{1} << 20);
    EXPECT_TRUE(d.modified_length_known);
    EXPECT_EQ(d.modified_length, modified.size());
    // Compares two truth values, so any nonzero value of the field will do for a compact patch,
    // while a plain one must have 0.
    EXPECT_EQ(d.checked != 0, GetParam() == VARN_FORMAT_COMPACT);
    EXPECT_EQ(d.patch_length, fs::file_size(dir / "update.vrn"));

    ASSERT_EQ(varn_apply(h.run, path("old.bin").c_str(), path("update.vrn").c_str(),
                         path("rebuilt.bin").c_str()),
              VARN_OK)
        << varn_message(h.run);
    EXPECT_EQ(read_file(dir / "rebuilt.bin"), modified);

    const bytes original = read_file(dir / "old.bin");
    const bytes patch = read_file(dir / "update.vrn");
    void *out = nullptr;
    std::size_t out_size = 0;
    // The same patch again, this time with both inputs in memory; the output must match what the
    // files gave.
    ASSERT_EQ(varn_apply_memory(h.run, original.data(), original.size(), patch.data(), patch.size(),
                                &out, &out_size),
              VARN_OK)
        << varn_message(h.run);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(
        bytes(static_cast<unsigned char *>(out), static_cast<unsigned char *>(out) + out_size),
        modified);
    // The buffer was allocated inside the library and goes back through its own function. The C
    // library's free could belong to a different heap.
    varn_free(out);
}

// The callback hears every percentage of a create and of an apply on the calling thread:
// within 0..100, never going back, ending at 100.
TEST_P(LibFormats, ProgressRisesToOneHundred) {
    write_inputs(1 << 20, 6);
    run_handle h;
    varn_set_format(h.run, GetParam());
    // The callback is a plain function pointer, so what it needs travels through the user pointer.
    // The log has to outlive both calls, because the run keeps that pointer between them.
    struct heard {
        std::vector<int> percents;
        std::thread::id thread;
        bool elsewhere = false;
    } log;
    log.thread = std::this_thread::get_id();
    varn_set_progress(
        h.run,
        [](void *user, int percent) {
            auto *l = static_cast<heard *>(user);
            l->percents.push_back(percent);
            l->elsewhere = l->elsewhere || std::this_thread::get_id() != l->thread;
        },
        &log);
    for (int step = 0; step < 2; ++step) {
        // The second call counts from the start again, so its percentages would look like a step
        // back if they followed the first call's in one list.
        log.percents.clear();
        const int status = step == 0 ? varn_create(h.run, path("old.bin").c_str(),
                                                   path("new.bin").c_str(), path("p.vrn").c_str())
                                     : varn_apply(h.run, path("old.bin").c_str(),
                                                  path("p.vrn").c_str(), path("out.bin").c_str());
        const char *what = step == 0 ? "create" : "apply";
        ASSERT_EQ(status, VARN_OK) << what << ": " << varn_message(h.run);
        ASSERT_FALSE(log.percents.empty()) << what;
        EXPECT_TRUE(std::is_sorted(log.percents.begin(), log.percents.end())) << what;
        EXPECT_GE(log.percents.front(), 0) << what;
        EXPECT_EQ(log.percents.back(), 100) << what;
    }
    EXPECT_FALSE(log.elsewhere);
}

TEST_P(LibFormats, OutputGetsTheOriginalsPermissionBits) {
    write_inputs(100000, 8);
    // Set with chmod because the mode given when a file is created is cut down by the umask. 0750
    // is no usual default, so an output that merely got default permissions would not pass.
    ASSERT_EQ(chmod(path("old.bin").c_str(), 0750), 0);
    run_handle h;
    varn_set_format(h.run, GetParam());
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK);
    ASSERT_EQ(
        varn_apply(h.run, path("old.bin").c_str(), path("p.vrn").c_str(), path("out.bin").c_str()),
        VARN_OK);
    // The mask keeps the nine permission bits and leaves out the set-id and sticky bits, which the
    // test says nothing about.
    EXPECT_EQ(fs::status(dir / "out.bin").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_P(LibFormats, WrongOriginalIsRefusedAndNothingIsWritten) {
    write_inputs(200000, 9);
    write_file(dir / "other.bin", random_bytes(150000, 99));
    run_handle h;
    varn_set_format(h.run, GetParam());
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK);
    // Listed after the patch has been made, so the patch belongs to what must still be there, and
    // a partial or temporary output would show up as an extra name.
    const auto before = entries(dir);
    EXPECT_EQ(varn_apply(h.run, path("other.bin").c_str(), path("p.vrn").c_str(),
                         path("out.bin").c_str()),
              VARN_FAILED);
    EXPECT_STREQ(varn_message(h.run),
                 "'Old' file is different from the one used to create this patch");
    EXPECT_EQ(entries(dir), before);

    const bytes other = read_file(dir / "other.bin");
    const bytes patch = read_file(dir / "p.vrn");
    // Starts with a pointer that is not null and a size that is not zero, so the checks below show
    // that the failed call cleared both. The pointer is never followed.
    void *out = &h;
    std::size_t out_size = 1;
    EXPECT_EQ(varn_apply_memory(h.run, other.data(), other.size(), patch.data(), patch.size(), &out,
                                &out_size),
              VARN_FAILED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0u);
}

// An existing output stays untouched unless the run overwrites; with overwrite it is
// replaced.
TEST_P(LibFormats, ExistingOutputIsRefusedUnlessOverwriting) {
    const bytes modified = write_inputs(200000, 10);
    const bytes standing = {'k', 'e', 'e', 'p'};
    write_file(dir / "p.vrn", standing);
    write_file(dir / "out.bin", standing);
    run_handle h;
    varn_set_format(h.run, GetParam());
    // Both output names exist from the start, so this one listing holds for the refused calls and
    // for the replacing ones at the end alike: replacing a file adds no name.
    const auto before = entries(dir);
    EXPECT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_FAILED);
    EXPECT_EQ(varn_message(h.run),
              "\"" + path("p.vrn") + "\" already exists (set overwrite to replace it)");
    EXPECT_EQ(read_file(dir / "p.vrn"), standing);
    EXPECT_EQ(entries(dir), before);

    ASSERT_EQ(varn_set_overwrite(h.run, 1), VARN_OK);
    // This also turns the four standing bytes into a real patch, which the applies below need.
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK);
    // The setting belongs to the run and lasts from call to call, so it has to be switched off
    // again for the apply to be refused.
    ASSERT_EQ(varn_set_overwrite(h.run, 0), VARN_OK);
    EXPECT_EQ(
        varn_apply(h.run, path("old.bin").c_str(), path("p.vrn").c_str(), path("out.bin").c_str()),
        VARN_FAILED);
    EXPECT_EQ(varn_message(h.run),
              "\"" + path("out.bin") + "\" already exists (set overwrite to replace it)");
    EXPECT_EQ(read_file(dir / "out.bin"), standing);

    ASSERT_EQ(varn_set_overwrite(h.run, 1), VARN_OK);
    ASSERT_EQ(
        varn_apply(h.run, path("old.bin").c_str(), path("p.vrn").c_str(), path("out.bin").c_str()),
        VARN_OK);
    EXPECT_EQ(read_file(dir / "out.bin"), modified);
    EXPECT_EQ(entries(dir), before);
}

// A cancel asked for while no call runs is taken by the next call, and by that one only.
TEST_P(LibFormats, CancelBeforeACallCancelsThatCallOnly) {
    write_inputs(100000, 11);
    run_handle h;
    varn_set_format(h.run, GetParam());
    const auto before = entries(dir);
    varn_cancel(h.run);
    EXPECT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_CANCELLED);
    EXPECT_STREQ(varn_message(h.run), "cancelled; nothing was written");
    EXPECT_EQ(entries(dir), before);
    // No cancel comes before this call. Its success shows that the first request was used up, and
    // it leaves the patch for the calls below.
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK);

    varn_cancel(h.run);
    EXPECT_EQ(
        varn_apply(h.run, path("old.bin").c_str(), path("p.vrn").c_str(), path("out.bin").c_str()),
        VARN_CANCELLED);
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    varn_cancel(h.run);
    varn_description d;
    EXPECT_EQ(varn_describe(h.run, path("p.vrn").c_str(), &d), VARN_CANCELLED);
    varn_cancel(h.run);
    const bytes patch = read_file(dir / "p.vrn");
    void *out = nullptr;
    std::size_t out_size = 0;
    // A null original is accepted here because its length is 0, so the result is the cancel and
    // not VARN_BAD_ARGUMENT. With a length of 1 the same null is refused, as
    // NullArgumentsAreRefused checks.
    EXPECT_EQ(varn_apply_memory(h.run, nullptr, 0, patch.data(), patch.size(), &out, &out_size),
              VARN_CANCELLED);
    EXPECT_EQ(out, nullptr);
    // The cancelled apply left no out.bin, so this one meets no existing output and needs no
    // overwrite.
    EXPECT_EQ(
        varn_apply(h.run, path("old.bin").c_str(), path("p.vrn").c_str(), path("out.bin").c_str()),
        VARN_OK);
}

// A cancel from another thread while a large create works: the progress callback holds the
// create until the cancel has been asked for, so that the request surely comes during it.
TEST_P(LibFormats, LargeCreateIsCancelledFromAnotherThread) {
    write_inputs(64 << 20, 12);
    run_handle h;
    varn_set_format(h.run, GetParam());
    // Carries the two steps of the exchange: the create sets working at its first report, the
    // canceller answers with asked. The fields are shared by two threads, so both hold the lock
    // while they use them.
    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        bool working = false;
        bool asked = false;
        std::vector<int> percents;
    } state;
    varn_set_progress(
        h.run,
        [](void *user, int percent) {
            auto *s = static_cast<shared *>(user);
            std::unique_lock<std::mutex> held(s->lock);
            s->percents.push_back(percent);
            if (!s->working) {
                s->working = true;
                s->changed.notify_all();
                // Waiting gives up the lock, which lets the canceller in; it is held again
                // afterwards. The limit of 60 seconds keeps a missing answer from hanging the
                // test. Later reports skip this branch, since working is already set.
                s->changed.wait_for(held, std::chrono::seconds(60), [s] { return s->asked; });
            }
        },
        &state);
    std::thread canceller([&] {
        std::unique_lock<std::mutex> held(state.lock);
        state.changed.wait(held, [&] { return state.working; });
        // Called while the create stands still inside its callback, so the request reaches a call
        // in progress. The flag is set after it, so the create cannot go on before the cancel has
        // been made.
        varn_cancel(h.run);
        state.asked = true;
        state.changed.notify_all();
    });
    const auto before = entries(dir);
    const int status =
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str());
    {
        // A create that ended without reporting any progress must not leave the canceller
        // waiting for ever (the test fails on its status).
        std::lock_guard<std::mutex> held(state.lock);
        // Harmless after a normal run, where working is set already. Otherwise the canceller wakes
        // and cancels a run that is between calls, which is why h must live until the join.
        state.working = true;
        state.changed.notify_all();
    }
    canceller.join();
    EXPECT_EQ(status, VARN_CANCELLED) << varn_message(h.run);
    EXPECT_STREQ(varn_message(h.run), "cancelled; nothing was written");
    EXPECT_EQ(entries(dir), before);
    // The create stopped instead of running on to its end.
    ASSERT_FALSE(state.percents.empty());
    // The report that met the cancel may be followed by a few more before the create stops, but
    // none of them may be the 100 of a finished call.
    EXPECT_LT(state.percents.back(), 100) << testing::PrintToString(state.percents);

    // The request was the cancelled call's: the next call runs.
    varn_set_progress(h.run, nullptr, nullptr);
    // Smaller files under other names keep this last create quick. It can use p.vrn again without
    // overwriting, because the cancelled create left nothing there.
    write_inputs(100000, 13, "small-old.bin", "small-new.bin");
    EXPECT_EQ(varn_create(h.run, path("small-old.bin").c_str(), path("small-new.bin").c_str(),
                          path("p.vrn").c_str()),
              VARN_OK)
        << varn_message(h.run);
}

// A damaged compact patch is refused, whatever byte is changed; a plain one cut short is.
TEST_P(LibFormats, DamagedPatchIsRefusedFromMemory) {
    write_inputs(300000, 14);
    run_handle h;
    varn_set_format(h.run, GetParam());
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK);
    const bytes original = read_file(dir / "old.bin");
    const bytes patch = read_file(dir / "p.vrn");
    std::vector<bytes> damaged;
    if (GetParam() == VARN_FORMAT_COMPACT) {
        // The first byte, the tenth, one in the middle and the last, each in a copy of its own, so
        // that every refusal comes from a single changed bit.
        for (std::size_t at :
             {std::size_t{0}, std::size_t{9}, patch.size() / 2, patch.size() - 1}) {
            bytes copy = patch;
            copy[at] ^= 0x10;
            damaged.push_back(copy);
        }
    }
    // Both formats get this case: the last three bytes are missing. For a plain patch it is the
    // only damage tried, as the test does not expect changed bytes to be noticed there.
    damaged.emplace_back(patch.begin(), patch.end() - 3);
    for (const bytes &copy : damaged) {
        void *out = nullptr;
        std::size_t out_size = 0;
        EXPECT_EQ(varn_apply_memory(h.run, original.data(), original.size(), copy.data(),
                                    copy.size(), &out, &out_size),
                  VARN_FAILED);
        EXPECT_EQ(out, nullptr);
        // A patch passed in memory has no file name, so the message calls it "patch", in quotes.
        EXPECT_NE(std::string(varn_message(h.run)).find("\"patch\""), std::string::npos)
            << varn_message(h.run);
    }
}

// Another program cuts the original short, or writes into it, at the first progress report
// of a call, or at the first past half of it: the library maps nothing, so the call has read
// the original whole (a create), or reads it from its file as it goes (an apply of a compact
// patch), and fails all the same, with "Could not read" and the original's name, leaving no
// output. The original's time of last change is set far back first, so that the write is
// seen however soon it follows.
struct change_of_original {
    // One way of disturbing the original. Every case is combined with both formats.
    const char *label;
    bool cut;         // cut short; otherwise 16 bytes written over in its middle
    int at_percent;   // the change comes at the first report of at least this much
    std::size_t size; // of the modified file
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the bytes of the struct.
void PrintTo(const change_of_original &c, std::ostream *os) {
    *os << c.label;
}

class OriginalChangedDuringACall
    : public LibTest,
      public ::testing::WithParamInterface<std::tuple<int, change_of_original>> {};

TEST_P(OriginalChangedDuringACall, FailsItWithCouldNotRead) {
    const auto [format, change] = GetParam();
    write_inputs(change.size, 15);
    // Kept to put the original back before each step, as the step before has cut or overwritten
    // it.
    const bytes original = read_file(dir / "old.bin");
    run_handle h;
    varn_set_format(h.run, format);
    // This patch is made before the callback is set, so it comes from an undisturbed original and
    // the apply step can rely on it.
    ASSERT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), path("p.vrn").c_str()),
        VARN_OK)
        << varn_message(h.run);
    struct other_program {
        std::string path;
        bool cut;
        int at_percent;
        std::size_t size;
        int changes = 0;
    } other{path("old.bin"), change.cut, change.at_percent, original.size()};
    varn_set_progress(
        h.run,
        [](void *user, int percent) {
            auto *o = static_cast<other_program *>(user);
            // Acts once per call: changes stays at 0 until a report reaches at_percent, and the
            // reports after that return here. The loop sets it back to 0 for the next call.
            if (o->changes > 0 || percent < o->at_percent) {
                return;
            }
            ++o->changes;
            if (o->cut) {
                EXPECT_EQ(truncate(o->path.c_str(), 1000), 0);
                return;
            }
            // Opened without O_TRUNC, so the length stays as it was. The write replaces 16 bytes
            // in the middle, at offset 524288 of a 1 MiB file, and alters nothing else but the
            // file's times.
            int fd = open(o->path.c_str(), O_WRONLY);
            // A fatal assertion is allowed in this lambda because it returns nothing.
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "changed meanwhile", 16, static_cast<off_t>(o->size / 2)), 16);
            close(fd);
        },
        &other);
    // A compact create under a small budget takes the sparse index, which reads the original
    // in pieces.
    const std::vector<unsigned long long> budgets =
        format == VARN_FORMAT_COMPACT ? std::vector<unsigned long long>{0, 1 << 20}
                                      : std::vector<unsigned long long>{0};
    // One create for each budget, then one apply. For a compact patch that is steps 0 and 1 with
    // budgets of 0 and 1 MiB and step 2 as the apply; for a plain one step 0 creates and step 1
    // applies.
    for (int step = 0; step < static_cast<int>(budgets.size()) + 1; ++step) {
        const bool create = step < static_cast<int>(budgets.size());
        SCOPED_TRACE(create ? "create, memory " + std::to_string(budgets[step]) : "apply");
        fs::remove(dir / "q.vrn");
        // The order matters: writing the file sets its time to now, so the old time has to be put
        // on afterwards, and both must come before the call.
        write_file(dir / "old.bin", original);
        const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("old.bin").c_str(), long_ago, 0), 0);
        const auto before = entries(dir);
        // Without this reset the callback would hold its work for done, and the call would meet an
        // unchanged original.
        other.changes = 0;
        if (create) {
            varn_set_memory(h.run, budgets[step]);
        }
        const int status = create ? varn_create(h.run, path("old.bin").c_str(),
                                                path("new.bin").c_str(), path("q.vrn").c_str())
                                  : varn_apply(h.run, path("old.bin").c_str(),
                                               path("p.vrn").c_str(), path("out.bin").c_str());
        // Guards the checks below: had no report reached at_percent, the original would have
        // stayed whole and the failure would prove nothing.
        EXPECT_GT(other.changes, 0); // the change was made during the call
        EXPECT_EQ(status, VARN_FAILED);
        EXPECT_STREQ(varn_message(h.run), "Could not read \"old.bin\".");
        EXPECT_EQ(entries(dir), before);
    }
}

// Two formats with four changes make eight tests. The midway cases use 16 MiB and wait for 50
// percent, so that the change falls well inside the work and not at its start.
INSTANTIATE_TEST_SUITE_P(
    Changes, OriginalChangedDuringACall,
    ::testing::Combine(::testing::Values(VARN_FORMAT_PLAIN, VARN_FORMAT_COMPACT),
                       ::testing::Values(change_of_original{"cut_short", true, 0, 1 << 20},
                                         change_of_original{"written_into", false, 0, 1 << 20},
                                         change_of_original{"cut_short_midway", true, 50, 16 << 20},
                                         change_of_original{"written_into_midway", false, 50,
                                                            16 << 20})),
    [](const ::testing::TestParamInfo<std::tuple<int, change_of_original>> &info) {
        // Gives names such as "compact_cut_short". The format has to be part of the name, since
        // each label occurs once for each format and test names must differ.
        return std::string(std::get<0>(info.param) == VARN_FORMAT_COMPACT ? "compact_" : "plain_") +
               std::get<1>(info.param).label;
    });

INSTANTIATE_TEST_SUITE_P(Formats, LibFormats,
                         ::testing::Values(VARN_FORMAT_PLAIN, VARN_FORMAT_COMPACT), format_name);

// The pages this process has resident, in bytes.
long long resident_bytes() {
    // Resident stays 0 when the file is missing or cannot be parsed. As callers subtract the
    // result from a child's peak, a 0 makes their limit stricter, not looser.
    long long size = 0, resident = 0;
    FILE *fp = std::fopen("/proc/self/statm", "r");
    if (fp) {
        // The first two fields of statm are the total and the resident size, both in pages, hence
        // the multiplication by the page size at the end.
        if (std::fscanf(fp, "%lld %lld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(fp);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// A compact create of a 24 MiB pair, whose full index would take some 110 MiB, made in a
// child under a budget of 32 MiB: what the child had resident beyond what it started with
// stays below the budget and 64 MiB (without the budget it is some 155 MiB), and the patch
// applies.
TEST_F(LibTest, LargeCreateStaysWithinItsMemoryBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory counts as resident";
#endif
    const bytes b = write_inputs(24 << 20, 21);
    const std::string original = path("old.bin"), modified = path("new.bin"), patch = path("p.vrn");
    const long long before = resident_bytes();
    // The peak that the system records for a process cannot fall again, so measuring in this
    // process would include whatever earlier tests used. A child has a record of its own.
    pid_t child = fork();
    if (child == 0) {
        varn_run *run = varn_run_new();
        // -100 stands for a run that could not be made or set up; the exit code below turns it
        // into 1 like every other failure.
        int status = run && varn_set_format(run, VARN_FORMAT_COMPACT) == VARN_OK &&
                             varn_set_memory(run, 32ull << 20) == VARN_OK
                         ? varn_create(run, original.c_str(), modified.c_str(), patch.c_str())
                         : -100;
        // _exit leaves without running exit handlers or flushing the buffers copied from the
        // parent, which could print the parent's pending output twice. The child must not return
        // into the test either, or the remaining tests would run in both processes.
        _exit(status == VARN_OK ? 0 : 1);
    }
    int status = 0;
    rusage used{};
    // wait4 hands over the resource use of this one child; getrusage for children would give the
    // largest of all those waited for so far.
    ASSERT_EQ(wait4(child, &status, 0, &used), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Linux gives ru_maxrss in KiB, hence the 1024. The child starts with the parent's pages, the
    // modified file in b among them, so what was resident before the fork is taken off. The limit
    // is 32 + 64 = 96 MiB.
    EXPECT_LT(static_cast<long long>(used.ru_maxrss) * 1024 - before, (32ll + 64) << 20);

    run_handle h;
    ASSERT_EQ(varn_set_memory(nullptr, 1), VARN_BAD_ARGUMENT);
    ASSERT_EQ(varn_apply(h.run, original.c_str(), patch.c_str(), path("back.bin").c_str()), VARN_OK)
        << varn_message(h.run);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print parts of two vectors of
    // some 24 MiB on a failure.
    EXPECT_TRUE(read_file(path("back.bin")) == b);
}

// A sparse file of `length` bytes with `pieces` (offset, bytes) written into it.
void write_sparse(const fs::path &path, off_t length,
                  const std::vector<std::pair<off_t, bytes>> &pieces) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // Sets the full length without writing anything: the parts that no piece covers are holes,
    // which read as zeros and take up little or no disk space. Pieces should end within the
    // length, as a write past it would make the file longer.
    ASSERT_EQ(ftruncate(fd, length), 0);
    for (const auto &[at, data] : pieces) {
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(close(fd), 0);
}

// Whether the two files hold the same bytes, read a piece at a time.
bool same_files(const fs::path &a, const fs::path &b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    while (x && y) {
        // The last read of a file usually comes up short, which sets both end and failure and so
        // ends the loop; gcount still tells how much arrived. A file of an exact multiple of 1 MiB
        // takes one more round, which reads nothing from either.
        x.read(p.data(), static_cast<std::streamsize>(p.size()));
        y.read(q.data(), static_cast<std::streamsize>(q.size()));
        // Compares just the bytes this round has read; beyond them the buffers still hold data of
        // the round before.
        if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) {
            return false;
        }
    }
    // A file that could not be opened has failed without reaching its end, so it never counts as
    // the same, not even when both are missing.
    return x.eof() && y.eof();
}

// Pairs whose compact apply would break its memory bound if it held its inputs whole: a
// 512 MiB original, 64 KiB of data every 8 MiB, whose modified file has two pieces swapped
// across 300 MiB, one edited and new bytes in the middle (the original alone takes 512 MiB);
// and 136 MiB of new bytes behind a small original (the patch holds them all).
// Each is applied as a single file, and the first also as the one large file of a folder.
struct large_apply_case {
    // The write function makes the pair at the two paths it is given, so the same pair can serve
    // as single files or as files inside two folders.
    const char *label;
    void (*write)(const fs::path &original, const fs::path &modified);
    bool folder;
};

void PrintTo(const large_apply_case &c, std::ostream *os) {
    *os << c.label;
}

void write_spread_pair(const fs::path &original, const fs::path &modified) {
    // This makes 64 steps of 8 MiB with the middle at 256 MiB, the start of step 32. off_t is used
    // from the first factor on, so the shifts are done in the file offset type.
    constexpr off_t length = off_t{512} << 20, step = off_t{8} << 20, middle = length / 2;
    constexpr off_t inserted = 8192;
    std::vector<std::pair<off_t, bytes>> old_pieces, new_pieces;
    for (off_t i = 0; i < length / step; ++i) {
        // The offset 12345 keeps the pieces off round block boundaries, and a seed for each piece
        // keeps them all different, so no piece can be mistaken for another.
        old_pieces.emplace_back(i * step + 12345, random_bytes(65536, 100 + i));
    }
    for (std::size_t i = 0; i < old_pieces.size(); ++i) {
        const off_t at = old_pieces[i].first;
        // Only the data is exchanged; the offsets stay in order. Piece 3 sits at 24 MiB and piece
        // 40 at 320 MiB, so each has to be copied from 296 MiB away.
        bytes data = old_pieces[i == 3 ? 40 : i == 40 ? 3 : i].second;
        if (i == 10) {
            // Changes bytes 0, 1000 and so on up to 65000, 66 in all, so the piece is close to the
            // original's without being equal.
            for (std::size_t k = 0; k < data.size(); k += 1000) {
                data[k] ^= 0x5A;
            }
        }
        // Pieces from the middle on move up by the 8192 inserted bytes. Piece 32 begins 12345
        // bytes after the middle, so it lands behind the insertion and does not overlap it.
        new_pieces.emplace_back(at >= middle ? at + inserted : at, data);
    }
    new_pieces.emplace_back(middle, random_bytes(inserted, 99));
    write_sparse(original, length, old_pieces);
    write_sparse(modified, length + inserted, new_pieces);
}

void write_new_bytes_pair(const fs::path &original, const fs::path &modified) {
    const bytes start = random_bytes(1 << 20, 7);
    write_file(original, start);
    // The two pieces cover the whole 137 MiB, so this file has no holes. The second seed differs
    // from the first, so the 136 MiB cannot be copied from the original and have to be stored in
    // the patch.
    write_sparse(modified, (off_t{136} << 20) + (1 << 20),
                 {{0, start}, {1 << 20, random_bytes(std::size_t{136} << 20, 8)}});
}

class LargeApply : public LibTest, public ::testing::WithParamInterface<large_apply_case> {};

// Made in a child: the library reads the original and the patch from their files a part at
// a time (a folder's gathered old files and its embedded patch too) and writes the output
// through, so what the child had resident beyond what it
// started with stays under 128 MiB, and the rebuilt file is the modified one.
TEST_P(LargeApply, StaysWithinItsMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory counts as resident";
#endif
    const bool folder = GetParam().folder;
    if (folder) {
        fs::create_directories(dir / "old");
        fs::create_directories(dir / "new");
        // The small file differs between the two folders as well, so the folder patch has to
        // rebuild more than the large one.
        write_file(dir / "old" / "notes.txt", random_bytes(5000, 3));
        write_file(dir / "new" / "notes.txt", random_bytes(6000, 4));
    }
    const fs::path modified = folder ? dir / "new" / "big.bin" : dir / "new.bin";
    GetParam().write(folder ? dir / "old" / "big.bin" : dir / "old.bin", modified);
    const std::string original = path(folder ? "old" : "old.bin"), patch = path("p.vrn"),
                      out = path(folder ? "out" : "out.bin");
    {
        // The scope ends the run before the memory is measured. The patch is made in the parent,
        // so the work of creating it does not count towards the child's peak.
        run_handle h;
        ASSERT_EQ(varn_set_format(h.run, VARN_FORMAT_COMPACT), VARN_OK);
        ASSERT_EQ(varn_set_memory(h.run, 256ull << 20), VARN_OK);
        const std::string changed = path(folder ? "new" : "new.bin");
        ASSERT_EQ(folder
                      ? varn_create_folder(h.run, original.c_str(), changed.c_str(), patch.c_str())
                      : varn_create(h.run, original.c_str(), changed.c_str(), patch.c_str()),
                  VARN_OK)
            << varn_message(h.run);
    }

    // Taken right before the fork: memory that the create left resident is inherited by the child
    // and has to be part of what is subtracted.
    const long long before = resident_bytes();
    pid_t child = fork();
    if (child == 0) {
        varn_run *run = varn_run_new();
        // Chooses the folder or the single-file call. The output folder is a new one, so the last
        // argument, which asks for applying in place, is 0.
        int status = !run ? -100
                     : folder
                         ? varn_apply_folder(run, original.c_str(), patch.c_str(), out.c_str(), 0)
                         : varn_apply(run, original.c_str(), patch.c_str(), out.c_str());
        _exit(status == VARN_OK ? 0 : 1);
    }
    int status = 0;
    rusage used{};
    ASSERT_EQ(wait4(child, &status, 0, &used), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 128 MiB is below the 512 MiB of the spread original and below the 136 MiB patch of the other
    // pair, so holding either input whole would break the limit.
    EXPECT_LT(static_cast<long long>(used.ru_maxrss) * 1024 - before, 128ll << 20);
    // Compared from disk in pieces of 1 MiB, because reading both files whole would take over 1
    // GiB here.
    EXPECT_TRUE(same_files(folder ? dir / "out" / "big.bin" : fs::path(out), modified));
    if (folder) {
        EXPECT_TRUE(read_file(dir / "out" / "notes.txt") == read_file(dir / "new" / "notes.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LargeApply,
    ::testing::Values(large_apply_case{"copies_spread_over_512_mib", write_spread_pair, false},
                      large_apply_case{"new_bytes_of_136_mib", write_new_bytes_pair, false},
                      large_apply_case{"folder_with_copies_spread_over_512_mib", write_spread_pair,
                                       true}),
    [](const ::testing::TestParamInfo<large_apply_case> &info) { return info.param.label; });

TEST_F(LibTest, NotAPatchIsDescribedAsSuch) {
    write_file(dir / "notes.txt", bytes(100, 'x'));
    run_handle h;
    varn_description d;
    // A value that is no result of the call: finding 0 afterwards shows that a failed describe
    // clears the description instead of leaving it alone.
    d.format = 77;
    EXPECT_EQ(varn_describe(h.run, path("notes.txt").c_str(), &d), VARN_FAILED);
    EXPECT_NE(std::string(varn_message(h.run)).find("\"notes.txt\" is not a valid VarnPatch file"),
              std::string::npos)
        << varn_message(h.run);
    EXPECT_EQ(d.format, 0);
    EXPECT_EQ(d.original_name, nullptr);
}

TEST_F(LibTest, MissingInputsAndFoldersAreFailures) {
    write_inputs(10000, 15);
    run_handle h;
    EXPECT_EQ(varn_create(h.run, path("absent.bin").c_str(), path("new.bin").c_str(),
                          path("p.vrn").c_str()),
              VARN_FAILED);
    // The reason is built with strerror here too, so the check does not depend on how the system
    // words it.
    EXPECT_EQ(varn_message(h.run),
              "cannot open \"" + path("absent.bin") + "\": " + std::strerror(ENOENT));
    EXPECT_EQ(
        varn_create(h.run, path("old.bin").c_str(), dir.string().c_str(), path("p.vrn").c_str()),
        VARN_FAILED);
    EXPECT_EQ(varn_message(h.run), "\"" + dir.string() + "\" is a folder, not a file");
    EXPECT_EQ(
        varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), dir.string().c_str()),
        VARN_FAILED);
    EXPECT_EQ(varn_message(h.run), "\"" + dir.string() + "\" is a folder; name a file to write");
    // Just the two inputs are left: none of the three refused calls made a patch or a temporary
    // file.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"new.bin", "old.bin"}));
}

// Every call with a missing argument is refused before it does anything.
TEST_F(LibTest, NullArgumentsAreRefused) {
    write_inputs(10000, 16);
    run_handle h;
    const std::string a = path("old.bin"), b = path("new.bin"), p = path("p.vrn");
    const unsigned char byte = 0;
    void *out = &h; // each refused varn_apply_memory that can still sets it to NULL
    std::size_t size = 0;
    varn_description d;
    // The calls are wrapped in functions so that the loop can make them one after another and name
    // the one that fails. Each has one bad argument and is otherwise complete, so the refusal can
    // be traced to that argument.
    const std::vector<std::pair<const char *, std::function<int()>>> calls = {
        {"set_format run", [&] { return varn_set_format(nullptr, VARN_FORMAT_PLAIN); }},
        {"set_format value", [&] { return varn_set_format(h.run, 2); }},
        {"set_format negative", [&] { return varn_set_format(h.run, -1); }},
        {"set_threads", [&] { return varn_set_threads(nullptr, 2); }},
        {"set_overwrite", [&] { return varn_set_overwrite(nullptr, 1); }},
        {"create run", [&] { return varn_create(nullptr, a.c_str(), b.c_str(), p.c_str()); }},
        {"create original", [&] { return varn_create(h.run, nullptr, b.c_str(), p.c_str()); }},
        {"create modified", [&] { return varn_create(h.run, a.c_str(), nullptr, p.c_str()); }},
        {"create patch", [&] { return varn_create(h.run, a.c_str(), b.c_str(), nullptr); }},
        {"apply run", [&] { return varn_apply(nullptr, a.c_str(), p.c_str(), b.c_str()); }},
        {"apply original", [&] { return varn_apply(h.run, nullptr, p.c_str(), b.c_str()); }},
        {"apply patch", [&] { return varn_apply(h.run, a.c_str(), nullptr, b.c_str()); }},
        {"apply output", [&] { return varn_apply(h.run, a.c_str(), p.c_str(), nullptr); }},
        {"memory run", [&] { return varn_apply_memory(nullptr, &byte, 1, &byte, 1, &out, &size); }},
        {"memory original",
         [&] { return varn_apply_memory(h.run, nullptr, 1, &byte, 1, &out, &size); }},
        {"memory patch",
         [&] { return varn_apply_memory(h.run, &byte, 1, nullptr, 1, &out, &size); }},
        {"memory output",
         [&] { return varn_apply_memory(h.run, &byte, 1, &byte, 1, nullptr, &size); }},
        {"memory size",
         [&] { return varn_apply_memory(h.run, &byte, 1, &byte, 1, &out, nullptr); }},
        {"describe run", [&] { return varn_describe(nullptr, p.c_str(), &d); }},
        {"describe patch", [&] { return varn_describe(h.run, nullptr, &d); }},
        {"describe out", [&] { return varn_describe(h.run, p.c_str(), nullptr); }},
    };
    for (const auto &[name, call] : calls) {
        EXPECT_EQ(call(), VARN_BAD_ARGUMENT) << name;
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"new.bin", "old.bin"}));
    // The calls without a result take NULL as well.
    varn_cancel(nullptr);
    varn_set_progress(nullptr, nullptr, nullptr);
    varn_free(nullptr);
    varn_run_free(nullptr);
    EXPECT_STREQ(varn_message(nullptr), "");
    EXPECT_STREQ(varn_version_string(), VARN_TEST_VERSION);
    // The run still works after all of them, in the format it had.
    EXPECT_EQ(varn_create(h.run, a.c_str(), b.c_str(), p.c_str()), VARN_OK);
    // The run was never given a valid format, so plain is the default, and the refused values 2
    // and -1 did not change it.
    ASSERT_EQ(varn_describe(h.run, p.c_str(), &d), VARN_OK);
    EXPECT_EQ(d.format, VARN_FORMAT_PLAIN);
}

// Four runs at once, on four threads, two of each format: each gets the patch that a run
// alone makes, and rebuilds its file.
TEST_F(LibTest, FourRunsAtOnceInFourThreads) {
    constexpr int count = 4;
    std::vector<bytes> modified(count);
    for (int i = 0; i < count; ++i) {
        // Seeds 20 to 23 give four different pairs, so a mix-up between runs would show in the
        // rebuilt files.
        modified[i] = write_inputs(1 << 20, 20 + static_cast<std::uint64_t>(i),
                                   "old" + std::to_string(i), "new" + std::to_string(i));
    }
    // Used on the threads first and again on this one. A failure is handed back as text in a slot
    // that belongs to this run, so the threads share nothing they write to and need no lock.
    auto work = [&](int i, const std::string &suffix, std::string *problem) {
        run_handle h;
        varn_set_format(h.run, i % 2 ? VARN_FORMAT_COMPACT : VARN_FORMAT_PLAIN);
        varn_set_threads(h.run, 2);
        const std::string n = std::to_string(i);
        if (varn_create(h.run, path("old" + n).c_str(), path("new" + n).c_str(),
                        path("p" + n + suffix).c_str()) != VARN_OK ||
            varn_apply(h.run, path("old" + n).c_str(), path("p" + n + suffix).c_str(),
                       path("out" + n + suffix).c_str()) != VARN_OK) {
            *problem = varn_message(h.run);
        }
    };
    // Sized before the threads start, because they hold pointers to its elements, and growing the
    // vector would move them.
    std::vector<std::string> problems(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(work, i, ".together", &problems[i]);
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(problems[i], "") << "run " << i;
        // The second suffix gives the patch and the output new names; the first ones exist by now
        // and would be refused without overwriting.
        work(i, ".alone", &problems[i]);
        EXPECT_EQ(problems[i], "") << "run " << i;
        // Equal bytes here mean that neither the other runs nor the two worker threads influence
        // what a patch contains.
        EXPECT_EQ(read_file(dir / ("p" + n + ".together")), read_file(dir / ("p" + n + ".alone")))
            << "run " << i;
        EXPECT_EQ(read_file(dir / ("out" + n + ".together")), modified[i]) << "run " << i;
    }
}

int open_descriptors() {
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        // -1 where the folder cannot be read, which the caller's check for a positive count
        // catches.
        return -1;
    }
    while (dirent *e = readdir(d)) {
        // Leaves out "." and "..". The descriptor that opendir itself uses is counted, but it is
        // so in both measurements and cancels out.
        count += e->d_name[0] != '.';
    }
    closedir(d);
    return count;
}

// A hundred calls, succeeding and failing, give back every descriptor they opened.
TEST_F(LibTest, HundredRunsGiveBackTheirDescriptors) {
    write_inputs(50000, 30);
    write_file(dir / "other.bin", random_bytes(40000, 31));
    write_file(dir / "standing", bytes(10, 's'));
    const bytes original = read_file(dir / "old.bin");
    const int before = open_descriptors();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 100; ++i) {
        // A new run each round, so whatever making and freeing a run opens is covered too.
        run_handle h;
        varn_set_format(h.run, i % 2);
        const std::string patch = path("p" + std::to_string(i % 2));
        // Every round writes to the same names, p0 or p1 and out, so overwriting is on for these
        // two calls. It goes off again below, as case 1 relies on a refusal.
        varn_set_overwrite(h.run, 1);
        ASSERT_EQ(
            varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(), patch.c_str()),
            VARN_OK);
        ASSERT_EQ(varn_apply(h.run, path("old.bin").c_str(), patch.c_str(), path("out").c_str()),
                  VARN_OK);
        varn_set_overwrite(h.run, 0);
        // The format goes by i modulo 2 and the ending by i modulo 5, so ten rounds pair every
        // ending with both formats, and a hundred rounds do so ten times.
        switch (i % 5) {
        case 0:
            EXPECT_EQ(
                varn_apply(h.run, path("other.bin").c_str(), patch.c_str(), path("out2").c_str()),
                VARN_FAILED);
            break;
        case 1:
            EXPECT_EQ(varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(),
                                  path("standing").c_str()),
                      VARN_FAILED);
            break;
        case 2: {
            bytes p = read_file(patch);
            p.resize(p.size() / 2);
            void *out = nullptr;
            std::size_t size = 0;
            EXPECT_EQ(varn_apply_memory(h.run, original.data(), original.size(), p.data(), p.size(),
                                        &out, &size),
                      VARN_FAILED);
            break;
        }
        case 3: {
            bytes p = read_file(patch);
            void *out = nullptr;
            std::size_t size = 0;
            EXPECT_EQ(varn_apply_memory(h.run, original.data(), original.size(), p.data(), p.size(),
                                        &out, &size),
                      VARN_OK);
            varn_free(out);
            break;
        }
        default: {
            varn_description d;
            EXPECT_EQ(varn_describe(h.run, patch.c_str(), &d), VARN_OK);
            // The cancel is taken by the describe that follows, which adds the cancelled way out
            // to the successful and failed ones.
            varn_cancel(h.run);
            EXPECT_EQ(varn_describe(h.run, patch.c_str(), &d), VARN_CANCELLED);
        }
        }
    }
    // Counted once after all rounds: a single descriptor kept per round would show as a hundred
    // more.
    EXPECT_EQ(open_descriptors(), before);
}

// Standard output and error, sent to files for the calls, stay empty: through successes,
// failures and a cancel.
TEST_F(LibTest, NothingIsWrittenToStandardOutputOrError) {
    write_inputs(300000, 40);
    write_file(dir / "other.bin", random_bytes(100000, 41));
    write_file(dir / "notes.txt", bytes(100, 'x'));
    // Text that the test program has printed but that is still buffered must go out now, or it
    // would land in the files and look like the library's.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    ASSERT_GE(saved_out, 0);
    ASSERT_GE(saved_err, 0);
    const int out_file = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_file = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out_file, 0);
    ASSERT_GE(err_file, 0);
    // Replacing descriptors 1 and 2 catches output by any route, through the C and C++ streams as
    // well as written directly to the descriptor.
    dup2(out_file, 1);
    dup2(err_file, 2);
    // The statuses are collected and checked after the streams are back, since a failing check
    // would print into the very files that must stay empty.
    std::vector<int> statuses;
    for (int format : {VARN_FORMAT_PLAIN, VARN_FORMAT_COMPACT}) {
        run_handle h;
        varn_set_format(h.run, format);
        const char *patch = format ? "c.vrn" : "p.vrn";
        statuses.push_back(varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(),
                                       path(patch).c_str()));
        statuses.push_back(varn_apply(h.run, path("old.bin").c_str(), path(patch).c_str(),
                                      path(std::string(patch) + ".out").c_str()));
        statuses.push_back(varn_apply(h.run, path("other.bin").c_str(), path(patch).c_str(),
                                      path("never").c_str()));
        statuses.push_back(varn_apply(h.run, path("old.bin").c_str(), path("notes.txt").c_str(),
                                      path("never").c_str()));
        varn_description d;
        statuses.push_back(varn_describe(h.run, path("notes.txt").c_str(), &d));
        statuses.push_back(varn_describe(h.run, path("absent").c_str(), &d));
        varn_cancel(h.run);
        statuses.push_back(varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(),
                                       path("never").c_str()));
    }
    // Flushed while the files are still in place, so that anything the library left in a buffer is
    // written there and gets noticed.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_file);
    close(err_file);
    // In the order of the calls above: create, apply, apply to the wrong original, apply of a file
    // that is no patch, describe of that file and of a missing one, and the cancelled create. The
    // list is doubled below, once for each format.
    const std::vector<int> expected = {VARN_OK,     VARN_OK,     VARN_FAILED,   VARN_FAILED,
                                       VARN_FAILED, VARN_FAILED, VARN_CANCELLED};
    std::vector<int> both = expected;
    both.insert(both.end(), expected.begin(), expected.end());
    EXPECT_EQ(statuses, both);
    EXPECT_EQ(fs::file_size(dir / "stdout"), 0u);
    EXPECT_EQ(fs::file_size(dir / "stderr"), 0u);
}

// One run serves many calls in turn. Its plain creates share an index budget that grows with
// each; for inputs within the first budget the patches stay what a fresh run makes.
TEST_F(LibTest, ARunServesManyCallsInTurn) {
    write_inputs(400000, 50);
    run_handle again;
    // Three creates by the same run, each to a name of its own, since the run does not overwrite.
    // They are compared with the patch of a run that has served no other call.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(varn_create(again.run, path("old.bin").c_str(), path("new.bin").c_str(),
                              path("p" + std::to_string(i)).c_str()),
                  VARN_OK);
    }
    run_handle fresh;
    ASSERT_EQ(varn_create(fresh.run, path("old.bin").c_str(), path("new.bin").c_str(),
                          path("fresh").c_str()),
              VARN_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read_file(dir / ("p" + std::to_string(i))), read_file(dir / "fresh")) << i;
    }
}

// What a tree holds, by relative path: a file's bytes, a link's target, or a folder's mark.
std::map<std::string, std::string> tree_of(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        // Names are taken relative to the root, so trees in different places can be compared with
        // each other.
        const std::string name = fs::relative(entry.path(), root).string();
        // Links are asked about first because is_directory follows a link, so one that points to a
        // folder would be recorded as a folder and its target lost.
        if (entry.is_symlink()) {
            tree[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[name] = "folder";
        } else {
            const bytes data = read_file(entry.path());
            tree[name] = std::string(data.begin(), data.end());
        }
    }
    return tree;
}

class LibFolders : public LibTest {
  protected:
    void SetUp() override {
        // The base has to go first: it creates the folder in which the two trees are built.
        LibTest::SetUp();
        const bytes app = random_bytes(300000, 11);
        fs::create_directories(dir / "old" / "sub");
        fs::create_directories(dir / "new" / "sub");
        // Together the entries cover what can happen to a path: app.bin is changed, gone.txt is in
        // the old tree alone, and added.txt and the link are in the new one alone.
        write_file(dir / "old" / "app.bin", app);
        write_file(dir / "old" / "sub" / "gone.txt", bytes{'g', 'o', 'n', 'e'});
        write_file(dir / "new" / "app.bin", edited(app, 5003, 11));
        write_file(dir / "new" / "sub" / "added.txt", bytes{'n', 'e', 'w'});
        // The target is relative, so the link points to the app.bin beside it in whichever tree it
        // is rebuilt.
        fs::create_symlink("app.bin", dir / "new" / "link");
    }
};

TEST_F(LibFolders, RebuildsTheTreeIntoANewFolderAndInPlace) {
    run_handle h;
    std::vector<int> seen;
    varn_set_progress(
        h.run, [](void *user, int p) { static_cast<std::vector<int> *>(user)->push_back(p); },
        &seen);
    ASSERT_EQ(varn_create_folder(h.run, path("old").c_str(), path("new").c_str(),
                                 path("tree.vrn").c_str()),
              VARN_OK)
        << varn_message(h.run);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // Recorded once from the new tree and used for the new folder, for the refused call and for
    // the change in place.
    const auto wanted = tree_of(dir / "new");
    seen.clear();
    ASSERT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(),
                                path("out").c_str(), 0),
              VARN_OK)
        << varn_message(h.run);
    // Comparing whole trees also checks absence: a gone.txt carried over from the old tree would
    // be an extra entry.
    EXPECT_EQ(tree_of(dir / "out"), wanted);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);

    // A new folder that is not empty is refused, and left as it is.
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(),
                                path("out").c_str(), 0),
              VARN_FAILED);
    EXPECT_STRNE(varn_message(h.run), "");
    EXPECT_EQ(tree_of(dir / "out"), wanted);

    // No new folder and a last argument of 1 mean that the old folder itself is changed. This
    // comes last, since the calls above still need the old tree as it was.
    ASSERT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(), nullptr, 1),
              VARN_OK)
        << varn_message(h.run);
    EXPECT_EQ(tree_of(dir / "old"), wanted);
}

TEST_F(LibFolders, WrongUsesAreRefusedAndWriteNothing) {
    run_handle h;
    ASSERT_EQ(varn_create_folder(h.run, path("old").c_str(), path("new").c_str(),
                                 path("tree.vrn").c_str()),
              VARN_OK)
        << varn_message(h.run);
    // The patch of a file is not a folder patch.
    write_inputs(1 << 16, 3);
    ASSERT_EQ(varn_create(h.run, path("old.bin").c_str(), path("new.bin").c_str(),
                          path("file.vrn").c_str()),
              VARN_OK);
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("file.vrn").c_str(),
                                path("out").c_str(), 0),
              VARN_FAILED);
    EXPECT_NE(std::string(varn_message(h.run)).find("is not a folder patch"), std::string::npos)
        << varn_message(h.run);
    // In place takes no new folder, and otherwise one is needed.
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(),
                                path("out").c_str(), 1),
              VARN_BAD_ARGUMENT);
    // A null folder is a bad argument only because the last argument is 0; the same null with 1 is
    // the proper call for applying in place.
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(), nullptr, 0),
              VARN_BAD_ARGUMENT);
    EXPECT_EQ(varn_create_folder(h.run, path("old").c_str(), nullptr, path("x.vrn").c_str()),
              VARN_BAD_ARGUMENT);
    // An existing patch is kept unless the run overwrites.
    const bytes patch = read_file(dir / "tree.vrn");
    // The two folders are exchanged, so a patch written by mistake would differ from the one kept,
    // and the comparison below would notice.
    EXPECT_EQ(varn_create_folder(h.run, path("new").c_str(), path("old").c_str(),
                                 path("tree.vrn").c_str()),
              VARN_FAILED);
    EXPECT_EQ(read_file(dir / "tree.vrn"), patch);
    // A changed old file is named, and neither tree is touched.
    write_file(dir / "old" / "app.bin", bytes{'x'});
    // Taken after app.bin was changed, because the refused call must leave the tree in that state
    // and not in its first one.
    const auto before = tree_of(dir / "old");
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(),
                                path("out").c_str(), 0),
              VARN_FAILED);
    EXPECT_NE(std::string(varn_message(h.run)).find("app.bin"), std::string::npos)
        << varn_message(h.run);
    // Not even an empty output folder may be left: the changed file is found before anything of
    // the new tree stays on disk.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(varn_apply_folder(h.run, path("old").c_str(), path("tree.vrn").c_str(), nullptr, 1),
              VARN_FAILED);
    EXPECT_EQ(tree_of(dir / "old"), before);
}

} // namespace
