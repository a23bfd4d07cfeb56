/*
 * Builds I/O errors from error codes or errno values and renders errors as text. Both I/O
 * factories end in io(), which stores the code beside the message. display() gives the sentence
 * for users, with a prefix for some kinds, while debug() gives the kind name and the quoted
 * payload.
 */
#include "skarn-lib/common/error.h"

#include <cstring>

namespace skarn {

SkarnError SkarnError::io(std::error_code code, std::string message) {
  if (message.empty()) {
    message = code.message();
  }
  SkarnError e(Kind::Io, std::move(message));
  e.code_ = code;
  return e;
}

// With err 2 and context "failed to open a", the text is "failed to open a: No such file or
// directory (os error 2)".
SkarnError SkarnError::io_errno(int err, std::string context) {
  std::string message = std::strerror(err);
  message += fmt::format(" (os error {})", err);
  if (!context.empty()) {
    message = context + ": " + message;
  }
  // The message is never empty here, so io() keeps it as built.
  return io(std::error_code(err, std::generic_category()), std::move(message));
}

std::string_view SkarnError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::IpNet: return "IpNet";
    case Kind::Io: return "Io";
    case Kind::InvalidConfig: return "InvalidConfig";
    case Kind::ProfileError: return "ProfileError";
    case Kind::DNSError: return "DNSError";
    case Kind::DNSServerError: return "DNSServerError";
    case Kind::Crypto: return "Crypto";
    case Kind::Operation: return "Operation";
    case Kind::Other: return "Other";
  }
  // Reached only by a value outside the enum.
  return "Other";
}

std::string SkarnError::display() const {
  switch (kind_) {
    case Kind::IpNet: return "invalid IP address syntax";
    case Kind::Io: return text_;
    case Kind::InvalidConfig: return "invalid config: " + text_;
    case Kind::ProfileError: return "profile error: " + text_;
    case Kind::DNSError: return "dns error: " + text_;
    case Kind::DNSServerError: return text_;
    case Kind::Crypto: return "crypto error: " + text_;
    case Kind::Operation: return "operation error: " + text_;
    case Kind::Other: return text_;
  }
  return text_;
}

std::string SkarnError::debug() const {
  // ip_net() stores an empty payload, so a fixed text stands in for it.
  if (kind_ == Kind::IpNet) {
    return "IpNet(AddrParseError)";
  }
  std::string escaped;
  for (char c : text_) {
    // Quotes and backslashes are escaped so that the payload's end stays recognisable.
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("{}(\"{}\")", kind_name(kind_), escaped);
}

}  // namespace skarn
