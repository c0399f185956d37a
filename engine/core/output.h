// Outputs written atomically: a new file in the target's folder, moved over the target
// only after a successful run. A failed or cancelled run discards it and leaves whatever
// stood at the target untouched, which also makes it safe to choose an input as the output.
//
// Where the file system allows, the new file has no name until it is moved into place
// (O_TMPFILE), so not even a killed process leaves anything behind; elsewhere it is a
// hidden ".<name>.XXXXXX" file beside the target.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace varn {

struct pending_output {
    std::string target; // the path asked for, its symbolic links followed
    std::string temp;   // the hidden file's path; empty while the file has no name
    int fd = -1;        // our own descriptor of the file, kept until it is moved or discarded
};

// Creates the new file beside `target` with exactly the permission bits `mode` and returns a
// stream open for writing ("wb") on it, or nullptr with errno set. The stream belongs to the
// caller (or the engine run it is handed to); the pending output keeps its own descriptor.
// A target that is a symbolic link stands for the file it leads to (or would make): that
// file is replaced and the link kept. A target that exists but is no regular file (a device,
// a named pipe) is refused with EINVAL: moving the new file over it would put a plain file
// in its place.
FILE *pending_open(pending_output &out, const std::string &target, mode_t mode);

// A stdio stream of its own on a duplicate of fd, positioned at 0, or nullptr with errno set:
// an entry point closes the streams it is given, and the descriptor stays its owner's.
FILE *stream_on(int fd, const char *mode);

// Opens an input for reading ("rb"). The engine measures its inputs and reads them at any
// offset, so only regular files and block devices are taken; anything else is refused with
// EINVAL, and a named pipe is refused at once instead of waiting for a writer.
FILE *input_open(const char *path);

// Moves the written file to the target, once its stream has been closed. Without `replace`
// an existing target is refused (EEXIST). Returns 0, or an errno value with the new file
// discarded.
int pending_commit(pending_output &out, bool replace);

// Removes the new file, if any. Safe to call more than once.
void pending_discard(pending_output &out);

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was started without,
// so that no file opened later takes one of their numbers and receives what is written to
// standard output or error. Called first thing in main; false when /dev/null cannot be had.
bool fill_standard_descriptors();

// The permission bits a newly created file gets: 0666 without the process's umask.
mode_t new_file_mode();

} // namespace varn
