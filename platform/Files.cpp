/*
 * Answers existence questions through QFileInfo and hands out icons from one shared
 * QFileIconProvider, counting the icon requests in a file-level counter.
 */
#include "Files.h"

#include <QFileIconProvider>
#include <QFileInfo>

namespace platform {

namespace {
int lookups = 0;
}

bool Files::fileExists(const QString &path, bool *isDirectory) {
    if (path.isEmpty()) {
        return false;
    }
    QFileInfo info(path);
    if (!info.exists()) {
        return false;
    }
    if (isDirectory) {
        *isDirectory = info.isDir();
    }
    return true;
}

QIcon Files::iconForFile(const QString &path) {
    // Counted before the lookup, so a request that falls back to the generic icon counts too.
    ++lookups;
    static QFileIconProvider provider;
    QIcon icon = provider.icon(QFileInfo(path));
    // A file that is gone still gets a file's icon.
    return icon.isNull() ? provider.icon(QFileIconProvider::File) : icon;
}

int Files::iconLookups() {
    return lookups;
}

} // namespace platform
