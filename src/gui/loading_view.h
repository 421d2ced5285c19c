#pragma once

// The view the main window shows from its construction until the start-up check has decided
// between signing in and recording: one centred "Initializing..." line.

#include <QWidget>

namespace velmora::gui {

class LoadingView : public QWidget {
    Q_OBJECT

  public:
    explicit LoadingView(QWidget* parent = nullptr);
};

}  // namespace velmora::gui
