/* varnpatch.h: the VarnPatch engine for other programs (updaters, launchers, package tools).
 * C99, usable from C and C++; link with `pkg-config --cflags --libs varnpatch`.
 *
 * A patch (.vrn) rebuilds a modified file from its original. Two formats exist: the plain
 * patch (the default), and the compact patch, much smaller and checked by checksums when
 * applied. Applying and describing recognise the format by the patch's first bytes; only a
 * create is told which one to write.
 *
 * Every call works on a `varn_run`, which holds the settings (format, threads, overwrite,
 * progress) and the last call's message. Different runs may be used at the same time from
 * different threads; one run serves one call at a time (varn_cancel excepted).
 *
 * The library never writes to the process's standard output or error, installs no signal
 * handler, and never ends the process: bad input is a VARN_FAILED with a message. Each call
 * gives back every descriptor and every byte it took before it returns, except what it hands
 * to the caller (varn_apply_memory's output). Files are read through their descriptors, never
 * mapped, so a file cut short while it is read is a failure, not a signal.
 *
 * Outputs are written atomically: a new file in the target's folder, moved over the target
 * only when the call succeeds. A failed or cancelled call leaves whatever stood at the target
 * untouched and nothing beside it, which also makes it safe to name an input as the output. A
 * target that is a symbolic link stands for the file it leads to: that file is replaced and
 * the link kept.
 *
 * Paths are the file system's representation (bytes, as open() takes them). The names a patch
 * records, and those in messages, are their last components.
 */
#ifndef VARNPATCH_H
#define VARNPATCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VARN_API __attribute__((visibility("default")))
#else
#define VARN_API
#endif

/* Patch formats, for varn_set_format and varn_description.format. */
#define VARN_FORMAT_PLAIN 0   /* the default */
#define VARN_FORMAT_COMPACT 1 /* needs VarnPatch 0.2 or later to apply */

/* What the calls that can fail return. */
#define VARN_OK 0
#define VARN_FAILED 1       /* varn_message says why; no output was written */
#define VARN_CANCELLED 2    /* varn_cancel asked for it; nothing written */
#define VARN_BAD_ARGUMENT 3 /* a NULL run or path, an unknown format, ...; nothing done */

typedef struct varn_run varn_run;

/* A new run with the defaults: plain format, one thread per core, no overwriting, no
 * progress callback. NULL if out of memory. */
VARN_API varn_run *varn_run_new(void);

/* Frees the run and all it holds (its message, the names of its last description). NULL is
 * fine. Not while a call on the run is in progress. */
VARN_API void varn_run_free(varn_run *run);

/* The format the run's creates write: VARN_FORMAT_PLAIN or VARN_FORMAT_COMPACT. Returns
 * VARN_OK, or VARN_BAD_ARGUMENT (the setting unchanged) for another value or a NULL run. */
VARN_API int varn_set_format(varn_run *run, int format);

/* How many threads a call may use: 0 (the default) is one per core the process may run on,
 * up to sixteen; more than sixteen counts as sixteen. Every patch is the same whatever the
 * number. Returns VARN_OK, or VARN_BAD_ARGUMENT for a NULL run. */
VARN_API int varn_set_threads(varn_run *run, unsigned threads);

/* About how much memory a compact create (or that of a folder patch's files) may take
 * beside the two files, in bytes: 0 (the default) is half of the machine's (or of the
 * control group's limit, where that is less).
 * Under a budget too small for the full index of the original, the create indexes it more
 * sparsely: the patch may then be larger, but every copy long enough to count is still
 * found. The library maps no file (a file cut short while mapped would raise a signal in the
 * calling program), so it reads both files into memory whole, which the budget does not
 * bound. Returns VARN_OK, or VARN_BAD_ARGUMENT for a NULL run. */
VARN_API int varn_set_memory(varn_run *run, unsigned long long bytes);

/* Nonzero: varn_create and varn_apply replace an existing output file. Zero (the default):
 * they refuse it with VARN_FAILED and leave it untouched. Returns VARN_OK, or
 * VARN_BAD_ARGUMENT for a NULL run. */
VARN_API int varn_set_overwrite(varn_run *run, int overwrite);

/* Calls progress(user, percent) while a call of the run works, on the thread that made the
 * call: percent from 0 to 100, never lower than the call's last, and 100 last when the call
 * succeeds. The callback must not call the library with the same run (but varn_cancel). NULL
 * progress (the default) reports nothing. A NULL run is ignored. */
VARN_API void varn_set_progress(varn_run *run, void (*progress)(void *user, int percent),
                                void *user);

/* May be called from any thread, at any time while the run exists: the call in progress on
 * the run, or the next call on it if none is in progress, returns VARN_CANCELLED having
 * written nothing. A call that has already moved its output into place when the request
 * comes completes, and the request waits for the next call. A NULL run is ignored. */
VARN_API void varn_cancel(varn_run *run);

/* Writes to `patch` a patch of the run's format that rebuilds `modified` from `original`,
 * recording both files' last path components. Returns VARN_OK, VARN_FAILED (message set;
 * for example unreadable inputs, an existing patch without overwrite, files that share
 * nothing), VARN_CANCELLED or VARN_BAD_ARGUMENT. A plain create sizes its index from a
 * budget that grows by half with each plain create of the same run, so a later create of
 * inputs larger than the first budget may find more matches; a run's first create writes
 * the bytes that the command line writes for the same inputs. */
VARN_API int varn_create(varn_run *run, const char *original, const char *modified,
                         const char *patch);

/* Rebuilds into `output` the modified file from `original` and `patch` (either format). The
 * output gets the original's read, write and execute permission bits. A compact patch checks
 * the original before anything is written and the rebuilt file before it is moved into
 * place; a plain patch checks the original's length, when it records one. A compact patch
 * reads the original and the patch from their files a part at a time and writes the output
 * as it goes, so that the call takes a bounded amount of memory (a few blocks' worth) whatever
 * the files' sizes; only one that names the transform of an executable reads the original
 * whole. An original changed or cut short during the call fails it with "Could not read".
 * Returns VARN_OK, VARN_FAILED (message set: a damaged patch, a wrong original, an existing
 * output without overwrite, ...), VARN_CANCELLED or VARN_BAD_ARGUMENT. */
VARN_API int varn_apply(varn_run *run, const char *original, const char *patch, const char *output);

/* varn_apply over memory: the original and the patch are the caller's bytes (NULL is fine for
 * a size of 0). On VARN_OK, *output holds the rebuilt file in memory that the caller frees
 * with varn_free (never NULL, even for an empty file), and *output_size its length. Otherwise
 * *output is NULL and *output_size 0 (when they can be set). The inputs and the rebuilt file
 * are held in anonymous memory files while the call runs, so it needs about twice their sizes
 * in memory. Messages name the inputs "original" and "patch", the result "output". The
 * overwrite setting does not apply. */
VARN_API int varn_apply_memory(varn_run *run, const void *original, size_t original_size,
                               const void *patch, size_t patch_size, void **output,
                               size_t *output_size);

/* Frees what varn_apply_memory returned. NULL is fine. */
VARN_API void varn_free(void *memory);

/* Writes to `patch` a folder patch that rebuilds the tree of the folder `new_dir` from that of
 * `old_dir`: files, folders, symbolic links (never followed) and their read, write and
 * execute bits. The run's format setting does not apply. Returns VARN_OK, VARN_FAILED
 * (message set: an unreadable tree, a device, named pipe or socket in either, an existing
 * patch without overwrite, ...), VARN_CANCELLED or VARN_BAD_ARGUMENT. */
VARN_API int varn_create_folder(varn_run *run, const char *old_dir, const char *new_dir,
                                const char *patch);

/* Applies the folder patch `patch` to the folder `old_dir`. With in_place zero: writes the
 * new tree into `new_dir`, which must not exist or be an empty folder; it is moved into place
 * only once whole and checked. With in_place nonzero (`new_dir` NULL): updates `old_dir`
 * itself, so that an interrupted call leaves every file wholly old or wholly new and the
 * same call made again finishes the update. Every old file the patch reads is checked before
 * anything is written. The overwrite setting does not apply. Returns VARN_OK, VARN_FAILED
 * (message set: not a folder patch, a missing or different old file, a new folder that is
 * not empty, ...), VARN_CANCELLED or VARN_BAD_ARGUMENT. */
VARN_API int varn_apply_folder(varn_run *run, const char *old_dir, const char *patch,
                               const char *new_dir, int in_place);

/* What a patch records, as varn_describe finds it. */
typedef struct varn_description {
    int format; /* VARN_FORMAT_PLAIN or VARN_FORMAT_COMPACT */
    /* The recorded last path components of the original and the modified file. Owned by the
     * run: valid until its next call of varn_describe or varn_run_free. */
    const char *original_name;
    const char *modified_name;
    int original_length_known; /* nonzero: original_length holds it (a plain patch may record
                                  none) */
    uint64_t original_length;
    int modified_length_known; /* nonzero: modified_length holds the rebuilt file's length */
    uint64_t modified_length;
    int checked;           /* nonzero: applying checks the original and the rebuilt file against
                              checksums (a compact patch); zero: it does not (a plain patch) */
    uint64_t patch_length; /* the patch's length in bytes */
} varn_description;

/* Checks `patch` as a patch of either format, reading it whole (a compact patch against its
 * checksum), and fills *description with what it records. Writes nothing. Returns VARN_OK,
 * VARN_FAILED (message set: not a patch, damaged, unreadable), VARN_CANCELLED or
 * VARN_BAD_ARGUMENT (a NULL run, path or description; *description is then untouched, and on
 * VARN_FAILED or VARN_CANCELLED it is zeroed). */
VARN_API int varn_describe(varn_run *run, const char *patch, varn_description *description);

/* The message of the run's last call: why it failed, as the command line words it, without
 * its line breaks (`"update.vrn" is damaged: it does not match its checksum.`); which
 * argument was wrong after VARN_BAD_ARGUMENT; "cancelled; nothing was written" after a
 * cancelled call; "" after a success, before any call, and for a NULL run. Of failures that
 * follow from one another, the first. Valid until the run's next call or varn_run_free. */
VARN_API const char *varn_message(const varn_run *run);

/* The library's version, "MAJOR.MINOR.PATCH". */
VARN_API const char *varn_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNPATCH_H */
