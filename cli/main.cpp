#include "cli.h"
#include "core/output.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>

namespace {

bool is_closed(int fd) {
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

} // namespace

int main(int argc, char **argv) {
    // Started with standard output closed, the command must fail what it would write there
    // ("-o -", info, --help), not send it nowhere: the descriptor is taken by /dev/null open
    // only for reading, so that every write to it fails as on a closed one. (Standard input
    // is taken first, so that this open gets number 1.)
    if (is_closed(0)) {
        open("/dev/null", O_RDONLY);
    }
    if (is_closed(1)) {
        open("/dev/null", O_RDONLY);
    }
    // Started with standard error closed, the run's output file would take its number and
    // receive the progress and messages.
    if (!varn::fill_standard_descriptors()) {
        return 1;
    }
    cli::install_cancel_on_signals();
    // The engine's threads use some 100 KiB of stack. Of the default 8 MiB stacks the C
    // library keeps only five for reuse, and each further thread maps a stack of its own, which
    // waits while other threads put in their fresh pages (a mapping takes the process's map of
    // memory for writing): under strace, typescript's create spent 36 ms in mmap, mprotect and
    // munmap across its threads, against 3 ms with 2 MiB stacks, which are all kept. Its
    // create and esbuild's took 0-6 % less.
    pthread_attr_t stacks;
    if (pthread_attr_init(&stacks) == 0) {
        if (pthread_attr_setstacksize(&stacks, std::size_t{2} << 20) == 0) {
            pthread_setattr_default_np(&stacks); // only advice: the default stays if refused
        }
        pthread_attr_destroy(&stacks);
    }
    return cli::run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr, stdin);
}
