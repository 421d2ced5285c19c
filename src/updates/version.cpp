#include "updates/version.h"

#include <algorithm>
#include <optional>

namespace velmora::updates {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_lower_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z');
}
bool is_separator(char c) {
    return c == '.' || c == '-' || c == '_';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text as an error message quotes it: control bytes escaped, so it stays one plain line.
std::string quoted(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string strip_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Both without leading zeros: the longer is the greater, equal lengths compare as texts.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_texts(const std::string& a, const std::string& b) {
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A cursor over the lower-cased text; every match either advances or leaves it where it was.
class Scanner {
  public:
    explicit Scanner(std::string text) : _text(std::move(text)) {}

    bool at_end() const { return _pos == _text.size(); }
    char peek(std::size_t ahead = 0) const {
        return _pos + ahead < _text.size() ? _text[_pos + ahead] : '\0';
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++_pos;
        return true;
    }
    bool take(std::string_view word) {
        if (_text.compare(_pos, word.size(), word) != 0) return false;
        _pos += word.size();
        return true;
    }
    void take_separator() {
        if (is_separator(peek())) ++_pos;
    }
    std::optional<std::string> digits() {
        const auto start = _pos;
        while (is_digit(peek())) ++_pos;
        if (_pos == start) return std::nullopt;
        return strip_zeros(std::string_view(_text).substr(start, _pos - start));
    }
    std::size_t pos() const { return _pos; }
    void rewind(std::size_t pos) { _pos = pos; }

  private:
    std::string _text;
    std::size_t _pos = 0;
};

}  // namespace

Version::Version(std::string_view text) {
    if (text.size() > MAX_VERSION_TEXT_LENGTH) {
        throw InvalidVersion("Invalid version: " + quoted(text.substr(0, 32)) +
                             "... is longer than " + std::to_string(MAX_VERSION_TEXT_LENGTH) +
                             " characters");
    }
    const auto invalid = [text] { return InvalidVersion("Invalid version: " + quoted(text)); };

    std::string_view body = text;
    while (!body.empty() && is_blank(body.front())) body.remove_prefix(1);
    while (!body.empty() && is_blank(body.back())) body.remove_suffix(1);
    std::string lowered(body);
    // Only ASCII letters fold; any other byte is refused below, so "1.0+İ" never becomes valid.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Scanner s(std::move(lowered));

    s.take('v');

    // Epoch: digits followed by "!"; without the "!" the digits begin the release.
    const auto before_epoch = s.pos();
    if (auto epoch = s.digits(); epoch && s.take('!')) {
        _epoch = *epoch;
    } else {
        s.rewind(before_epoch);
    }

    auto first = s.digits();
    if (!first) throw invalid();
    _release.push_back(*first);
    while (s.peek() == '.' && is_digit(s.peek(1))) {
        s.take('.');
        auto number = s.digits();
        if (!number) throw invalid();
        _release.push_back(*number);
    }

    // Pre-release: [-_.] label [-_.] number, the number 0 when absent. Longer spellings are tried
    // before their prefixes ("alpha" before "a"); no shorter match could make a text valid that
    // the longer one made invalid, since what follows a label never starts with a letter of it.
    {
        const auto start = s.pos();
        s.take_separator();
        static constexpr std::pair<std::string_view, PreKind> LABELS[] = {
            {"alpha", PreKind::a}, {"a", PreKind::a},        {"beta", PreKind::b},
            {"b", PreKind::b},     {"preview", PreKind::rc}, {"pre", PreKind::rc},
            {"c", PreKind::rc},    {"rc", PreKind::rc},
        };
        bool matched = false;
        for (const auto& [label, kind] : LABELS) {
            if (s.take(label)) {
                matched = true;
                _has_pre = true;
                _pre_kind = kind;
                break;
            }
        }
        if (matched) {
            // A separator after the label belongs to the pre-release even without a number.
            s.take_separator();
            auto n = s.digits();
            _pre_number = n ? *n : "0";
        } else {
            s.rewind(start);
        }
    }

    // Post-release: "-N", or [-_.] (post|rev|r) [-_.] number.
    {
        const auto start = s.pos();
        if (s.peek() == '-' && is_digit(s.peek(1))) {
            s.take('-');
            auto number = s.digits();
            if (!number) throw invalid();
            _has_post = true;
            _post_number = *number;
        } else {
            s.take_separator();
            if (s.take("post") || s.take("rev") || s.take("r")) {
                _has_post = true;
                s.take_separator();
                auto n = s.digits();
                _post_number = n ? *n : "0";
            } else {
                s.rewind(start);
            }
        }
    }

    // Development release: [-_.] dev [-_.] number.
    {
        const auto start = s.pos();
        s.take_separator();
        if (s.take("dev")) {
            _has_dev = true;
            s.take_separator();
            auto n = s.digits();
            _dev_number = n ? *n : "0";
        } else {
            s.rewind(start);
        }
    }

    // Local label: "+" then alphanumeric segments joined by [-_.].
    if (s.take('+')) {
        std::string segment;
        while (true) {
            const char c = s.peek();
            if (is_lower_alnum(c)) {
                segment += c;
                s.take(c);
            } else if (is_separator(c) && !segment.empty()) {
                _local.push_back(all_digits(segment) ? strip_zeros(segment) : std::move(segment));
                segment.clear();
                s.take(c);
            } else {
                break;
            }
        }
        if (segment.empty()) throw invalid();  // "1.0+", "1.0+a.", "1.0++"
        _local.push_back(all_digits(segment) ? strip_zeros(segment) : std::move(segment));
    }

    if (!s.at_end()) throw invalid();
}

std::string Version::str() const {
    std::string out;
    if (_epoch != "0") out += _epoch + "!";
    for (std::size_t i = 0; i < _release.size(); ++i) {
        if (i > 0) out += '.';
        out += _release[i];
    }
    if (_has_pre) {
        out += _pre_kind == PreKind::a ? "a" : (_pre_kind == PreKind::b ? "b" : "rc");
        out += _pre_number;
    }
    if (_has_post) out += ".post" + _post_number;
    if (_has_dev) out += ".dev" + _dev_number;
    for (std::size_t i = 0; i < _local.size(); ++i) out += (i == 0 ? "+" : ".") + _local[i];
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = compare_numbers(a._epoch, b._epoch); std::is_neq(c)) return c;

    // Release numbers without trailing zeros: 1.0 == 1.0.0.
    const auto significant = [](const std::vector<std::string>& release) {
        std::size_t n = release.size();
        while (n > 0 && release[n - 1] == "0") --n;
        return n;
    };
    const auto na = significant(a._release);
    const auto nb = significant(b._release);
    for (std::size_t i = 0; i < std::min(na, nb); ++i) {
        if (auto c = compare_numbers(a._release[i], b._release[i]); std::is_neq(c)) return c;
    }
    if (na != nb) return na <=> nb;

    // Pre-release rank: a development release of a final version (1.0.dev0) comes before every
    // pre-release of it; a version without a pre-release comes after them all.
    const auto pre_rank = [](const Version& v) {
        if (v._has_pre) return 1;
        if (!v._has_post && v._has_dev) return 0;
        return 2;
    };
    if (auto c = pre_rank(a) <=> pre_rank(b); std::is_neq(c)) return c;
    if (a._has_pre) {
        if (auto c = a._pre_kind <=> b._pre_kind; std::is_neq(c)) return c;
        if (auto c = compare_numbers(a._pre_number, b._pre_number); std::is_neq(c)) return c;
    }

    // No post-release sorts before any post-release.
    if (auto c = a._has_post <=> b._has_post; std::is_neq(c)) return c;
    if (a._has_post) {
        if (auto c = compare_numbers(a._post_number, b._post_number); std::is_neq(c)) return c;
    }

    // No development release sorts after any development release.
    if (auto c = b._has_dev <=> a._has_dev; std::is_neq(c)) return c;
    if (a._has_dev) {
        if (auto c = compare_numbers(a._dev_number, b._dev_number); std::is_neq(c)) return c;
    }

    // Local labels: none sorts first; then segment by segment, where a numeric segment is greater
    // than any alphanumeric one, numbers compare as numbers and the rest as texts; a label that
    // is a prefix of another sorts first.
    for (std::size_t i = 0; i < std::min(a._local.size(), b._local.size()); ++i) {
        const auto& x = a._local[i];
        const auto& y = b._local[i];
        const bool x_number = all_digits(x);
        const bool y_number = all_digits(y);
        if (x_number != y_number) return x_number <=> y_number;
        const auto c = x_number ? compare_numbers(x, y) : compare_texts(x, y);
        if (std::is_neq(c)) return c;
    }
    return a._local.size() <=> b._local.size();
}

}  // namespace velmora::updates
