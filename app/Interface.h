// The desktop app as the program runs it: the two controllers and the window, wired,
// started (awakeFromNib) and made the engine's sinks. Tests build the same.
#pragma once

#include <memory>

class AppController;
class MainWindow;
class ProgressController;

struct Interface {
    Interface();
    ~Interface();
    Interface(const Interface &) = delete;
    Interface &operator=(const Interface &) = delete;

    std::unique_ptr<AppController> controller;
    std::unique_ptr<ProgressController> progress;
    std::unique_ptr<MainWindow> window;
};
