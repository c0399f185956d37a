// The wording of this desktop for the few interface texts whose English keys name another
// platform's parts: the drop box's "Reveal in Finder" reads "Show in File Manager" here.
// Installed before any translation, so that a real translation of the key still wins.
#pragma once

#include <QTranslator>

class DesktopWording : public QTranslator {
  public:
    using QTranslator::QTranslator;
    QString translate(const char *context, const char *sourceText,
                      const char *disambiguation = nullptr, int n = -1) const override;
    bool isEmpty() const override { return false; }
};
