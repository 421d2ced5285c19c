#include "gui/style_sheet.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QStyle>
#include <QWidget>

namespace velmora::gui {

// One rule per source line (long ones continue on the next), so that a change to one rule shows
// as a change to one place.
const char dark_stylesheet[] =
    // Window frame and labels.
    "QMainWindow { background-color: transparent; }\n"
    "#CentralFrame { background-color: #1E1E2E; border-radius: 12px; }\n"
    "QWidget { background-color: #1E1E2E; color: #E0E0E0;"
    " font-family: 'Inter', 'Segoe UI', Arial, sans-serif; font-size: 10pt; }\n"
    "QLabel { background-color: transparent; color: #E0E0E0; }\n"
    "#LoginTitle { font-size: 20pt; font-weight: 600; color: #FFFFFF; padding-bottom: 10px; }\n"
    "#LoginStatusLabel { font-size: 9pt; color: #A0A0A0; }\n"
    "#MicHelpText { color: #B0B0B0; font-size: 9pt; }\n"
    "#LabelTitleBar { color: #FFFFFF; font-weight: 600; font-size: 11pt; }\n"
    "#AccountLabel { color: #D8D8E0; font-size: 9pt; padding: 0 8px; }\n"
    "QFrame { border: none; }\n"
    "#FrameTop { background-color: #282A3A; border-top-left-radius: 12px;"
    " border-top-right-radius: 12px; }\n"
    "#FrameToggle { background-color: #282A3A; border-top-left-radius: 12px; }\n"
    "#FrameTopRight { background-color: #282A3A; border-top-right-radius: 12px; }\n"
    "#FrameCenter { background-color: transparent; }\n"
    "#FrameLeftMenu { background-color: #282A3A; border-bottom-left-radius: 12px; }\n"
    "#FrameContentRight { background-color: #2D2F41; border-bottom-right-radius: 12px; }\n"
    "#StackedWidget > QWidget { background-color: #2D2F41; }\n"
    "#LoadingView, #LoginView, #MicView { background-color: #2D2F41; }\n"
    // Buttons.
    "QPushButton { background-color: #3A3C52; color: #FFFFFF; border: none; border-radius: 6px;"
    " padding: 8px 15px; min-height: 32px; font-weight: 500; }\n"
    "QPushButton:hover { background-color: #4A4C62; }\n"
    "QPushButton:pressed { background-color: #2E3042; }\n"
    "QPushButton:disabled { background-color: #303240; color: #707070; }\n"
    // Message boxes: the default button stands out, and the check box (the update prompt's) shows
    // its square on the dark panel.
    "QMessageBox QPushButton:default { background-color: #6A0DAD; }\n"
    "QMessageBox QCheckBox { color: #E0E0E0; spacing: 8px; }\n"
    "QMessageBox QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px;"
    " border: 1px solid #7A7C92; background-color: #3A3C52; }\n"
    "QMessageBox QCheckBox::indicator:checked { background-color: #6A0DAD;"
    " border: 1px solid #7F00FF; }\n"
    "#ToggleMenuButton { background-position: center; background-repeat: no-repeat;"
    " border: none; background-color: #282A3A; border-top-left-radius: 12px;"
    " border-top-right-radius: 0px; border-bottom-left-radius: 0px;"
    " border-bottom-right-radius: 0px; padding: 0px; min-width: 45px; max-width: 45px; }\n"
    "#ToggleMenuButton:hover { background-color: #333545; }\n"
    "#ToggleMenuButton:pressed { background-color: #6A0DAD; }\n"
    "#FrameLeftMenu QPushButton { background-position: left center;"
    " background-repeat: no-repeat; border: none; background-color: #282A3A;"
    " text-align: left; padding-left: 40px; color: #E0E0E0; min-height: 45px;"
    " border-radius: 0px; font-weight: 500; }\n"
    "#FrameLeftMenu QPushButton:hover { background-color: #333545; color: #FFFFFF; }\n"
    "#FrameLeftMenu QPushButton:pressed { background-color: #6A0DAD; color: #FFFFFF; }\n"
    "#FrameLeftMenu QPushButton:disabled { background-color: #282A3A; color: #606060; }\n"
    "#FrameLeftMenu QPushButton[menuState=\"expanded\"] { text-align: left;"
    " padding-left: 10px; }\n"
    "#FrameLeftMenu QPushButton[menuState=\"collapsed\"] { text-align: center;"
    " padding-left: 15px; }\n"
    "#CollapseButton { background-color: transparent; border: none; border-radius: 14px;"
    " padding: 0px; min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; }\n"
    "#MinimizeButton { background-color: transparent; border: none; border-radius: 14px;"
    " padding: 0px; min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; }\n"
    "#AlwaysOnTopButton { background-color: transparent; border: none; border-radius: 14px;"
    " padding: 0px; min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; }\n"
    "#HistoryButton { background-color: transparent; border: none; border-radius: 14px;"
    " padding: 0px; min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; }\n"
    "#CollapseButton:hover, #MinimizeButton:hover, #AlwaysOnTopButton:hover,"
    " #HistoryButton:hover { background-color: rgba(255, 255, 255, 0.15); }\n"
    "#CollapseButton:pressed, #MinimizeButton:pressed, #AlwaysOnTopButton:pressed,"
    " #HistoryButton:pressed { background-color: rgba(255, 255, 255, 0.25); }\n"
    "#AlwaysOnTopButton:checked, #HistoryButton:checked {"
    " background-color: rgba(106, 0, 218, 0.3); }\n"
    "#AlwaysOnTopButton:checked:hover, #HistoryButton:checked:hover {"
    " background-color: rgba(106, 0, 218, 0.45); }\n"
    "#CollapseButton:disabled, #MinimizeButton:disabled, #AlwaysOnTopButton:disabled,"
    " #HistoryButton:disabled { background-color: transparent; }\n"
    "#LoginButton { background-color: #6A0DAD; color: white; font-weight: 600; border: none;"
    " border-radius: 8px; padding: 12px 25px; min-height: 45px; }\n"
    "#LoginButton:hover { background-color: #7F00FF; }\n"
    "#LoginButton:pressed { background-color: #5B009A; }\n"
    "#LoginButton:disabled { background-color: #4A2A6A; color: #A0A0A0; }\n"
    // Microphone button: its colours follow the dynamic property activeState.
    "#MicButton { border-radius: 45px; border: 3px solid #1A1A26; min-width: 90px;"
    " max-width: 90px; min-height: 90px; max-height: 90px; padding: 0px; color: white; }\n"
    "#MicButton[activeState=\"on\"] { background-color: #00C853; border-color: #00A040; }\n"
    "#MicButton[activeState=\"off\"] { background-color: #D32F2F; border-color: #A02020; }\n"
    "#MicButton[activeState=\"on\"]:hover { background-color: #00E05F;"
    " border-color: #00B050; }\n"
    "#MicButton[activeState=\"off\"]:hover { background-color: #E04040;"
    " border-color: #B03030; }\n"
    "#MicButton[activeState=\"on\"]:pressed { background-color: #00B04A; }\n"
    "#MicButton[activeState=\"off\"]:pressed { background-color: #C02020; }\n"
    "#MicButton:disabled { background-color: #404050; border-color: #303040; }\n"
    "#MicButton[activationRing=\"false\"][activeState=\"on\"] {"
    " border: 3px solid #00A040; }\n"
    "#MicButton[activationRing=\"false\"][activeState=\"off\"] {"
    " border: 3px solid #A02020; }\n"
    "#MicButton[activationRing=\"false\"]:disabled { border: 3px solid #303040; }\n"
    // Other widgets. The monospace face is Debian's DejaVu Sans Mono (fonts-dejavu-core, a
    // dependency of the package): the proprietary faces of other systems are not ours to name.
    "#LlmDisplayArea { background-color: #252735; color: #D0D0D0; border: 1px solid #3A3C52;"
    " border-radius: 8px; padding: 12px;"
    " font-family: 'DejaVu Sans Mono', monospace; font-size: 10pt; }\n"
    // The recent dictations panel: cards on the content area's colour, small buttons.
    "#HistoryPanel, #HistoryList, #HistoryScroll, #HistoryScroll > QWidget {"
    " background-color: #2D2F41; }\n"
    "#HistoryTitle { color: #FFFFFF; font-weight: 600; font-size: 11pt; }\n"
    "#HistoryEmptyHint { color: #A0A0A0; font-size: 9pt; padding: 20px; }\n"
    "#HistoryEntry { background-color: #252735; border: 1px solid #3A3C52;"
    " border-radius: 8px; }\n"
    "#HistoryEntryTime { color: #A0A0A0; font-size: 9pt; }\n"
    "#HistoryEntryTyped { color: #FFFFFF; }\n"
    "#HistoryEntryShown { color: #B0B0B0; font-size: 9pt; }\n"
    "#HistoryPanel QPushButton { padding: 2px 10px; min-height: 22px; border-radius: 5px;"
    " font-size: 9pt; }\n"
    "#HistoryScrollBar:vertical { background-color: #252735; width: 8px; border-radius: 4px;"
    " margin: 0px; }\n"
    "#HistoryScrollBar::handle:vertical { background-color: #4A4C62; border-radius: 4px;"
    " min-height: 24px; }\n"
    "#HistoryScrollBar::add-line:vertical, #HistoryScrollBar::sub-line:vertical {"
    " height: 0px; }\n"
    "#HistoryScrollBar::add-page:vertical, #HistoryScrollBar::sub-page:vertical {"
    " background: none; }\n"
    "QStatusBar { background-color: #282A3A; color: #C0C0C0; font-size: 9pt;"
    " border-bottom-left-radius: 12px; border-bottom-right-radius: 12px;"
    " border-top: 1px solid #3A3C52; min-height: 28px; padding-left: 10px; }\n"
    "QStatusBar::item { border: none; }\n"
    "QProgressDialog { background-color: #3A3C52; color: #E0E0E0; border-radius: 8px;"
    " padding: 15px; }\n"
    "QProgressDialog QLabel { background-color: transparent; color: #E0E0E0;"
    " font-weight: 500; }\n"
    "FloatingCircleWidget { background-color: transparent; }\n"
    "QToolTip { color: #FFFFFF; background-color: rgba(30, 30, 46, 230);"
    " border: 1px solid #4A4C62; border-radius: 6px; padding: 6px 8px; font-size: 9pt; }\n";

void repolish(QWidget* widget) {
    if (widget == nullptr) return;
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

void apply_application_style() {
    qApp->setStyleSheet(QString::fromUtf8(dark_stylesheet));
    QPalette palette = QApplication::palette();
    const QColor link(0xB3, 0x88, 0xFF);
    palette.setColor(QPalette::Link, link);
    palette.setColor(QPalette::LinkVisited, link);
    QApplication::setPalette(palette);
}

}  // namespace velmora::gui
