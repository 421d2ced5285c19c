#pragma once

// The main window's panel of recent dictations: the latest results, newest first, each with its
// time, the text that was typed and the text that was shown, and two actions, Copy (the typed
// text onto the clipboard, as a copy of the user's own) and Type again (into the application that
// had the focus before). It takes the place of the window's views while it is open and scrolls
// rather than grows, so the window keeps its size however many results there are.
//
// The texts are the backend's answers, text from outside: they are shown as plain text only,
// each on one line cut short with an ellipsis where it does not fit, the whole text in the
// tooltip.

#include <QFrame>
#include <QLabel>
#include <QString>
#include <vector>

#include "core/recent_dictations.h"

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::gui {

// One line of outside text: plain, cut with an ellipsis to the width it gets (never widening its
// layout), the whole text in a tooltip that shows it character for character.
class OneLineText : public QLabel {
    Q_OBJECT

  public:
    explicit OneLineText(const QString& text, QWidget* parent = nullptr);
    const QString& full_text() const { return _full; }
    // The tooltip text for `text`: rich text that renders exactly the characters of `text`,
    // blanks and line breaks kept; very long texts are cut.
    static QString tooltip_for(const QString& text);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refit();

    QString _full;
    QString _line;  // the text with its line breaks and runs of blanks as single blanks
};

class RecentDictationsPanel : public QFrame {
    Q_OBJECT

  public:
    explicit RecentDictationsPanel(QWidget* parent = nullptr);

    // Replaces the entries shown with `entries` (newest first). `keeping` chooses the hint shown
    // when there are none.
    void show_entries(const std::vector<core::RecentDictation>& entries, bool keeping);
    // While a Type again runs, the Type again buttons wait for it.
    void set_typing(bool typing);

    // The entry frames, newest first.
    QList<QFrame*> entries() const;
    QLabel* empty_hint() const { return _empty_hint; }
    QScrollArea* scroll_area() const { return _scroll; }
    QPushButton* close_button() const { return _close_button; }

  signals:
    void copy_requested(const QString& text);
    void type_again_requested(const QString& text);
    void close_requested();

  private:
    QFrame* make_entry(const core::RecentDictation& entry);

    QLabel* _title = nullptr;
    QPushButton* _close_button = nullptr;
    QLabel* _empty_hint = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _list = nullptr;
    QVBoxLayout* _list_layout = nullptr;
    bool _typing = false;
};

}  // namespace velmora::gui
