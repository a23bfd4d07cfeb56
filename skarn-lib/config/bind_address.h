#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config {

// The listen address of the port listeners: family and bytes.
struct BindAddress {
  enum class Family : uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // V4 uses the first four

  static BindAddress v4_any() { return {}; }
  static BindAddress v6_any() { return {Family::V6, {}}; }
  bool is_v4() const { return family == Family::V4; }
  bool is_unspecified() const;
  // "0.0.0.0", "::", "127.0.0.1" ...
  std::string to_string() const;

  bool operator==(const BindAddress&) const = default;
};

// "*" (0.0.0.0), "localhost" (127.0.0.1), "[::]" or "::" (IPv6 unspecified),
// else an IPv4 or IPv6 address; any other text fails with
// "Invalid BindAddress value <text>".
Result<BindAddress> parse_bind_address(std::string_view text);

// The field reader of `bind-address`: a text, then parse_bind_address.
Result<BindAddress> read_bind_address(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config
