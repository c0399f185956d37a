// Feeds saved fuzz inputs to a target without libFuzzer, so that any compiler can build it
// and every test run replays the corpus: each argument is a file or a folder of files.
// Fails when a folder holds no input at all, since a replay of nothing proves nothing.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

// The input being replayed, named when a check aborts or the target crashes.
std::string current;

extern "C" void name_the_input(int signo) {
    const char lead[] = "\nfailing input: ";
    [[maybe_unused]] ssize_t ignored = write(2, lead, sizeof lead - 1);
    ignored = write(2, current.data(), current.size());
    ignored = write(2, "\n", 1);
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

} // namespace

int main(int argc, char **argv) {
    for (int signo : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        std::signal(signo, name_the_input);
    }
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> inputs;
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            for (const auto &entry : fs::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
            std::sort(inputs.begin(), inputs.end());
        } else if (fs::is_regular_file(argv[i], error)) {
            inputs.emplace_back(argv[i]);
        }
        if (inputs.empty()) {
            std::fprintf(stderr, "%s: no inputs in %s\n", argv[0], argv[i]);
            return 1;
        }
        for (const fs::path &input : inputs) {
            std::ifstream in(input, std::ios::binary);
            std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            current = input.string();
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                   bytes.size());
        }
        std::fprintf(stderr, "replayed %zu inputs from %s\n", inputs.size(), argv[i]);
    }
    return 0;
}
