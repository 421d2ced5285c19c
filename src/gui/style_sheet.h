#pragma once

// The application's one style sheet and the helper that makes property-dependent rules of it
// take effect.

class QWidget;

namespace velmora::gui {

// The dark look of every window, applied to the whole application at start-up. Rules select
// widgets by object name, so the windows' object names are part of its contract; rules of equal
// specificity are ordered so that the later one wins (a disabled microphone button is grey
// whatever its `activeState`).
extern const char dark_stylesheet[];

// Gives the application its look: the style sheet above, and link colours that read on the dark
// panels (rich-text links take the application palette's link colour, which no style sheet rule
// reaches).
void apply_application_style();

// Re-applies the style of `widget` (unpolish, then polish, then repaint). Qt evaluates property
// selectors such as [activeState="on"] only while polishing, so a dynamic property change shows
// only after this.
void repolish(QWidget* widget);

}  // namespace velmora::gui
