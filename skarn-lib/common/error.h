#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace skarn {

// The one error value of the configuration and the engine core. It owns its
// payload and is moved up the call chain; its display text is what logs and
// the C interface show.
class SkarnError {
 public:
  enum class Kind {
    IpNet,
    Io,
    InvalidConfig,
    ProfileError,
    DNSError,
    DNSServerError,
    Crypto,
    Operation,
    Other,
  };

  static SkarnError ip_net() { return SkarnError(Kind::IpNet, {}); }
  // An operating-system or runtime I/O failure. `message` is the error's own
  // text; when empty, the error code's message is used.
  static SkarnError io(std::error_code code, std::string message = {});
  // An I/O failure from errno.
  static SkarnError io_errno(int err, std::string context = {});
  static SkarnError invalid_config(std::string text) {
    return SkarnError(Kind::InvalidConfig, std::move(text));
  }
  static SkarnError profile(std::string text) {
    return SkarnError(Kind::ProfileError, std::move(text));
  }
  static SkarnError dns(std::string text) { return SkarnError(Kind::DNSError, std::move(text)); }
  // A failure of the DNS server front end, carried by its own display text.
  static SkarnError dns_server(std::string display) {
    return SkarnError(Kind::DNSServerError, std::move(display));
  }
  static SkarnError crypto(std::string text) { return SkarnError(Kind::Crypto, std::move(text)); }
  static SkarnError operation(std::string text) {
    return SkarnError(Kind::Operation, std::move(text));
  }
  // Any other error, shown by its own display text.
  static SkarnError other(std::string display) { return SkarnError(Kind::Other, std::move(display)); }

  Kind kind() const { return kind_; }
  // The payload text (the sentence, or the wrapped error's own text).
  const std::string& text() const { return text_; }
  std::error_code io_code() const { return code_; }

  // The text logs and the host interface show.
  std::string display() const;
  // Kind name and payload, e.g. InvalidConfig("duplicated proxy name: a").
  std::string debug() const;

  static std::string_view kind_name(Kind kind);

  bool operator==(const SkarnError& other) const = default;

 private:
  SkarnError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

}  // namespace skarn

template <>
struct fmt::formatter<skarn::SkarnError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const skarn::SkarnError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
