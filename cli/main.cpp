#include "cli.h"
#include "diff.h"
#include "output.h"

#include <cstdlib>

int main(int argc, char **argv) {
    // Started with standard error closed, the run's output file would take its number and
    // receive the progress and messages.
    if (!varn::fill_standard_descriptors()) {
        return 1;
    }
    cli::install_cancel_on_signals();
    // VARNPATCH_THREADS=N limits the threads of a create run (1: none beside the main one),
    // for measuring; patches are the same whatever it says.
    if (const char *threads = std::getenv("VARNPATCH_THREADS")) {
        varn::set_search_threads(static_cast<unsigned>(std::strtoul(threads, nullptr, 10)));
    }
    return cli::run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
