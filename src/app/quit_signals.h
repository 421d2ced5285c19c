#pragma once

// SIGINT and SIGTERM end the application the way its close button does: the handler only writes
// a byte to a pipe, and the event loop, woken by it, closes the main window, whose shutdown stops
// the services in order and quits.

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <memory>

#include "gui/main_window.h"

namespace velmora::app {

class QuitSignals : public QObject {
    Q_OBJECT

  public:
    // Installs the handlers; the previous ones come back on destruction. Only one may exist.
    explicit QuitSignals(gui::MainWindow* window, QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    void _on_signal();

    QPointer<gui::MainWindow> _window;
    std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace velmora::app
