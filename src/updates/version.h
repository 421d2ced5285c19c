#pragma once

// Version texts in the standard Python packaging scheme (PEP 440): an optional "v", an optional
// epoch ("1!"), release numbers, a pre-release (a, b, rc and their spellings alpha, beta, c, pre,
// preview), a post-release (.postN, -N, rev, r), a development release (.devN) and a local label
// (+abc.5), case-insensitive, surrounding blanks ignored. Ordered as that scheme orders them:
// 1.0.dev0 < 1.0a1.dev1 < 1.0a1 < 1.0a1.post1 < 1.0rc1 < 1.0 < 1.0+local < 1.0.post1, and
// 1.0 == 1.0.0. Numbers may be of any length; they are compared as numbers, not as texts.

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace velmora::updates {

// The text is not a version, e.g. "Invalid version: 'next'".
class InvalidVersion : public base::Error {
  public:
    using base::Error::Error;
};

// Version texts from outside longer than this are refused rather than parsed.
inline constexpr std::size_t MAX_VERSION_TEXT_LENGTH = 256;

class Version {
  public:
    // Throws InvalidVersion when `text` is not a version text.
    explicit Version(std::string_view text);

    // The normalised form: "1!1.0rc1.post2.dev3+abc.5"; "V1.0-ALPHA" gives "1.0a0".
    std::string str() const;

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) {
        return (a <=> b) == std::strong_ordering::equal;
    }

  private:
    // Numbers are kept as decimal digit texts without leading zeros ("0" for zero).
    using Number = std::string;
    enum class PreKind { a = 0, b = 1, rc = 2 };

    Number _epoch = "0";
    std::vector<Number> _release;
    bool _has_pre = false;
    PreKind _pre_kind = PreKind::a;
    Number _pre_number;
    bool _has_post = false;
    Number _post_number;
    bool _has_dev = false;
    Number _dev_number;
    std::vector<std::string> _local;  // lower-case segments; empty: no local label
};

}  // namespace velmora::updates
