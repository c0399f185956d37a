// Showing a file selected in the desktop's file manager.
#pragma once

#include <QString>
#include <functional>

namespace platform {

class Reveal {
  public:
    // Asks the file manager (org.freedesktop.FileManager1 ShowItems on the session bus) to
    // show `path` selected in its folder. Where no file manager answers, the folder is
    // opened instead. Returns at once; failures are not reported.
    static void selectFile(const QString &path);

    // Opens the folder holding `path` with the desktop's handler for folders.
    static void openFolderOf(const QString &path);

    // Test hook: when set, selectFile hands the path to `handler` and does nothing else.
    static void setHandler(std::function<void(const QString &)> handler);
};

} // namespace platform
