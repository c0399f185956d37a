// Runs the command line in this process, as its tests do, with standard output and error
// caught in memory (no file, so that a file size limit meets only the run's own output);
// and reads back what a run wrote to a temporary file.
#pragma once

#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct cli_result {
    int status;
    std::string out;
    std::string err;
};

// Everything a stream open for reading and writing (a temporary file) holds, from its start.
inline std::string stream_text(FILE *fp) {
    std::fflush(fp);
    std::rewind(fp);
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        text.append(buf, n);
    }
    return text;
}

inline cli_result run_cli(const std::vector<std::string> &args) {
    char *out_buf = nullptr;
    char *err_buf = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    FILE *out = open_memstream(&out_buf, &out_size);
    FILE *err = open_memstream(&err_buf, &err_size);
    int status = cli::run(args, out, err);
    std::fclose(out);
    std::fclose(err);
    cli_result result{status, std::string(out_buf, out_size), std::string(err_buf, err_size)};
    std::free(out_buf);
    std::free(err_buf);
    return result;
}
