// The update information, read in process by the functions the checker reads it with: the input
// is the body of the update endpoint's answer, as in update_info, which sends the same inputs
// over HTTP, judged against version 0.1.0. The reading must agree with the version order, refuse
// only information that is not an object with UpdateInfoError, and the download link it names
// goes through the download's file-name rule, which must never leave the download folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updates/update_checker.h"

namespace {

namespace updates = velmora::updates;
using Outcome = updates::UpdateInfoReading::Outcome;

void check_file_name(const std::string& url) {
    try {
        const auto name = updates::download_file_name(url);
        if (name.empty() || name == "." || name == ".." ||
            name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
            std::abort();
        }
    } catch (const velmora::base::Error&) {
        // Not a URL: the download is refused.
    }
}

void check_reading(const updates::Json& info) {
    static const updates::Version current("0.1.0");
    try {
        const auto reading = updates::read_update_info(info, current);
        switch (reading.outcome) {
            case Outcome::empty:
            case Outcome::no_latest_version:
                if (reading.latest) std::abort();
                break;
            case Outcome::invalid_latest_version:
                if (reading.latest || reading.problem.empty()) std::abort();
                break;
            case Outcome::newer:
            case Outcome::not_newer:
                if (!reading.latest) std::abort();
                if ((*reading.latest > current) != (reading.outcome == Outcome::newer)) {
                    std::abort();
                }
                break;
        }
        if (reading.outcome != Outcome::empty && !info.is_object()) std::abort();
        if (info.is_object()) {
            const auto link = info.find("download_url");
            if (link != info.end() && link->is_string()) check_file_name(link->get<std::string>());
        }
    } catch (const updates::UpdateInfoError&) {
        if (info.is_object()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        check_reading(updates::parse_update_info(body));
    } catch (const updates::UpdateInfoError&) {
        std::abort();  // parsing alone never judges
    } catch (const velmora::base::Error&) {
        // Not JSON within the limits: the check ends without information.
    }
    check_file_name(body);
    return 0;
}
