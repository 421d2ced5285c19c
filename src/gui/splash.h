#pragma once

// The first window of the application: a black, borderless, always-on-top panel with the logo
// and the word mark side by side in its middle, centred on the primary screen. The start-up
// shows it before anything else is set up and closes it just before the event loop starts; the
// main window, which receives it, closes it again later.

#include <QSize>
#include <QWidget>

class QLabel;

namespace velmora::gui {

class SplashScreen : public QWidget {
    Q_OBJECT

  public:
    static constexpr int WIDTH = 700;
    static constexpr int HEIGHT = 400;
    static constexpr int ROW_SPACING = 30;
    // The logo fits in this box with its aspect ratio kept; the word mark takes its height.
    static constexpr QSize LOGO_BOUNDS{80, 80};
    static constexpr int WORD_MARK_HEIGHT = 80;

    // Builds the panel; does not show it. The pictures "velmora_logo.png" and "velmora_text.png"
    // come from the resource folder "images"; one that does not load is replaced by a white
    // placeholder text.
    explicit SplashScreen(QWidget* parent = nullptr);

    // Shows the panel in the middle of the primary screen's full area (menu bar and dock
    // included).
    void show_centered();

    // For tests: the transparent widget holding the row, and the row's two labels.
    QWidget* content_widget() const { return _content; }
    QLabel* logo_label() const { return _logo_label; }
    QLabel* text_label() const { return _text_label; }

  private:
    QWidget* _content = nullptr;
    QLabel* _logo_label = nullptr;
    QLabel* _text_label = nullptr;
};

// Creates a splash screen that deletes itself once closed, keeps it as the current one and shows
// it centred. A splash screen still up from an earlier call is closed first.
SplashScreen* start_splash_screen();
// Closes the current splash screen, if there is one, and forgets it; otherwise does nothing.
void end_splash_screen();
// The current splash screen, or null (also once it was deleted elsewhere).
SplashScreen* splash_screen_instance();

}  // namespace velmora::gui
