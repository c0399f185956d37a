/*
 * Replaces one text in one context; a null string for everything else makes Qt ask its other
 * translators.
 */
#include "DesktopWording.h"

#include <cstring>

QString DesktopWording::translate(const char *context, const char *sourceText, const char *,
                                  int) const {
    if (context && sourceText && std::strcmp(context, "LWFileDropBox") == 0 &&
        std::strcmp(sourceText, "Reveal in Finder") == 0) {
        return QStringLiteral("Show in File Manager");
    }
    return QString();
}
