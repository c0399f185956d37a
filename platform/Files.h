// File queries and file icons.
#pragma once

#include <QIcon>
#include <QString>

namespace platform {

class Files {
  public:
    // Whether `path` exists; *isDirectory (when given) tells whether it is a folder. A path
    // that does not exist leaves *isDirectory as it was.
    static bool fileExists(const QString &path, bool *isDirectory = nullptr);

    // The desktop's icon for the file at `path`, existing or not. It has representations of
    // several sizes (availableSizes()).
    static QIcon iconForFile(const QString &path);

    // Test hook: how many icons have been looked up so far.
    static int iconLookups();
};

} // namespace platform
