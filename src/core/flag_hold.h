#pragma once

namespace velmora::core::detail {

// Clears a flag when the operation that set it ends, also by an error or a cancel.
class FlagHold {
  public:
    explicit FlagHold(bool& flag) : _flag(flag) { _flag = true; }
    FlagHold(const FlagHold&) = delete;
    FlagHold& operator=(const FlagHold&) = delete;
    ~FlagHold() { _flag = false; }

  private:
    bool& _flag;
};

}  // namespace velmora::core::detail
