// What the command line's fault tests share: inputs of a given shape, sparse files, and a
// fresh current folder that may hold a tmpfs of the test's own.
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace faults {

// A patch that copies `count` ranges of `each` bytes in turn from an original of
// count * each bytes, naming that length: its output is the whole original.
inline std::string copy_ranges_patch(std::uint32_t count, std::uint32_t each) {
    std::string stream;
    for (std::uint32_t i = 0; i < count; ++i) {
        stream += "\x01" + test::le(i * each, 4) + test::le(each, 4);
    }
    return test::make_patch(stream,
                            "VarnPatch|old.bin|new.bin|" + std::to_string(count * each) + "|");
}

// Bytes without repeats that a patch could use: a different sequence for every seed.
inline std::string random_bytes(std::size_t length, std::uint32_t seed) {
    std::string bytes(length, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char &c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return bytes;
}

// A file of `length` bytes that takes no room: zeros, with `marker` written at `marker_at`.
inline void sparse_file(const std::string &path, off_t length, const std::string &marker = "",
                        off_t marker_at = 0) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    if (!marker.empty()) {
        ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), marker_at),
                  static_cast<ssize_t>(marker.size()));
    }
    close(fd);
}

// Each test works in a fresh current folder.
class fixture : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override {
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
        ASSERT_EQ(chdir(saved_cwd), 0);
    }
    // Mounts a tmpfs of `options` on the new folder `name`. False when this process may not
    // mount (not root, or no such right in its sandbox).
    bool mount_tmpfs(const std::string &name, const char *options) {
        if (geteuid() != 0 || mkdir(name.c_str(), 0755) != 0) {
            return false;
        }
        if (mount("varn-test", name.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            return false;
        }
        mounted = dir.file(name);
        return true;
    }

    test::temp_dir dir;
    char saved_cwd[4096] = {};
    std::string mounted;
};

} // namespace faults
