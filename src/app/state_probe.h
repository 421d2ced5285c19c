#pragma once

// A read-only description of what the application shows, for end-to-end tests that drive the
// real program from another process: they act through the window system as a person does
// (clicks and keys) and read here what came of it. It is answered on the instance channel only
// when the program was started with VELMORA_TEST_PROBE=1; it never changes anything.

#include <QByteArray>

namespace velmora::gui {
class MainWindow;
}

namespace velmora::app {

// True when the environment enables the description (VELMORA_TEST_PROBE=1).
bool state_probe_enabled();

// One line of compact JSON: the main window's view, its display and status texts, whether the
// microphone records, the circle and bubble, the visible top-level windows and the visible
// widgets that a test may act on, with their global screen rectangles. `window` may be null
// (before it exists, or after a failed start).
QByteArray describe_state(const gui::MainWindow* window);

}  // namespace velmora::app
