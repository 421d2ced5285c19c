/*
 * Holds the build's version macro as one linkable string.
 */
#include "updates/app_version.h"

namespace velmora::updates {

// The macro must expand to a quoted literal; bare 0.1.0 would not compile.
const char APP_VERSION[] = VELMORA_APP_VERSION;

}  // namespace velmora::updates
