/*
 * Gives IoKind values their own std::error_category, so they travel as ordinary std::error_code
 * values inside a SkarnError. io_error() pairs such a code with the caller's text.
 */
#include "skarn-lib/common/io/io_error.h"

namespace skarn {

namespace {

class IoKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "skarn.io"; }
  std::string message(int value) const override {
    switch (static_cast<IoKind>(value)) {
      case IoKind::Other: return "other error";
      case IoKind::InvalidInput: return "invalid input parameter";
      case IoKind::TimedOut: return "timed out";
      case IoKind::UnexpectedEof: return "unexpected end of file";
      case IoKind::BrokenPipe: return "broken pipe";
    }
    return "other error";
  }
  // Lets a code of this category compare equal to a standard condition, for example TimedOut to
  // std::errc::timed_out.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<IoKind>(value)) {
      case IoKind::InvalidInput: return std::errc::invalid_argument;
      case IoKind::TimedOut: return std::errc::timed_out;
      case IoKind::BrokenPipe: return std::errc::broken_pipe;
      // Other and UnexpectedEof map to themselves and match no std::errc value.
      default: return {value, *this};
    }
  }
};

}  // namespace

const std::error_category& io_kind_category() {
  // Categories compare by address, so the codes must share this single instance.
  static const IoKindCategory category;
  return category;
}

std::error_code make_error_code(IoKind kind) { return {static_cast<int>(kind), io_kind_category()}; }

SkarnError io_error(IoKind kind, std::string text) {
  return SkarnError::io(make_error_code(kind), std::move(text));
}

}  // namespace skarn
