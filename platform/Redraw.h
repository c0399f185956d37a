// Drawing a widget at once, without waiting for the next display pass.
#pragma once

class QWidget;

namespace platform {

class Redraw {
  public:
    // Paints `widget` now if it is showing; a hidden widget is left for its next showing.
    static void displayIfNeeded(QWidget *widget);
};

} // namespace platform
