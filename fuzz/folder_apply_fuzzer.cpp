// Checking, describing and applying arbitrary folder patches to a small old tree.
//
// An input is a folder patch, or a listing to wrap in one. A patch has its header and footer
// checksums made right for the bytes they cover, so that the mutations reach the header's
// fields and the embedded compact patch. An input that does not start with the magic is taken
// as a record count (its first two bytes, little-endian) and a decoded listing, which is
// compressed into a patch that writes no file: so the mutations reach the listing's records,
// paths and flags themselves, past the compression. Whatever the verdict: a failure is reported
// exactly once, and nothing is ever written outside the folder the patch is applied into (or, in
// place, the old tree): the sandbox holds nothing else afterwards.
#include "compact/checksum.h"
#include "core/run.h"
#include "folders/folders.h"
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace {

void put_le(std::string &s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s.push_back(static_cast<char>(v >> (8 * i)));
    }
}

// A patch around `count` records of the decoded `listing`, with no embedded patch; its
// header and footer are filled in by fix_checksums.
std::string wrap_listing(std::uint64_t count, const std::string &listing) {
    std::string stored;
    if (!listing.empty()) {
        stored.resize(ZSTD_compressBound(listing.size()));
        stored.resize(
            ZSTD_compress(stored.data(), stored.size(), listing.data(), listing.size(), 1));
    }
    std::string patch("\x89VRNF\r\n\x1a", 8);
    put_le(patch, 1, 2);
    put_le(patch, 0, 2);
    put_le(patch, 88, 4);
    put_le(patch, count, 8);
    put_le(patch, 0, 8);
    put_le(patch, listing.size(), 8);
    put_le(patch, stored.size(), 8);
    put_le(patch, 0, 8);
    patch.append(32, '\0'); // the tree's checksum and the header's
    return patch + stored + std::string(24, '\0');
}

void fix_checksums(std::string &patch) {
    if (patch.size() < 88 + 24 || patch.compare(0, 8, "\x89VRNF\r\n\x1a", 8) != 0) {
        return;
    }
    unsigned char sum[16];
    varn::compact::checksum(patch.data(), 72, sum);
    patch.replace(72, 16, reinterpret_cast<const char *>(sum), 16);
    varn::compact::checksum(patch.data(), patch.size() - 24, sum);
    patch.replace(patch.size() - 24, 16, reinterpret_cast<const char *>(sum), 16);
    patch.replace(patch.size() - 8, 8, std::string("\0VRNFEND", 8));
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *de = readdir(d)) {
            std::string n = de->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    return names;
}

void error_sink(void *user, const char *, std::va_list) {
    ++*static_cast<int *>(user);
}

// A sandbox: "old" holds a file, a folder with a file and a link out of the sandbox.
struct sandbox {
    std::string root;
    sandbox() {
        char name[] = "/tmp/varn-folder-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(name) != nullptr);
        root = name;
        reset();
    }
    ~sandbox() { wipe(); }
    void wipe() {
        std::string command = "chmod -R u+rwx '" + root + "' 2>/dev/null; rm -rf '" + root + "'";
        FUZZ_CHECK(std::system(command.c_str()) == 0);
    }
    void reset() {
        wipe();
        FUZZ_CHECK(mkdir(root.c_str(), 0700) == 0);
        std::string old = root + "/old";
        FUZZ_CHECK(mkdir(old.c_str(), 0755) == 0);
        FUZZ_CHECK(mkdir((old + "/lib").c_str(), 0755) == 0);
        for (const char *name : {"/a", "/lib/app.so"}) {
            FILE *fp = std::fopen((old + name).c_str(), "wb");
            FUZZ_CHECK(fp != nullptr);
            std::fputs("old contents\n", fp);
            std::fclose(fp);
        }
        FUZZ_CHECK(symlink("..", (old + "/up").c_str()) == 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string patch(reinterpret_cast<const char *>(data), size);
    if (patch.compare(0, 8, "\x89VRNF\r\n\x1a", 8) != 0) {
        if (size < 2) {
            return 0;
        }
        patch = wrap_listing(data[0] | data[1] << 8, patch.substr(2));
    }
    fix_checksums(patch);
    sandbox box;
    std::string patch_path = box.root + "/p.vrn";
    for (bool in_place : {false, true}) {
        box.reset();
        FILE *fp = std::fopen(patch_path.c_str(), "wb");
        FUZZ_CHECK(fp != nullptr);
        std::fwrite(patch.data(), 1, patch.size(), fp);
        std::fclose(fp);
        int errors = 0;
        varn::run r;
        r.sinks = {error_sink, nullptr, nullptr, &errors};
        varn::set_name(r.patchname, "fuzz.vrn");
        r.patchfp = std::fopen(patch_path.c_str(), "rb");
        FUZZ_CHECK(r.patchfp != nullptr);
        varn::folder_patch p;
        bool ok = varn::describe_folder(r, &p).ok();
        FUZZ_CHECK(ok == (errors == 0));
        if (!ok) {
            FUZZ_CHECK(errors == 1);
            return 0;
        }
        FUZZ_CHECK(p.summary.list.size() == p.summary.entries);
        std::string out = box.root + "/out";
        ok = varn::apply_folder(r, p, (box.root + "/old").c_str(), out.c_str(), in_place, nullptr)
                 .ok();
        FUZZ_CHECK(errors == (ok ? 0 : 1));
        varn::close_streams(r);
        // Nothing beside the trees: no file made through a link, no hidden folder left.
        for (const std::string &name : names_in(box.root)) {
            FUZZ_CHECK(name == "old" || name == "p.vrn" || (name == "out" && ok && !in_place));
        }
    }
    return 0;
}
