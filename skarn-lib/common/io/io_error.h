#pragma once

#include <string>
#include <system_error>

#include "skarn-lib/common/error.h"

namespace skarn {

// The kinds of I/O failure that engine operations report besides the
// operating system's own codes: protocol refusals are Other ("REJECT"), bad
// addresses and options InvalidInput.
enum class IoKind : int {
  Other = 1,
  InvalidInput = 2,
  TimedOut = 3,
  UnexpectedEof = 4,
  BrokenPipe = 5,
};

const std::error_category& io_kind_category();
std::error_code make_error_code(IoKind kind);

// An Io SkarnError of the given kind whose display text is `text`.
SkarnError io_error(IoKind kind, std::string text);

}  // namespace skarn

template <>
struct std::is_error_code_enum<skarn::IoKind> : std::true_type {};
