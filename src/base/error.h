#pragma once

// The base of the project's own errors. Small on purpose: every layer throws these, and a header
// that declares a thrown type must not pull in more than the type.

#include <stdexcept>
#include <string>

namespace velmora::base {

// Where an error was thrown. (clang 14 with libstdc++ 12 has no std::source_location; the
// builtins behind it work as default arguments in both compilers.)
struct ThrowSite {
    const char* file = __builtin_FILE();
    int line = __builtin_LINE();
    const char* function = __builtin_FUNCTION();
};

// Base of the project's own errors: remembers where it was thrown, for the log's trace lines.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message, ThrowSite where = ThrowSite{})
        : std::runtime_error(message), _where(where) {}
    const ThrowSite& where() const { return _where; }

  private:
    ThrowSite _where;
};

}  // namespace velmora::base
