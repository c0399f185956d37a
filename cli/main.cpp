#include "cli.h"

int main(int argc, char **argv) {
    cli::install_cancel_on_signals();
    return cli::run(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
}
