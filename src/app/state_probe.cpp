/*
 * Builds a fresh JSON snapshot of the user interface on each call by reading the live widgets
 * directly, so it belongs on the GUI thread. describe_state first settles pending layouts, then
 * writes the main window's own fields if there is one, and last walks the visible top-level
 * windows and their visible descendants. describe_widget decides which descendants are worth
 * listing. Nothing is cached between calls, and rectangles have the form [x, y, width, height] in
 * global screen coordinates.
 */
#include "app/state_probe.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextEdit>

#include "gui/collapsed_display.h"
#include "gui/core_connection.h"
#include "gui/floating_circle.h"
#include "gui/login_view.h"
#include "gui/main_window.h"
#include "gui/main_window_flows.h"
#include "gui/recording_view.h"

namespace velmora::app {
namespace {

// The widget's own top-left corner is mapped, so a window's rectangle leaves out its title bar and
// frame. An 80 by 30 button at (10, 20) in a window whose content starts at (100, 200) gives [110,
// 220, 80, 30].
QJsonArray rect_of(const QWidget* widget) {
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return QJsonArray{origin.x(), origin.y(), widget->width(), widget->height()};
}

// visualItemRect answers in viewport coordinates, so the viewport does the mapping; going through
// the list itself would lose the offset of its frame. A row scrolled out of sight gets a rectangle
// outside the list's visible area.
QJsonArray rect_of(const QListWidget* list, const QListWidgetItem* item) {
    const QRect area = list->visualItemRect(item);
    const QPoint origin = list->viewport()->mapToGlobal(area.topLeft());
    return QJsonArray{origin.x(), origin.y(), area.width(), area.height()};
}

// An untitled window is identified by its class name, so the result still says something about
// where the widget sits.
QString window_name(const QWidget* widget) {
    const QWidget* top = widget->window();
    return top->windowTitle().isEmpty() ? QString::fromUtf8(top->metaObject()->className())
                                        : top->windowTitle();
}

// The widget as a test sees it, or an empty object for one that is of no use to it.
QJsonObject describe_widget(const QWidget* widget) {
    QJsonObject out;
    QString text;
    // An object name alone is enough to be listed, whatever the class. The branches below add the
    // kinds that count even without a name; a label among them needs some text.
    bool actionable = !widget->objectName().isEmpty();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
        out["checked"] = button->isChecked();
        actionable = true;
    } else if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text = label->text();
        actionable = actionable || !text.isEmpty();
    } else if (const auto* combo = qobject_cast<const QComboBox*>(widget)) {
        text = combo->currentText();
        QJsonArray items;
        for (int i = 0; i < combo->count(); ++i)
            items.append(QJsonObject{{"text", combo->itemText(i)}});
        out["items"] = items;
        actionable = true;
    } else if (const auto* list = qobject_cast<const QListWidget*>(widget)) {
        QJsonArray items;
        for (int i = 0; i < list->count(); ++i) {
            const QListWidgetItem* item = list->item(i);
            items.append(QJsonObject{{"text", item->text()}, {"rect", rect_of(list, item)}});
        }
        out["items"] = items;
        // With no current row the text stays empty, while the items are still listed.
        if (list->currentItem() != nullptr) text = list->currentItem()->text();
        actionable = true;
    } else if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        text = line->text();
        actionable = true;
    } else if (const auto* edit = qobject_cast<const QTextEdit*>(widget)) {
        text = edit->toPlainText();
        actionable = true;
    } else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) {
        text = plain->toPlainText();
        actionable = true;
    }
    // The empty object is the signal to skip this widget; describe_state tests for it.
    if (!actionable) return {};
    out["name"] = widget->objectName();
    out["class"] = QString::fromUtf8(widget->metaObject()->className());
    out["window"] = window_name(widget);
    out["rect"] = rect_of(widget);
    out["text"] = text;
    // isEnabled is also false when an ancestor is disabled, as under a modal lock of a whole
    // panel.
    out["enabled"] = widget->isEnabled();
    return out;
}

// Any page other than the two known ones, or an empty stack, is reported as loading.
QString view_name(const gui::MainWindow& window) {
    const QWidget* current = window.stacked_widget()->currentWidget();
    if (current == window.login_view()) return QStringLiteral("login");
    if (current == window.mic_view()) return QStringLiteral("recording");
    return QStringLiteral("loading");
}

}  // namespace

// Only the exact value 1 enables it; an unset variable or a word such as "true" does not.
bool state_probe_enabled() {
    return qEnvironmentVariable("VELMORA_TEST_PROBE") == "1";
}

// Does not check state_probe_enabled itself; answer_command does so before calling. With a null
// window the main window's fields are missing, but the two arrays are still filled.
QByteArray describe_state(const gui::MainWindow* window) {
    // A page switched to a moment ago has its layout still pending; the geometry reported is the
    // one the next paint shows, not that of the page's never-shown default size.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QJsonObject state;
    if (window != nullptr) {
        state["view"] = view_name(*window);
        const gui::CoreConnection* core = window->flows().core();
        // Without a core connection this is false rather than absent.
        state["mic_on"] = core != nullptr && core->is_mic_publishing();
        state["display_text"] = window->mic_view()->llm_display_area()->toPlainText();
        state["status_text"] = window->login_view()->status_label()->text();
        state["main_window"] =
            QJsonObject{{"visible", window->isVisible()}, {"rect", rect_of(window)}};
        // The key is left out when there is no circle, which differs from a circle that exists but
        // is hidden.
        if (const QWidget* circle = window->floating_circle()) {
            state["circle"] =
                QJsonObject{{"visible", circle->isVisible()}, {"rect", rect_of(circle)}};
        }
        if (const gui::CollapsedDisplayWidget* bubble = window->collapsed_display()) {
            state["bubble"] =
                QJsonObject{{"visible", bubble->isVisible()}, {"text", bubble->displayed_text()}};
        }
    }
    QJsonArray windows;
    QJsonArray widgets;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QJsonObject entry{{"class", QString::fromUtf8(top->metaObject()->className())},
                          {"title", top->windowTitle()},
                          {"name", top->objectName()},
                          {"rect", rect_of(top)},
                          {"modal", top->isModal()}};
        if (const auto* box = qobject_cast<const QMessageBox*>(top)) entry["text"] = box->text();
        windows.append(entry);
        for (const QWidget* child : top->findChildren<QWidget*>()) {
            // isVisible is false below a hidden ancestor, so pages of a stack that are not current
            // drop out here. A widget merely covered by another window still counts as visible.
            if (!child->isVisible()) continue;
            QJsonObject described = describe_widget(child);
            if (!described.isEmpty()) widgets.append(described);
        }
    }
    state["windows"] = windows;
    state["widgets"] = widgets;
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

}  // namespace velmora::app
