#pragma once

// The help dialog: one fixed, scrollable page of usage instructions (what the assistant is for,
// the activation modes, the three ways of working, the circular mode, use cases, internet
// access) with two pictures of the application. It holds no state beyond its widgets.

#include <QDialog>
#include <QPointer>
#include <QSize>

class QLabel;
class QPushButton;
class QScrollArea;
class QWidget;

namespace velmora::gui {

// The dialog's own look, applied on top of the application's style sheet.
extern const char how_to_use_stylesheet[];

class HowToUseWindow : public QDialog {
    Q_OBJECT

  public:
    static constexpr QLatin1StringView WINDOW_TITLE{"How to use velmora"};
    static constexpr int MINIMUM_WIDTH = 700;
    static constexpr int MINIMUM_HEIGHT = 600;
    // The boxes the two pictures are scaled to fit in (aspect ratio kept), in logical pixels.
    static constexpr QSize HOME_IMAGE_BOUNDS{600, 400};
    static constexpr QSize COLLAPSED_IMAGE_BOUNDS{500, 500};

    // Builds the whole page. The pictures "home.png" and "collapsed.png" come from the
    // resource folder "images"; one that cannot be loaded is left out with a warning.
    explicit HowToUseWindow(QWidget* parent = nullptr);

    // The main window's help button: shows a new dialog (parented to `parent`, kept in `held`)
    // unless the one in `held` is still visible, which is raised and activated instead. The
    // dialog is modal but shown without waiting; once closed it deletes itself, which clears
    // `held`. Returns the dialog on screen.
    static HowToUseWindow* show_or_raise(QPointer<QWidget>& held, QWidget* parent);

    // For tests: the parts of the page a reader interacts with. A picture that was left out
    // is null.
    QScrollArea* scroll_area() const { return _scroll_area; }
    QWidget* content_widget() const { return _content_widget; }
    QPushButton* close_button() const { return _close_button; }
    QLabel* home_image_label() const { return _home_image_label; }
    QLabel* collapsed_image_label() const { return _collapsed_image_label; }

  private:
    QScrollArea* _scroll_area = nullptr;
    QWidget* _content_widget = nullptr;
    QPushButton* _close_button = nullptr;
    QLabel* _home_image_label = nullptr;
    QLabel* _collapsed_image_label = nullptr;
};

}  // namespace velmora::gui
