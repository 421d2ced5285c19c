// The yardstick for the application's footprint: a plain Qt Widgets window with one label, and
// nothing else. It prints how long after the process started its first paint came, then stays
// idle until it is ended, so that its resident memory can be read beside the application's.

#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

long long milliseconds_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) start_ticks = std::stoull(field);
    }
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    return now_ms - static_cast<long long>(start_ticks * 1000 /
                                           static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
}

class Window : public QLabel {
  public:
    Window() : QLabel(QStringLiteral("A minimal Qt Widgets window")) { resize(600, 450); }

  protected:
    void paintEvent(QPaintEvent* event) override {
        QLabel::paintEvent(event);
        if (!_painted) {
            _painted = true;
            std::printf("first paint %lld ms after the process started\n",
                        milliseconds_since_process_start());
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
