// The yardstick for the application's footprint: a plain Qt Widgets window with one label, and
// nothing else. It prints how long after the process started its first paint came, then stays
// idle until it is ended, so that its resident memory can be read beside the application's.

#include <QApplication>
#include <QLabel>
#include <cstdio>

#include "platform/process_clock.h"

namespace {

class Window : public QLabel {
  public:
    Window() : QLabel(QStringLiteral("A minimal Qt Widgets window")) { resize(600, 450); }

  protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (!_painted) {
            _painted = true;
            std::printf("first paint %lld ms after the process started\n",
                        velmora::platform::milliseconds_since_process_start());
            std::fflush(stdout);
        }
    }

  private:
    bool _painted = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Window window;
    window.show();
    return QApplication::exec();
}
