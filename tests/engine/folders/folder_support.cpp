/*
 * Turns described trees into real folders and back, and runs the engine on them with its reports
 * kept as text. build writes a tree out and walk reads one in, so a test can compare what it asked
 * for with what is on disk. build leans on the map's order, in which a folder sorts before the
 * paths beneath it. create and apply each use a fresh engine_run and return true only when the
 * engine succeeds and no error was reported.
 */
#include "folder_support.h"

#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace folder_test {

node file(std::string bytes, unsigned mode) {
    return node{'f', mode, std::move(bytes)};
}
node folder(unsigned mode) {
    return node{'d', mode, {}};
}
node link(std::string target) {
    return node{'l', 0, std::move(target)};
}

void build(const std::string &root, const tree &t) {
    for (const auto &[path, n] : t) {
        std::string full = root + "/" + path;
        if (n.kind == 'd') {
            // Owner rwx for now, so that a folder whose final mode forbids writing, such as 0500,
            // can still be filled.
            if (mkdir(full.c_str(), 0700) != 0) {
                throw std::runtime_error("mkdir " + full);
            }
        } else if (n.kind == 'l') {
            if (symlink(n.bytes.c_str(), full.c_str()) != 0) {
                throw std::runtime_error("symlink " + full);
            }
        } else {
            std::ofstream out(full, std::ios::binary);
            out << n.bytes;
            out.close();
            // By chmod after the contents are written, since the mode a new file gets depends on
            // the umask.
            chmod(full.c_str(), n.mode);
        }
    }
    // Backwards, the deepest come first: "lib/plugins" gets its bits before "lib", whose own may
    // bar the way to it.
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
        if (it->second.kind == 'd') {
            chmod((root + "/" + it->first).c_str(), it->second.mode);
        }
    }
}

namespace {

void walk(const std::string &root, const std::string &prefix, tree *t) {
    std::string here = prefix.empty() ? root : root + "/" + prefix;
    DIR *d = opendir(here.c_str());
    if (!d) {
        throw std::runtime_error("opendir " + here);
    }
    // Names are collected and the folder closed before descending, so a deep tree holds one folder
    // open at a time, not one per level.
    std::vector<std::string> names;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    for (const std::string &name : names) {
        std::string path = prefix.empty() ? name : prefix + "/" + name;
        std::string full = root + "/" + path;
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is recorded as a link and not
        // entered.
        lstat(full.c_str(), &st);
        node n;
        n.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            n.kind = 'd';
            (*t)[path] = n;
            walk(root, path, t);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char to[8192];
            ssize_t k = readlink(full.c_str(), to, sizeof to);
            // Replaces the whole node, which puts the mode back to 0 as in a described link.
            // readlink adds no NUL, hence the explicit length.
            n = link(std::string(to, k > 0 ? static_cast<std::size_t>(k) : 0));
        } else {
            std::ifstream in(full, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            n.kind = S_ISREG(st.st_mode) ? 'f' : '?';
            n.bytes = s.str();
        }
        (*t)[path] = n;
    }
}

void error_sink(void *user, const char *format, std::va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<engine_run *>(user)->errors.push_back(text);
}
void message_sink(void *user, const char *format, std::va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<engine_run *>(user)->messages.push_back(text);
}
void percent_sink(void *user, std::int32_t percent) {
    static_cast<engine_run *>(user)->percents.push_back(percent);
}

} // namespace

void build_pair(const std::string &old_dir, const tree &old_t, const std::string &new_dir,
                const tree &new_t) {
    for (const std::string *root : {&old_dir, &new_dir}) {
        if (mkdir(root->c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir " + *root);
        }
    }
    build(old_dir, old_t);
    build(new_dir, new_t);
}

tree read_tree(const std::string &root) {
    tree t;
    walk(root, "", &t);
    return t;
}

std::vector<std::string> all_names(const std::string &root) {
    std::vector<std::string> names;
    for (const auto &[path, n] : read_tree(root)) {
        names.push_back(path);
    }
    return names;
}

// Gives a file's size but not its bytes, as in "f 0644 readme.txt (20 bytes)", so trees with equal
// text can still differ.
std::string show(const tree &t) {
    std::string s;
    for (const auto &[path, n] : t) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", n.mode);
        s += std::string(1, n.kind) + " " + mode + " " + path +
             (n.kind == 'l'   ? " -> " + n.bytes
              : n.kind == 'f' ? " (" + std::to_string(n.bytes.size()) + " bytes)"
                              : "") +
             "\n";
    }
    return s;
}

engine_run::engine_run() {
    // The sinks get this object's address as their user pointer, so a copied engine_run would
    // still report into the original.
    r.sinks = {error_sink, percent_sink, message_sink, this};
    varn::set_name(r.patchname, "test.vrn");
}

bool create(const std::string &old_dir, const std::string &new_dir, const std::string &patch,
            std::vector<std::string> *errors, unsigned threads) {
    engine_run run;
    run.r.threads = threads;
    run.r.patchfp = std::fopen(patch.c_str(), "wb");
    bool ok = varn::create_folder(run.r, old_dir.c_str(), new_dir.c_str()).ok();
    varn::close_streams(run.r);
    if (errors) {
        *errors = run.errors;
    }
    return ok && run.errors.empty();
}

// A failed check skips the apply and leaves the outcome at its default. The caller's errors are
// replaced, not added to.
bool apply(const std::string &old_dir, const std::string &patch, const std::string &new_dir,
           bool in_place, std::vector<std::string> *errors, varn::folder_outcome *outcome) {
    engine_run run;
    run.r.patchfp = std::fopen(patch.c_str(), "rb");
    varn::folder_patch p;
    varn::folder_outcome got;
    bool ok = varn::check_folder(run.r, &p).ok() &&
              varn::apply_folder(run.r, p, old_dir.c_str(), new_dir.c_str(), in_place, &got).ok();
    varn::close_streams(run.r);
    if (errors) {
        *errors = run.errors;
    }
    if (outcome) {
        *outcome = got;
    }
    return ok && run.errors.empty();
}

// The standard fixes mt19937's output, so equal seeds give equal bytes, and an old and a new tree
// can each call this for the same file.
std::string noise(std::size_t length, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(length, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

} // namespace folder_test
