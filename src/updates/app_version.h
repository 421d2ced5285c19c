#pragma once

// The application's version text ("0.1.0"). Its one definition is the project version in the
// top-level CMakeLists.txt.

namespace velmora::updates {

extern const char APP_VERSION[];

}  // namespace velmora::updates
