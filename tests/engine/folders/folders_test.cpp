// Folder patches: round trips over crafted trees into a new folder and in place, hostile
// patches from the second writer, and old trees that are not the ones a patch was made from.
#include "folder_support.h"
#include "folder_writer.h"
#include "folders/common.h"
#include "folders/tree.h"
#include "test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace folder_test;

std::string read_all(const std::string &path) {
    return test::read_file(path);
}

// --- Round trips -----------------------------------------------------------------------------

struct pair_case {
    const char *label;
    tree (*old_tree)();
    tree (*new_tree)();
};

void PrintTo(const pair_case &c, std::ostream *os) {
    *os << c.label;
}

tree crafted_old() {
    return {
        {"bin", folder()},
        {"bin/tool", file("#!/bin/sh\necho tool\n", 0644)},
        {"docs", folder()},
        {"docs/guide.txt", file(noise(30000, 1))},
        {"docs/old notes.txt", file("to be removed\n")},
        {"lib", folder()},
        {"lib/app.so", file(noise(200000, 2), 0755)},
        {"lib/plugins", folder()},
        {"lib/plugins/a.so", file(noise(5000, 3))},
        {"lib/plugins/b.so", file(noise(7000, 4))},
        {"readme.txt", file("VarnPatch test tree\n")},
        {"share", folder()},
        {"share/empty", folder()},
        {"share/link-to-lib", link("../lib")},
        {"gone", folder()},
        {"gone/inner", folder()},
        {"gone/inner/deep.txt", file("deep\n")},
    };
}

tree crafted_new() {
    std::string app = noise(200000, 2);
    app[1000] ^= 1;
    app.replace(150000, 10, "0123456789");
    return {
        {"bin", folder()},
        {"bin/tool", file("#!/bin/sh\necho tool\n", 0755)}, // the execute bit
        {"docs", folder(0750)},
        {"docs/handbook.txt", file(noise(30000, 1))}, // renamed
        {"lib", folder()},
        {"lib/app.so", file(app, 0755)},
        {"modules", folder()}, // lib/plugins moved
        {"modules/plugins", folder()},
        {"modules/plugins/a.so", file(noise(5000, 3))},
        {"modules/plugins/b.so", file(noise(7000, 4))},
        {"readme.txt", file("VarnPatch test tree\n")},
        {"share", folder()},
        {"share/empty", folder()},
        {"share/new empty", folder()},
        {"share/link-to-lib", link("../lib")},
        {"share/dangling", link("../nowhere/at/all")},
        {"share/to-a-folder", link("../modules")},
        {"share/relative", link("../readme.txt")},
        {"share/n\xc3\xa4me with sp\xc3\xa2"
         "ces \xe2\x9c\x93.txt",
         file("utf-8\n")},
        {"share/ \xe2\x80\x94 leading space", file("")},
    };
}

tree deep_old() {
    tree t;
    std::string path;
    for (int i = 0; i < 60; ++i) {
        path += (i ? "/" : "") + std::string("level-") + std::to_string(i);
        t[path] = folder();
    }
    t[path + "/leaf.bin"] = file(noise(4000, 9));
    return t;
}

tree deep_new() {
    tree t = deep_old();
    std::string leaf;
    for (auto &[path, n] : t) {
        if (n.kind == 'f') {
            leaf = path;
        }
    }
    t[leaf].bytes[10] ^= 0x55;
    t[leaf.substr(0, leaf.rfind('/')) + "/second leaf"] = file("new\n");
    return t;
}

tree many_old() {
    tree t;
    for (int d = 0; d < 100; ++d) {
        std::string dir = "pkg/dir" + std::to_string(d);
        t["pkg"] = folder();
        t[dir] = folder();
        for (int f = 0; f < 100; ++f) {
            t[dir + "/file" + std::to_string(f) + ".js"] =
                file("module.exports = " + std::to_string(d * 100 + f) + ";\n// version 1\n");
        }
    }
    return t;
}

tree many_new() {
    tree t = many_old();
    for (int d = 0; d < 100; d += 7) {
        std::string path = "pkg/dir" + std::to_string(d) + "/file3.js";
        t[path].bytes += "// version 2\n";
    }
    t.erase("pkg/dir5/file5.js");
    t["pkg/dir5/file5-renamed.js"] = file("module.exports = 505;\n// version 1\n");
    return t;
}

// Files on both sides of 1 MiB, beyond which an apply reads an unchanged file back from its
// copy for the tree's checksum: each changed in its last byte but one that stays.
tree large_old() {
    tree t;
    t["same"] = file(noise((std::size_t{1} << 20) + 7, 40));
    const std::size_t mib = std::size_t{1} << 20;
    const std::size_t lengths[] = {mib - 1, mib, mib + 1, 3 * mib + 5};
    for (std::size_t i = 0; i < std::size(lengths); ++i) {
        t["large" + std::to_string(i)] = file(noise(lengths[i], 20 + static_cast<unsigned>(i)));
        t["small" + std::to_string(i)] = file(noise(100 + i, 30 + static_cast<unsigned>(i)));
    }
    return t;
}

tree large_new() {
    tree t = large_old();
    for (auto &[path, n] : t) {
        if (path != "same") {
            n.bytes.back() ^= 1;
        }
    }
    return t;
}

tree empty_tree() {
    return {};
}

tree kinds_old() {
    return {
        {"a", file("was a file\n")},
        {"b", folder()},
        {"b/inside", file("inside b\n")},
        {"c", link("a")},
        {"d", file("d stays, mode changes\n", 0600)},
    };
}

tree kinds_new() {
    return {
        {"a", folder()},
        {"a/now inside", file("a is a folder now\n")},
        {"b", file("b is a file now\n")},
        {"c", file("c was a link\n")},
        {"d", file("d stays, mode changes\n", 0640)},
    };
}

tree identical() {
    return crafted_old();
}

class RoundTrip : public testing::TestWithParam<pair_case> {};

// The rebuilt tree has the new tree's kinds, modes, link targets and bytes, into a new
// folder and in place; in place, nothing is left behind, and a second run finds it done.
TEST_P(RoundTrip, RebuildsTheNewTreeIntoANewFolderAndInPlace) {
    test::temp_dir dir;
    const tree old_t = GetParam().old_tree(), new_t = GetParam().new_tree();
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, old_t, new_dir, new_t);
    std::vector<std::string> errors;
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn"), &errors))
        << testing::PrintToString(errors);

    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false, &errors))
        << testing::PrintToString(errors);
    EXPECT_EQ(show(read_tree(dir.file("out"))), show(new_t));
    EXPECT_EQ(read_tree(old_dir), old_t) << "the old tree is only read";

    varn::folder_outcome outcome;
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), "", true, &errors, &outcome))
        << testing::PrintToString(errors);
    EXPECT_EQ(show(read_tree(old_dir)), show(new_t));
    EXPECT_EQ(outcome.up_to_date, old_t == new_t);
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), "", true, &errors, &outcome));
    EXPECT_TRUE(outcome.up_to_date);
    EXPECT_EQ(show(read_tree(old_dir)), show(new_t));
    // Only the patch, the output and the two trees: no hidden folder beside the output.
    EXPECT_EQ(test::entries(dir.path()), (std::vector<std::string>{"new", "old", "out", "p.vrn"}));
}

INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip,
                         testing::Values(pair_case{"crafted", crafted_old, crafted_new},
                                         pair_case{"deep_paths", deep_old, deep_new},
                                         pair_case{"ten_thousand_small_files", many_old, many_new},
                                         pair_case{"large_files", large_old, large_new},
                                         pair_case{"from_an_empty_tree", empty_tree, crafted_new},
                                         pair_case{"to_an_empty_tree", crafted_old, empty_tree},
                                         pair_case{"both_empty", empty_tree, empty_tree},
                                         pair_case{"kinds_change", kinds_old, kinds_new},
                                         pair_case{"identical", identical, identical}),
                         [](const testing::TestParamInfo<pair_case> &info) {
                             return std::string(info.param.label);
                         });

// Thousands of unchanged files cost next to nothing: far less than a checksum each, and the
// change spread over many small files costs about what it would in one.
TEST(FolderPatch, UnchangedFilesCostNextToNothing) {
    test::temp_dir dir;
    mkdir(dir.file("old").c_str(), 0755);
    mkdir(dir.file("new").c_str(), 0755);
    build(dir.file("old"), many_old());
    build(dir.file("new"), many_new());
    ASSERT_TRUE(create(dir.file("old"), dir.file("new"), dir.file("p.vrn")));
    const std::size_t size = read_all(dir.file("p.vrn")).size();
    EXPECT_LT(size, 10000u * 16 / 4) << size;
}

// Files the patch does not mention stay as they are, in place; a removed folder that holds
// one stays too.
TEST(FolderPatch, InPlaceLeavesUnlistedFilesAlone) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, crafted_old(), new_dir, crafted_new());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    test::write_file(old_dir + "/mine.log", "the user's\n");
    test::write_file(old_dir + "/gone/inner/mine too.log", "the user's too\n");
    varn::folder_outcome outcome;
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), "", true, nullptr, &outcome));
    tree expected = crafted_new();
    expected["mine.log"] = file("the user's\n");
    expected["gone"] = folder();
    expected["gone/inner"] = folder();
    expected["gone/inner/mine too.log"] = file("the user's too\n");
    EXPECT_EQ(show(read_tree(old_dir)), show(expected));
    EXPECT_EQ(outcome.kept, 2u);
}

// An old folder that becomes a file must hold only what the patch removes: one that holds a
// file the patch does not mention is refused before anything is written.
TEST(FolderPatch, AFolderThatBecomesAFileMustHoldOnlyWhatGoes) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, kinds_old(), new_dir, kinds_new());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    test::write_file(old_dir + "/b/mine", "the user's\n");
    const tree before = read_tree(old_dir);
    std::vector<std::string> errors;
    EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), "", true, &errors));
    EXPECT_EQ(errors, std::vector<std::string>{"\"b\" holds files the patch does not mention: it "
                                               "cannot become a file or a link.\n"});
    EXPECT_EQ(read_tree(old_dir), before);
    EXPECT_EQ(test::entries(dir.path()), (std::vector<std::string>{"new", "old", "p.vrn"}));
}

// Only the rwx bits are kept: set-id and sticky bits are not carried into the patch.
TEST(FolderPatch, KeepsOnlyTheRwxBits) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    build(new_dir, {{"tool", file("x", 0755)}, {"shared", folder(0777)}});
    chmod((new_dir + "/tool").c_str(), 04755);
    chmod((new_dir + "/shared").c_str(), 01777);
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false));
    tree got = read_tree(dir.file("out"));
    EXPECT_EQ(got["tool"].mode, 0755u);
    EXPECT_EQ(got["shared"].mode, 0777u);
}

// create follows no link and refuses what is neither a file, a folder nor a link, naming it.
TEST(FolderPatch, CreateRefusesNamedPipesNamingThem) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    mkdir((new_dir + "/sub").c_str(), 0755);
    ASSERT_EQ(mkfifo((new_dir + "/sub/pipe").c_str(), 0644), 0);
    std::vector<std::string> errors;
    EXPECT_FALSE(create(old_dir, new_dir, dir.file("p.vrn"), &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("sub/pipe\" is a device, a named pipe or a socket"), std::string::npos)
        << errors[0];
}

struct refused_case {
    const char *label;
    bool in_old, in_new; // where a named pipe is
    const char *named;   // the path the one report names
};

void PrintTo(const refused_case &c, std::ostream *os) {
    *os << c.label;
}

class RefusedTree : public testing::TestWithParam<refused_case> {};

// The two trees are listed side by side, but a create reports one failure: the old tree's
// where both have one.
TEST_P(RefusedTree, IsNamedOnceTheOldTreeFirst) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, crafted_old(), new_dir, crafted_new());
    if (GetParam().in_old) {
        ASSERT_EQ(mkfifo((old_dir + "/docs/pipe").c_str(), 0644), 0);
    }
    if (GetParam().in_new) {
        ASSERT_EQ(mkfifo((new_dir + "/modules/pipe").c_str(), 0644), 0);
    }
    std::vector<std::string> errors;
    EXPECT_FALSE(create(old_dir, new_dir, dir.file("p.vrn"), &errors));
    ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
    EXPECT_EQ(errors[0], "\"" + dir.file(GetParam().named) +
                             "\" is a device, a named pipe or a socket: a folder patch holds "
                             "only files, folders and symbolic links.\n");
}

INSTANTIATE_TEST_SUITE_P(Listing, RefusedTree,
                         testing::Values(refused_case{"old", true, false, "old/docs/pipe"},
                                         refused_case{"new", false, true, "new/modules/pipe"},
                                         refused_case{"both", true, true, "old/docs/pipe"}),
                         [](const testing::TestParamInfo<refused_case> &info) {
                             return std::string(info.param.label);
                         });

// The same patch whatever the number of threads that read the trees and make it.
TEST_P(RoundTrip, MakesTheSamePatchOnAnyNumberOfThreads) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, GetParam().old_tree(), new_dir, GetParam().new_tree());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("one.vrn"), nullptr, 1));
    const std::string one = read_all(dir.file("one.vrn"));
    for (unsigned threads : {2u, 3u, 8u, 0u}) {
        ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn"), nullptr, threads)) << threads;
        EXPECT_TRUE(read_all(dir.file("p.vrn")) == one) << threads;
    }
}

// New files past what a create keeps of them, and more kept bytes than its readers may hold
// ahead of the listing: one too long to keep and changed (copied as it is read), one too long
// and unchanged (copied, then taken back), and unchanged ones that together pass the
// readers' reach, between small changed files.
TEST(FolderPatch, FilesTooLongToKeepAndMoreThanTheReadersHold) {
    using varn::folders::create_keeps_at_once;
    using varn::folders::create_keeps_up_to;
    const std::size_t past_keeping = static_cast<std::size_t>(create_keeps_up_to) + 1;
    const std::size_t third = static_cast<std::size_t>(create_keeps_at_once) / 3 + 1;
    tree old_t{
        {"a.txt", file("the first\n")},
        {"big-changed", file(noise(past_keeping, 70))},
        {"big-same", file(std::string(past_keeping, 'b'))},
        {"m0", file(std::string(third, '0'))},
        {"m1", file(std::string(third, '1'))},
        {"m2", file(std::string(third, '2'))},
        {"m3", file(std::string(third, '3'))},
        {"z.txt", file("the last\n")},
    };
    tree new_t = old_t;
    new_t["a.txt"].bytes += "changed\n";
    new_t["big-changed"].bytes[past_keeping / 2] ^= 1;
    new_t["z.txt"].bytes += "changed\n";
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, old_t, new_dir, new_t);
    std::vector<std::string> errors;
    for (unsigned threads : {1u, 0u}) {
        ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn"), &errors, threads))
            << testing::PrintToString(errors);
        varn::folder_summary summary;
        {
            engine_run run;
            run.r.patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
            varn::folder_patch p;
            ASSERT_TRUE(varn::check_folder(run.r, &p).ok());
            summary = p.summary;
            varn::close_streams(run.r);
        }
        EXPECT_EQ(summary.written_files, 3u);
        EXPECT_EQ(summary.written_bytes,
                  new_t["a.txt"].bytes.size() + past_keeping + new_t["z.txt"].bytes.size());
        const std::string out = dir.file("out" + std::to_string(threads));
        ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), out, false, &errors))
            << testing::PrintToString(errors);
        EXPECT_TRUE(read_tree(out) == new_t) << threads;
    }
}

// A link to a folder is stored as a link: what it leads to is not walked.
TEST(FolderPatch, CreateDoesNotFollowLinks) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    mkdir(dir.file("elsewhere").c_str(), 0755);
    test::write_file(dir.file("elsewhere/secret"), "not part of the tree\n");
    build(new_dir, {{"out", link(dir.file("elsewhere"))}});
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    EXPECT_EQ(read_all(dir.file("p.vrn")).find("not part of the tree"), std::string::npos);
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false));
    EXPECT_EQ(read_tree(dir.file("out")), (tree{{"out", link(dir.file("elsewhere"))}}));
}

// --- Old trees that are not the ones the patch was made from ----------------------------------

struct damage_case {
    const char *label;
    void (*damage)(const std::string &old_dir);
    const char *named;
};

void PrintTo(const damage_case &c, std::ostream *os) {
    *os << c.label;
}

class OldTree : public testing::TestWithParam<damage_case> {};

// A changed or missing old file is named, and nothing is written: not in place, not beside
// the output.
TEST_P(OldTree, ADifferentOrMissingOldFileIsNamedAndNothingWritten) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, crafted_old(), new_dir, crafted_new());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    GetParam().damage(old_dir);
    const tree before = read_tree(old_dir);
    const std::string expected = std::string("'") + GetParam().named +
                                 "' is different from the one used to create this patch\n";
    for (bool in_place : {false, true}) {
        std::vector<std::string> errors;
        EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), in_place, &errors));
        EXPECT_EQ(errors, std::vector<std::string>{expected});
        EXPECT_EQ(read_tree(old_dir), before);
        EXPECT_EQ(test::entries(dir.path()), (std::vector<std::string>{"new", "old", "p.vrn"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, OldTree,
    testing::Values(
        damage_case{"changed",
                    [](const std::string &d) {
                        std::string b = test::read_file(d + "/lib/app.so");
                        b[5] ^= 1;
                        test::write_file(d + "/lib/app.so", b);
                    },
                    "lib/app.so"},
        damage_case{"a_later_one_changed",
                    [](const std::string &d) {
                        std::string b = test::read_file(d + "/lib/plugins/b.so");
                        b.back() ^= 1;
                        test::write_file(d + "/lib/plugins/b.so", b);
                    },
                    "lib/plugins/b.so"},
        damage_case{"shorter",
                    [](const std::string &d) { truncate((d + "/lib/app.so").c_str(), 100); },
                    "lib/app.so"},
        damage_case{"missing",
                    [](const std::string &d) { unlink((d + "/docs/guide.txt").c_str()); },
                    "docs/guide.txt"},
        damage_case{"a_folder_now",
                    [](const std::string &d) {
                        unlink((d + "/docs/guide.txt").c_str());
                        mkdir((d + "/docs/guide.txt").c_str(), 0755);
                    },
                    "docs/guide.txt"}),
    [](const testing::TestParamInfo<damage_case> &info) { return std::string(info.param.label); });

// --- Hostile patches ---------------------------------------------------------------------------

struct hostile_case {
    const char *label;
    std::vector<record> records;
    const char *says; // a piece of the one error
    // The target folder holds a link "sub" to the outside folder first: only an apply in
    // place meets it, one into a new folder builds a tree of its own.
    bool link_in_target = false;
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.label;
}

record new_folder_record(std::string path) {
    record r;
    r.path = std::move(path);
    r.new_kind = 2;
    r.mode = 0755;
    return r;
}
record new_file_record(std::string path, std::string contents) {
    record r;
    r.path = std::move(path);
    r.new_kind = 1;
    r.contents = std::move(contents);
    return r;
}
record new_link_record(std::string path, std::string target) {
    record r;
    r.path = std::move(path);
    r.new_kind = 3;
    r.target = std::move(target);
    return r;
}

const char *const broken = "its contents break the folder patch format";

// The descriptors the process holds: a refused apply leaves none of its own open.
std::size_t open_descriptors() {
    return test::entries("/proc/self/fd").size();
}

class Hostile : public testing::TestWithParam<hostile_case> {};

// Each hostile patch is refused, and nothing is written inside the target or outside it.
TEST_P(Hostile, IsRefusedWithNothingWrittenInsideOrOutside) {
    test::temp_dir dir;
    std::string target = dir.file("target"), outside = dir.file("outside");
    mkdir(target.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    test::write_file(outside + "/kept", "outside\n");
    test::write_file(target + "/file", "inside\n");
    if (GetParam().link_in_target) {
        ASSERT_EQ(symlink("../outside", (target + "/sub").c_str()), 0);
    }
    test::write_file(dir.file("p.vrn"), write_patch(GetParam().records));
    const tree inside_before = read_tree(target), outside_before = read_tree(outside);
    const std::size_t descriptors = open_descriptors();
    for (bool in_place : {true, false}) {
        if (!in_place && GetParam().link_in_target && GetParam().records.back().old_bytes.empty()) {
            continue;
        }
        std::vector<std::string> errors;
        EXPECT_FALSE(apply(target, dir.file("p.vrn"), dir.file("out"), in_place, &errors));
        ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
        EXPECT_NE(errors[0].find(GetParam().says), std::string::npos) << errors[0];
        EXPECT_EQ(read_tree(target), inside_before);
        EXPECT_EQ(read_tree(outside), outside_before);
        EXPECT_EQ(test::entries(dir.path()),
                  (std::vector<std::string>{"outside", "p.vrn", "target"}));
        EXPECT_EQ(open_descriptors(), descriptors) << in_place;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patches, Hostile,
    testing::Values(
        hostile_case{"dot_dot", {new_file_record("../outside/evil", "x")}, broken},
        hostile_case{"dot_dot_inside",
                     {new_folder_record("a"), new_file_record("a/../../outside/evil", "x")},
                     broken},
        hostile_case{"absolute", {new_file_record("/tmp/evil", "x")}, broken},
        hostile_case{"dot", {new_folder_record("a"), new_file_record("a/./evil", "x")}, broken},
        hostile_case{
            "empty_component", {new_folder_record("a"), new_file_record("a//evil", "x")}, broken},
        hostile_case{"trailing_slash", {new_folder_record("a/")}, broken},
        hostile_case{"nul", {new_file_record(std::string("evil\0name", 9), "x")}, broken},
        hostile_case{"unsorted", {new_file_record("b", "x"), new_file_record("a", "x")}, broken},
        hostile_case{"twice", {new_file_record("a", "x"), new_file_record("a", "y")}, broken},
        hostile_case{"without_its_folder", {new_file_record("a/evil", "x")}, "\"a\" is missing"},
        hostile_case{"in_a_removed_folder",
                     {[] {
                          record r;
                          r.path = "a";
                          r.old_kind = 2;
                          return r;
                      }(),
                      new_file_record("a/evil", "x")},
                     broken},
        hostile_case{"a_file_not_rebuilt_as_listed",
                     {[] {
                          record r = new_file_record("a", "rebuilt\n");
                          r.listed_sum = checksum("listed\n");
                          return r;
                      }(),
                      new_file_record("b", "after it\n")},
                     "was not rebuilt as the patch records it"},
        hostile_case{"the_last_file_not_rebuilt_as_listed",
                     {new_file_record("a", "before it\n"),
                      [] {
                          record r = new_file_record("b", "rebuilt\n");
                          r.listed_sum = checksum("listed\n");
                          return r;
                      }()},
                     "was not rebuilt as the patch records it"},
        hostile_case{"link_then_file",
                     {new_link_record("l", "../outside"), new_file_record("l/evil", "x")},
                     broken},
        hostile_case{"link_then_folder",
                     {new_link_record("l", "../outside"), new_folder_record("l/evil")},
                     broken},
        hostile_case{"through_a_link_in_the_target",
                     {[] {
                          record r = new_folder_record("sub");
                          r.old_kind = 2;
                          r.same = true;
                          r.mode_same = true;
                          return r;
                      }(),
                      new_file_record("sub/evil", "written through the link\n")},
                     "lies behind a symbolic link",
                     true},
        hostile_case{"removal_through_a_link_in_the_target",
                     {[] {
                         record r;
                         r.path = "sub/kept";
                         r.old_kind = 1;
                         return r;
                     }()},
                     "lies behind a symbolic link",
                     true},
        hostile_case{"read_through_a_link_in_the_target",
                     {[] {
                          record r = new_folder_record("sub");
                          r.old_kind = 2;
                          r.same = true;
                          r.mode_same = true;
                          return r;
                      }(),
                      [] {
                          record r = new_file_record("sub/kept", "new contents\n");
                          r.old_kind = 1;
                          r.old_bytes = "outside\n";
                          return r;
                      }()},
                     "lies behind a symbolic link",
                     true}),
    [](const testing::TestParamInfo<hostile_case> &info) { return std::string(info.param.label); });

// A link that points outside the tree is made as a link, and nothing is written through it.
TEST(FolderPatch, ALinkOutsideIsMadeAndNothingGoesThroughIt) {
    test::temp_dir dir;
    std::string target = dir.file("target");
    mkdir(target.c_str(), 0755);
    mkdir(dir.file("outside").c_str(), 0755);
    test::write_file(dir.file("p.vrn"), write_patch({new_link_record("l", "../outside"),
                                                     new_file_record("m", "made\n")}));
    ASSERT_TRUE(apply(target, dir.file("p.vrn"), "", true));
    EXPECT_EQ(read_tree(target), (tree{{"l", link("../outside")}, {"m", file("made\n")}}));
    EXPECT_TRUE(test::entries(dir.file("outside")).empty());
}

// The second writer's patch of a tree is applied as the engine's own: the format is what
// the document says.
TEST(FolderPatch, ThePatchOfTheSecondWriterApplies) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old");
    mkdir(old_dir.c_str(), 0755);
    build(old_dir, {{"a", file("old contents of a\n")}, {"gone", file("gone\n")}});
    record a = new_file_record("a", "new contents of a\n");
    a.old_kind = 1;
    a.old_bytes = "old contents of a\n";
    record gone;
    gone.path = "gone";
    gone.old_kind = 1;
    test::write_file(dir.file("p.vrn"), write_patch({a, new_folder_record("d"),
                                                     new_link_record("d/l", "../a"), gone}));
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false));
    tree expected{{"a", file("new contents of a\n")}, {"d", folder()}, {"d/l", link("../a")}};
    EXPECT_EQ(show(read_tree(dir.file("out"))), show(expected));
}

// A patch cut short or changed anywhere is refused before anything is written.
TEST(FolderPatch, CutOrChangedPatchesAreRefused) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, crafted_old(), new_dir, crafted_new());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    const std::string good = read_all(dir.file("p.vrn"));
    const tree before = read_tree(old_dir);
    for (std::size_t at :
         {std::size_t{9}, std::size_t{30}, std::size_t{90}, good.size() / 2, good.size() - 30}) {
        std::string bad = good;
        bad[at] ^= 0x20;
        test::write_file(dir.file("p.vrn"), bad);
        std::vector<std::string> errors;
        EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), "", true, &errors)) << at;
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("does not match its checksum"), std::string::npos) << errors[0];
    }
    test::write_file(dir.file("p.vrn"), good.substr(0, good.size() - 5));
    std::vector<std::string> errors;
    EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), "", true, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("is incomplete"), std::string::npos) << errors[0];
    EXPECT_EQ(read_tree(old_dir), before);
}

// A new folder that exists and holds anything is refused.
TEST(FolderPatch, ANewFolderMustBeEmptyOrAbsent) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    build(new_dir, {{"x", file("x\n")}});
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    mkdir(dir.file("empty").c_str(), 0755);
    EXPECT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("empty"), false));
    EXPECT_EQ(read_tree(dir.file("empty")), (tree{{"x", file("x\n")}}));
    std::vector<std::string> errors;
    EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), dir.file("empty"), false, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("is not an empty folder"), std::string::npos);
    EXPECT_EQ(read_tree(dir.file("empty")), (tree{{"x", file("x\n")}}));
}

} // namespace

namespace {

// Cancels its run at the n-th percentage reported.
struct cancel_at {
    varn::run *r = nullptr;
    int n = 0;
    int seen = 0;
    static void percent(void *user, std::int32_t) {
        auto *self = static_cast<cancel_at *>(user);
        if (++self->seen == self->n) {
            self->r->cancel.store(true);
        }
    }
    static void error(void *, const char *, std::va_list) { ADD_FAILURE() << "a cancel reports"; }
};

// A cancel at any progress point of an apply leaves the old tree as it was (in place: up to
// the moves, after which the run no longer hears it) and nothing beside it; a run that is not
// cancelled then rebuilds the new tree.
TEST(FolderPatch, ACancelAnywhereLeavesNothingHalfDone) {
    for (bool in_place : {false, true}) {
        test::temp_dir dir;
        std::string old_dir = dir.file("old"), new_dir = dir.file("new");
        build_pair(old_dir, crafted_old(), new_dir, crafted_new());
        ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
        bool finished = false;
        int cancelled = 0;
        for (int n = 1; !finished && n < 200; ++n) {
            varn::run r;
            cancel_at hook{&r, n};
            r.sinks = {cancel_at::error, cancel_at::percent, nullptr, &hook};
            varn::set_name(r.patchname, "p.vrn");
            r.patchfp = std::fopen(dir.file("p.vrn").c_str(), "rb");
            varn::folder_patch p;
            ASSERT_TRUE(varn::check_folder(r, &p).ok());
            varn::result got = varn::apply_folder(r, p, old_dir.c_str(), dir.file("out").c_str(),
                                                  in_place, nullptr);
            finished = got.ok();
            tree now = read_tree(old_dir);
            if (finished) {
                EXPECT_EQ(show(in_place ? now : read_tree(dir.file("out"))), show(crafted_new()));
            } else {
                EXPECT_TRUE(got.cancelled) << n;
                ++cancelled;
                EXPECT_EQ(show(now), show(crafted_old())) << n;
                EXPECT_EQ(test::entries(dir.path()),
                          (std::vector<std::string>{"new", "old", "p.vrn"}))
                    << n;
            }
        }
        EXPECT_TRUE(finished);
        EXPECT_GT(cancelled, 5) << in_place;
    }
}

// A cancel at any progress point of a create, while its readers and writer are busy beside
// the listing, ends it as cancelled with nothing reported; a run that is not cancelled makes
// the patch that applies.
TEST(FolderPatch, ACancelAnywhereInACreateEndsIt) {
    tree old_t = many_old(), new_t = many_new();
    for (int i = 0; i < 4; ++i) {
        const std::string name = "lib/part" + std::to_string(i) + ".bin";
        old_t[name] = file(noise(3 << 20, 80 + static_cast<unsigned>(i)));
        new_t[name] = old_t[name];
        new_t[name].bytes[1000 * (i + 1)] ^= 1;
    }
    old_t["lib"] = folder();
    new_t["lib"] = folder();
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, old_t, new_dir, new_t);
    bool finished = false;
    int cancelled = 0;
    for (int n = 1; !finished && n < 200; ++n) {
        varn::run r;
        cancel_at hook{&r, n};
        r.sinks = {cancel_at::error, cancel_at::percent, nullptr, &hook};
        varn::set_name(r.patchname, "p.vrn");
        r.patchfp = std::fopen(dir.file("p.vrn").c_str(), "wb");
        varn::result got = varn::create_folder(r, old_dir.c_str(), new_dir.c_str());
        varn::close_streams(r);
        finished = got.ok();
        if (!finished) {
            EXPECT_TRUE(got.cancelled) << n;
            ++cancelled;
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_GT(cancelled, 5);
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false));
    EXPECT_TRUE(read_tree(dir.file("out")) == new_t);
}

} // namespace

namespace {

struct unlisted_case {
    const char *label;
    void (*change)(const std::string &old_dir);
};

void PrintTo(const unlisted_case &c, std::ostream *os) {
    *os << c.label;
}

class UnlistedChange : public testing::TestWithParam<unlisted_case> {};

// An unchanged entry is not listed: into a new folder it is copied from the old tree, and the
// new tree's checksum catches an old tree that is not the one the patch was made from.
// Nothing is left of the new folder.
TEST_P(UnlistedChange, IsCaughtByTheTreeChecksumIntoANewFolder) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    build_pair(old_dir, crafted_old(), new_dir, crafted_new());
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    GetParam().change(old_dir);
    std::vector<std::string> errors;
    EXPECT_FALSE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("The rebuilt folder does not match the patch"), std::string::npos)
        << errors[0];
    EXPECT_EQ(test::entries(dir.path()), (std::vector<std::string>{"new", "old", "p.vrn"}));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UnlistedChange,
    testing::Values(
        unlisted_case{"an_extra_file",
                      [](const std::string &d) { test::write_file(d + "/extra", "extra\n"); }},
        unlisted_case{"an_unchanged_file_changed",
                      [](const std::string &d) { test::write_file(d + "/readme.txt", "other\n"); }},
        unlisted_case{"an_unchanged_file_s_bits",
                      [](const std::string &d) { chmod((d + "/readme.txt").c_str(), 0600); }},
        unlisted_case{"an_unchanged_link_s_target",
                      [](const std::string &d) {
                          unlink((d + "/share/link-to-lib").c_str());
                          symlink("../bin", (d + "/share/link-to-lib").c_str());
                      }}),
    [](const testing::TestParamInfo<unlisted_case> &info) {
        return std::string(info.param.label);
    });

} // namespace

namespace {

// A new file like an old one that goes (a rename with an edit) is diffed against it: the
// patch is a small part of the file.
TEST(FolderPatch, ANewFileIsDiffedAgainstASimilarOldOne) {
    test::temp_dir dir;
    std::string old_dir = dir.file("old"), new_dir = dir.file("new");
    mkdir(old_dir.c_str(), 0755);
    mkdir(new_dir.c_str(), 0755);
    std::string bytes = noise(100000, 5);
    build(old_dir, {{"v1", folder()}, {"v1/lib.so", file(bytes)}});
    bytes[5000] ^= 1;
    bytes.insert(60000, "inserted");
    build(new_dir, {{"v2", folder()}, {"v2/lib.so", file(bytes)}});
    ASSERT_TRUE(create(old_dir, new_dir, dir.file("p.vrn")));
    EXPECT_LT(read_all(dir.file("p.vrn")).size(), 1000u);
    ASSERT_TRUE(apply(old_dir, dir.file("p.vrn"), dir.file("out"), false));
    EXPECT_EQ(show(read_tree(dir.file("out"))),
              show(tree{{"v2", folder()}, {"v2/lib.so", file(bytes)}}));
}

} // namespace

namespace {

struct beneath_case {
    const char *label;
    const char *path;
    int flags;
    int error; // 0: opens
};

void PrintTo(const beneath_case &c, std::ostream *os) {
    *os << c.label;
}

class Beneath : public testing::TestWithParam<beneath_case> {};

// Both ways of opening beneath a tree, openat2's and the walk of components, open what lies
// in the tree and refuse a link anywhere on the way or at the end.
TEST_P(Beneath, OpensOnlyWithoutLinks) {
    test::temp_dir dir;
    mkdir(dir.file("tree").c_str(), 0755);
    mkdir(dir.file("outside").c_str(), 0755);
    build(dir.file("tree"), {{"a", folder()},
                             {"a/b", folder()},
                             {"a/b/file", file("x")},
                             {"up", link("../outside")},
                             {"a/to-file", link("b/file")}});
    test::write_file(dir.file("outside/secret"), "outside\n");
    varn::folders::fd_holder root(open(dir.file("tree").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root);
    const beneath_case &c = GetParam();
    for (auto opener : {&varn::folders::open_beneath, &varn::folders::open_beneath_by_walk}) {
        errno = 0;
        varn::folders::fd_holder fd(opener(root.get(), c.path, c.flags));
        if (c.error == 0) {
            EXPECT_TRUE(fd) << std::strerror(errno);
        } else {
            EXPECT_FALSE(fd);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Beneath,
    testing::Values(beneath_case{"a_file", "a/b/file", O_RDONLY, 0},
                    beneath_case{"a_folder", "a/b", O_PATH | O_DIRECTORY, 0},
                    beneath_case{"a_link_on_the_way", "up/secret", O_RDONLY, ELOOP},
                    beneath_case{"a_link_at_the_end", "a/to-file", O_RDONLY, ELOOP},
                    beneath_case{"a_link_as_a_folder", "up", O_PATH | O_DIRECTORY, ELOOP},
                    beneath_case{"missing", "a/none", O_RDONLY, ENOENT}),
    [](const testing::TestParamInfo<beneath_case> &info) { return std::string(info.param.label); });

} // namespace
