#pragma once

// The main window's left menu that widens under the pointer: 40 pixels with icons only, 220 with
// the buttons' texts. Entering the menu widens it at once (animated); leaving it narrows it
// 200 ms later unless the pointer is back by then. The texts go before the menu narrows and
// come back before it widens, and the logo area above the menu follows the width at once.

#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QString>
#include <QTimer>
#include <vector>

class QFrame;
class QPushButton;

namespace velmora::gui {

class HoverMenu : public QObject {
    Q_OBJECT

  public:
    // A menu button with the text it shows while the menu is wide.
    struct Entry {
        QPushButton* button;
        QString expanded_text;
    };

    static constexpr int MENU_WIDTH = 40;
    static constexpr int MENU_WIDTH_EXPANDED = 220;
    static constexpr int COLLAPSE_DELAY_MS = 200;
    static constexpr int ANIMATION_MS = 250;

    // Watches `menu_frame` for the pointer; `logo_frame` is the area above it. The entries are
    // updated in the order given.
    HoverMenu(QFrame* menu_frame, QFrame* logo_frame, std::vector<Entry> entries,
              QObject* parent = nullptr);

    void expand_menu();
    void collapse_menu();
    // The narrow form's empty texts, once the menu is narrow.
    void _update_button_text_collapsed();
    // The delayed collapse: only when the pointer is not over the menu.
    void _trigger_menu_collapse();

    int menu_width() const { return MENU_WIDTH; }
    int menu_width_expanded() const { return MENU_WIDTH_EXPANDED; }
    QFrame* menu_frame() const { return _menu_frame; }
    QFrame* logo_frame() const { return _logo_frame; }
    const QTimer& menu_collapse_timer() const { return _menu_collapse_timer; }
    // The running (or last) width animations of the minimum and maximum width; null before the
    // first and after they were replaced.
    QPropertyAnimation* animation() const { return _animation; }
    QPropertyAnimation* animation2() const { return _animation2; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Both width animations towards `target`, from the width the menu has now; a new pair
    // replaces (and so stops) the old one.
    void _animate_menu_to(int target);
    void _set_logo_width(int width);

    QFrame* _menu_frame;
    QFrame* _logo_frame;
    std::vector<Entry> _entries;
    QTimer _menu_collapse_timer;
    QPointer<QPropertyAnimation> _animation;
    QPointer<QPropertyAnimation> _animation2;
};

}  // namespace velmora::gui
