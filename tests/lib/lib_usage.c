/* The library as a C program uses it, built through pkg-config against an installed copy.
 *
 *   lib_usage inputs DIR           writes DIR/original.bin and DIR/modified.bin
 *   lib_usage check DIR VERSION    with DIR/cli-plain.vrn and DIR/cli-compact.vrn made from
 *                                  them by the command line: makes and applies both formats
 *                                  through the library, from files and from memory
 *
 * Exits 0 when every check holds; each failed one is printed on standard error. */
#include <varnpatch.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks and unreadable files add to this count and the program carries on, so one run can
   report several problems. Only main turns it into an exit status. */
static int failures = 0;

/* The condition is evaluated exactly once, so library calls with side effects can sit inside it.
   The do/while (0) wrapper makes the macro a single statement, and a failed check doesn't return,
   so code that depends on the result needs its own guard. */
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* Contents of a file held in memory; whoever receives one from read_file frees data. */
struct bytes {
    unsigned char *data;
    size_t size;
};

/* size must be the full capacity of out. snprintf always terminates the result and cuts off a path
   that is too long. */
static void join(char *out, size_t size, const char *dir, const char *name) {
    snprintf(out, size, "%s/%s", dir, name);
}

/* Reads a whole file, taking its length from the end position. Failure is counted here and gives
   size 0, so callers can go on without testing for it. */
static struct bytes read_file(const char *path) {
    struct bytes b = {NULL, 0};
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        fprintf(stderr, "cannot read %s\n", path);
        ++failures;
        return b;
    }
    fseek(fp, 0, SEEK_END);
    long length = ftell(fp);
    fseek(fp, 0, SEEK_SET);
    b.size = length > 0 ? (size_t)length : 0;
    /* The extra byte keeps the request above zero, so an empty file still gets a non-null pointer,
       which same() requires. */
    b.data = malloc(b.size + 1);
    if (!b.data || fread(b.data, 1, b.size, fp) != b.size) {
        fprintf(stderr, "cannot read %s\n", path);
        ++failures;
        b.size = 0;
    }
    fclose(fp);
    return b;
}

/* A null a.data never matches, even against zero bytes. The size == 0 test keeps memcmp from being
   called for empty contents, where data may be null. */
static int same(struct bytes a, const void *data, size_t size) {
    return a.data && a.size == size && (size == 0 || memcmp(a.data, data, size) == 0);
}

/* A seeded pseudo-random original and a modified file that shares most of it: bytes changed,
 * a run inserted, a run removed. */
static int write_inputs(const char *dir) {
    const size_t size = 3 << 19; /* 1.5 MiB */
    unsigned char *original = malloc(size);
    unsigned char *modified = malloc(size + 4096);
    if (!original || !modified) {
        return 1;
    }
    /* The fixed start value makes every run write identical files. It must not be zero, because
       the shifts and XORs below would then yield zero forever. */
    unsigned long long state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        original[i] = (unsigned char)(state >> 24);
    }
    /* n is the write position in modified. It ends at 200000 + 32 + 500000 + 862864 = 1562896,
       which is size less the 10000 skipped bytes plus the 32 inserted. */
    size_t n = 0;
    memcpy(modified, original, 200000);
    n = 200000;
    memcpy(modified + n, "a run the original does not have", 32);
    n += 32;
    memcpy(modified + n, original + 200000, 500000);
    n += 500000;
    memcpy(modified + n, original + 710000, size - 710000); /* 10000 bytes removed */
    n += size - 710000;
    /* Flips bits in 15 separate bytes, at offsets 900000, 900007 and so on to 900098, all within
       the last copied run. */
    for (size_t i = 900000; i < 900100; i += 7) {
        modified[i] ^= 0x5A;
    }
    char path[4096];
    join(path, sizeof path, dir, "original.bin");
    FILE *fp = fopen(path, "wb");
    int ok = fp && fwrite(original, 1, size, fp) == size;
    /* fclose comes before ok in the expression so that the file is closed even after a short
       write; its result also catches errors when buffered data is flushed. */
    ok = fp && fclose(fp) == 0 && ok;
    join(path, sizeof path, dir, "modified.bin");
    fp = fopen(path, "wb");
    ok = fp && fwrite(modified, 1, n, fp) == n && ok;
    ok = fp && fclose(fp) == 0 && ok;
    free(original);
    free(modified);
    return ok ? 0 : 1;
}

/* Makes a patch of `format` through the library and checks it against the command line's,
 * then applies it from files and from memory. */
static void check_format(const char *dir, int format, const char *name) {
    char original[4096], modified[4096], patch[4096], cli_patch[4096], output[4096], file[64];
    join(original, sizeof original, dir, "original.bin");
    join(modified, sizeof modified, dir, "modified.bin");
    snprintf(file, sizeof file, "lib-%s.vrn", name);
    join(patch, sizeof patch, dir, file);
    snprintf(file, sizeof file, "cli-%s.vrn", name);
    join(cli_patch, sizeof cli_patch, dir, file);
    snprintf(file, sizeof file, "rebuilt-%s.bin", name);
    join(output, sizeof output, dir, file);

    /* One run serves every call below, so this also exercises reusing it after successes and, for
       the compact format, up to a failure. */
    varn_run *run = varn_run_new();
    CHECK(run != NULL);
    if (!run) {
        return;
    }
    CHECK(varn_set_format(run, format) == VARN_OK);
    CHECK(varn_create(run, original, modified, patch) == VARN_OK);
    CHECK(strcmp(varn_message(run), "") == 0);
    struct bytes made = read_file(patch);
    struct bytes expected = read_file(cli_patch);
    /* The size test stops two empty or unreadable patches from passing as equal. */
    CHECK(made.size > 0 && same(made, expected.data, expected.size));

    varn_description d;
    CHECK(varn_describe(run, patch, &d) == VARN_OK);
    CHECK(d.format == format);
    CHECK(strcmp(d.original_name, "original.bin") == 0);
    CHECK(strcmp(d.modified_name, "modified.bin") == 0);
    /* The comparison yields 0 or 1, so checked must be exactly 1 for compact and 0 for plain. */
    CHECK(d.checked == (format == VARN_FORMAT_COMPACT));
    CHECK(d.patch_length == made.size);

    struct bytes before = read_file(original);
    struct bytes after = read_file(modified);
    CHECK(d.original_length_known && d.original_length == before.size);
    CHECK(d.modified_length_known && d.modified_length == after.size);

    CHECK(varn_apply(run, original, patch, output) == VARN_OK);
    struct bytes rebuilt = read_file(output);
    CHECK(same(rebuilt, after.data, after.size));

    void *memory = NULL;
    size_t memory_size = 0;
    CHECK(varn_apply_memory(run, before.data, before.size, made.data, made.size, &memory,
                            &memory_size) == VARN_OK);
    CHECK(memory != NULL && memory_size == after.size &&
          memcmp(memory, after.data, after.size) == 0);
    /* The library allocated this result, so it goes back through varn_free, unlike the read_file
       buffers. */
    varn_free(memory);

    /* One byte changed in the middle: a compact patch no longer matches its checksum. */
    if (format == VARN_FORMAT_COMPACT && made.size > 0) {
        /* This alters made in place, so it has to follow every use of the intact patch. */
        made.data[made.size / 2] ^= 0x01;
        /* Both outputs start with non-zero values that are never dereferenced, so the check after
           the call proves that a failure resets them. */
        memory = (void *)1;
        memory_size = 1;
        CHECK(varn_apply_memory(run, before.data, before.size, made.data, made.size, &memory,
                                &memory_size) == VARN_FAILED);
        CHECK(memory == NULL && memory_size == 0);
        CHECK(strcmp(varn_message(run), "\"patch\" is damaged: it does not match its checksum.") ==
              0);
    }

    free(made.data);
    free(expected.data);
    free(before.data);
    free(after.data);
    free(rebuilt.data);
    varn_run_free(run);
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "inputs") == 0) {
        return write_inputs(argv[2]);
    }
    if (argc != 4 || strcmp(argv[1], "check") != 0) {
        fprintf(stderr, "usage: lib_usage inputs DIR | lib_usage check DIR VERSION\n");
        return 2;
    }
    CHECK(strcmp(varn_version_string(), argv[3]) == 0);
    check_format(argv[2], VARN_FORMAT_PLAIN, "plain");
    check_format(argv[2], VARN_FORMAT_COMPACT, "compact");
    /* The count is reduced to 1 because an exit status may keep only its low eight bits, where 256
       failures would read as success. */
    return failures ? 1 : 0;
}
