#include "Interface.h"

#include "AppController.h"
#include "MainWindow.h"
#include "ProgressController.h"

Interface::Interface()
    : controller(std::make_unique<AppController>()),
      progress(std::make_unique<ProgressController>()),
      window(std::make_unique<MainWindow>(controller.get(), progress.get())) {
    controller->awakeFromNib();
    progress->awakeFromNib();
}

Interface::~Interface() {
    // A run still going reports to the window: it ends first.
    controller->cancelRun();
    controller->waitForRun();
    window.reset();
    if (::pc == progress.get()) {
        ::pc = nullptr;
    }
}
