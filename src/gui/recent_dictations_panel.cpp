#include "gui/recent_dictations_panel.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "gui/style_sheet.h"
#include "gui/texts.h"

namespace velmora::gui {
namespace {

// A tooltip is a preview: past this many characters the rest is left out.
constexpr qsizetype MAX_TOOLTIP_CHARS = 2000;

QString entry_time(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count());
    // A session may run past midnight: an entry of another day says which.
    if (local.date() == QDate::currentDate()) return local.toString(QStringLiteral("HH:mm"));
    return local.toString(QStringLiteral("d MMM HH:mm"));
}

QPushButton* small_button(const QString& text, const char* object_name, const QString& tooltip,
                          QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(object_name));
    button->setToolTip(tooltip);
    // A click must not move the focus inside the window; where the keyboard focus goes when
    // typing is asked for is decided by the focus hand-back alone.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OneLineText

OneLineText::OneLineText(const QString& text, QWidget* parent)
    : QLabel(parent), _full(text), _line(text.simplified()) {
    setTextFormat(Qt::PlainText);
    // The width comes from the panel, never from the text: a long answer must not widen the
    // window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setMinimumWidth(0);
    setToolTip(tooltip_for(text));
    refit();
}

QString OneLineText::tooltip_for(const QString& text) {
    QString shown = text.left(MAX_TOOLTIP_CHARS);
    if (shown.size() < text.size()) shown += QChar(0x2026);
    // Qt takes a tooltip that looks like markup for rich text; escaped into rich text of its
    // own, the text shows as the characters it holds, its blanks and line breaks kept and its
    // lines wrapped.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + html_escaped(shown) +
           QStringLiteral("</p>");
}

void OneLineText::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void OneLineText::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The style sheet's font arrives with the polish.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
}

void OneLineText::refit() {
    const QString fitted = fontMetrics().elidedText(_line, Qt::ElideRight, std::max(0, width()));
    if (fitted != text()) setText(fitted);
}

// ---------------------------------------------------------------------------------------------
// RecentDictationsPanel

RecentDictationsPanel::RecentDictationsPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("HistoryPanel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 10, 15, 10);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    _title = new QLabel(QStringLiteral("Recent dictations"), this);
    _title->setObjectName(QStringLiteral("HistoryTitle"));
    header->addWidget(_title);
    header->addStretch(1);
    _close_button = small_button(QStringLiteral("Close"), "HistoryCloseButton",
                                 QStringLiteral("Back to the microphone"), this);
    connect(_close_button, &QPushButton::clicked, this, &RecentDictationsPanel::close_requested);
    header->addWidget(_close_button);
    layout->addLayout(header);

    _empty_hint = new QLabel(this);
    _empty_hint->setObjectName(QStringLiteral("HistoryEmptyHint"));
    _empty_hint->setTextFormat(Qt::PlainText);
    _empty_hint->setWordWrap(true);
    _empty_hint->setAlignment(Qt::AlignCenter);
    _empty_hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(_empty_hint, 1);

    _scroll = new QScrollArea(this);
    _scroll->setObjectName(QStringLiteral("HistoryScroll"));
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->verticalScrollBar()->setObjectName(QStringLiteral("HistoryScrollBar"));
    // The scroll area's constructor already styled its bar (sizing it polishes it), before the
    // bar had the name its rules select.
    repolish(_scroll->verticalScrollBar());
    _list = new QWidget;
    _list->setObjectName(QStringLiteral("HistoryList"));
    _list_layout = new QVBoxLayout(_list);
    _list_layout->setContentsMargins(0, 0, 4, 0);
    _list_layout->setSpacing(8);
    _list_layout->addStretch(1);
    _scroll->setWidget(_list);
    layout->addWidget(_scroll, 1);

    show_entries({}, true);
}

void RecentDictationsPanel::show_entries(const std::vector<core::RecentDictation>& entries,
                                         bool keeping) {
    // Rebuilt whole: at most fifty entries, and a change comes once per dictation.
    for (QFrame* old : this->entries()) delete old;
    int row = 0;
    for (const auto& entry : entries) _list_layout->insertWidget(row++, make_entry(entry));

    _empty_hint->setText(
        keeping ? QStringLiteral("Nothing dictated yet. The last %1 results show here until you "
                                 "log out; they are kept in memory only, never saved.")
                      .arg(core::RecentDictations::CAPACITY)
                : QStringLiteral("Keeping recent dictations is off (Settings, This Computer)."));
    _empty_hint->setVisible(entries.empty());
    _scroll->setVisible(!entries.empty());
}

QList<QFrame*> RecentDictationsPanel::entries() const {
    return _list->findChildren<QFrame*>(QStringLiteral("HistoryEntry"), Qt::FindDirectChildrenOnly);
}

void RecentDictationsPanel::set_typing(bool typing) {
    _typing = typing;
    for (QPushButton* button :
         _list->findChildren<QPushButton*>(QStringLiteral("HistoryTypeAgainButton"))) {
        button->setEnabled(!typing && button->property("hasText").toBool());
    }
}

QFrame* RecentDictationsPanel::make_entry(const core::RecentDictation& entry) {
    auto* frame = new QFrame(_list);
    frame->setObjectName(QStringLiteral("HistoryEntry"));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);

    const QString typed = QString::fromStdString(entry.typed);
    const bool has_text = !typed.trimmed().isEmpty();

    auto* top = new QHBoxLayout;
    auto* time = new QLabel(entry_time(entry.at), frame);
    time->setObjectName(QStringLiteral("HistoryEntryTime"));
    top->addWidget(time);
    top->addStretch(1);
    auto* copy = small_button(QStringLiteral("Copy"), "HistoryCopyButton",
                              QStringLiteral("Put the typed text on the clipboard"), frame);
    auto* again =
        small_button(QStringLiteral("Type again"), "HistoryTypeAgainButton",
                     QStringLiteral("Type the text into the application you were using"), frame);
    copy->setEnabled(has_text);
    again->setProperty("hasText", has_text);
    again->setEnabled(has_text && !_typing);
    connect(copy, &QPushButton::clicked, this, [this, typed] { emit copy_requested(typed); });
    connect(again, &QPushButton::clicked, this,
            [this, typed] { emit type_again_requested(typed); });
    top->addWidget(copy);
    top->addWidget(again);
    layout->addLayout(top);

    auto* typed_line = new OneLineText(typed, frame);
    typed_line->setObjectName(QStringLiteral("HistoryEntryTyped"));
    layout->addWidget(typed_line);
    auto* shown_line = new OneLineText(QString::fromStdString(entry.shown), frame);
    shown_line->setObjectName(QStringLiteral("HistoryEntryShown"));
    layout->addWidget(shown_line);
    return frame;
}

}  // namespace velmora::gui
