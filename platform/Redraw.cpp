/*
 * Repaints visible widgets synchronously through repaint(), ignoring null and hidden ones.
 */
#include "Redraw.h"

#include <QWidget>

namespace platform {

void Redraw::displayIfNeeded(QWidget *widget) {
    if (widget && widget->isVisible()) {
        widget->repaint();
    }
}

} // namespace platform
