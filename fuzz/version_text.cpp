// The update information names the newest version as text from the backend; it is parsed as a
// PEP 440 version and compared with the running one. Any text must parse or be refused with
// InvalidVersion, and a parsed version must survive its own normalised form: parsing str() gives
// an equal version with the same str().

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using velmora::updates::InvalidVersion;
    using velmora::updates::Version;
    try {
        const Version version(text);
        const std::string normal = version.str();
        const Version again(normal);
        if (!(again == version) || again.str() != normal) std::abort();
        static const Version running("0.1.0");
        const auto order = version <=> running;
        const auto reverse = running <=> version;
        if (std::is_neq(order) && order == reverse) std::abort();
    } catch (const InvalidVersion&) {
        // A refusal is an answer.
    }
    return 0;
}
