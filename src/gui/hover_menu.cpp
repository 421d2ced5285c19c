#include "gui/hover_menu.h"

#include <QCursor>
#include <QEasingCurve>
#include <QEvent>
#include <QFrame>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVariant>
#include <utility>

#include "gui/style_sheet.h"

namespace velmora::gui {
namespace {

void set_menu_button_state(QPushButton* button, const QString& text, const char* state) {
    button->setText(text);
    button->setProperty("menuState", QString::fromLatin1(state));
    repolish(button);
}

}  // namespace

HoverMenu::HoverMenu(QFrame* menu_frame, QFrame* logo_frame, std::vector<Entry> entries,
                     QObject* parent)
    : QObject(parent),
      _menu_frame(menu_frame),
      _logo_frame(logo_frame),
      _entries(std::move(entries)) {
    _menu_collapse_timer.setSingleShot(true);
    _menu_collapse_timer.setInterval(COLLAPSE_DELAY_MS);
    connect(&_menu_collapse_timer, &QTimer::timeout, this, &HoverMenu::_trigger_menu_collapse);
    _menu_frame->setMouseTracking(true);
    _menu_frame->installEventFilter(this);
}

bool HoverMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _menu_frame) {
        if (event->type() == QEvent::Enter) {
            _menu_collapse_timer.stop();
            expand_menu();
            return true;
        }
        if (event->type() == QEvent::Leave) {
            _menu_collapse_timer.start(COLLAPSE_DELAY_MS);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void HoverMenu::_trigger_menu_collapse() {
    const QPoint pointer = _menu_frame->mapFromGlobal(QCursor::pos());
    if (!_menu_frame->rect().contains(pointer)) collapse_menu();
}

void HoverMenu::expand_menu() {
    if (_menu_frame->width() == MENU_WIDTH_EXPANDED) return;
    _menu_collapse_timer.stop();
    for (const Entry& entry : _entries) {
        set_menu_button_state(entry.button, entry.expanded_text, "expanded");
    }
    _animate_menu_to(MENU_WIDTH_EXPANDED);
    _set_logo_width(MENU_WIDTH_EXPANDED);
}

void HoverMenu::collapse_menu() {
    if (_menu_frame->width() == MENU_WIDTH) return;
    _menu_collapse_timer.stop();
    _animate_menu_to(MENU_WIDTH);
    _set_logo_width(MENU_WIDTH);
}

void HoverMenu::_set_logo_width(int width) {
    _logo_frame->setMinimumWidth(width);
    _logo_frame->setMaximumWidth(width);
}

void HoverMenu::_animate_menu_to(int target) {
    delete _animation;
    delete _animation2;
    const int start = _menu_frame->width();
    _animation = new QPropertyAnimation(_menu_frame, "minimumWidth", this);
    _animation2 = new QPropertyAnimation(_menu_frame, "maximumWidth", this);
    for (QPropertyAnimation* a : {_animation.data(), _animation2.data()}) {
        a->setDuration(ANIMATION_MS);
        a->setStartValue(start);
        a->setEndValue(target);
        a->setEasingCurve(QEasingCurve::InOutQuart);
    }
    connect(_animation2, &QPropertyAnimation::finished, this,
            &HoverMenu::_update_button_text_collapsed);
    _animation->start();
    _animation2->start();
}

void HoverMenu::_update_button_text_collapsed() {
    if (_menu_frame->width() != MENU_WIDTH) return;
    for (const Entry& entry : _entries) {
        set_menu_button_state(entry.button, QString(), "collapsed");
    }
}

}  // namespace velmora::gui
