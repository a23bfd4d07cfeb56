/*
 * Converts listen addresses between text and family plus network-order bytes. Parsing tries the
 * fixed spellings first, then IPv4, then IPv6; the YAML reader wraps it and adds the node's path
 * to an error.
 */
#include "skarn-lib/config/bind_address.h"

#include <arpa/inet.h>

#include <algorithm>

#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

bool BindAddress::is_unspecified() const {
  // For V4 only the first four bytes count; the rest of the array is unused.
  size_t n = is_v4() ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](uint8_t b) { return b == 0; });
}

std::string BindAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof(buf));
  return buf;
}

Result<BindAddress> parse_bind_address(std::string_view text) {
  if (text == "*") return BindAddress::v4_any();
  if (text == "localhost") return BindAddress{BindAddress::Family::V4, {127, 0, 0, 1}};
  if (text == "[::]" || text == "::") return BindAddress::v6_any();
  std::string s(text);
  BindAddress out;
  if (s.find('\0') == std::string::npos) {
    // `out` starts as V4, so only the IPv6 branch has to set the family.
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
      out.family = BindAddress::Family::V6;
      return out;
    }
  }
  return SkarnError::invalid_config("Invalid BindAddress value " + s);
}

Result<BindAddress> read_bind_address(const yaml::Node& node, const yaml::Path& path) {
  SKARN_TRY(std::string text, yaml::read_string(node, path));
  auto address = parse_bind_address(text);
  if (!address.ok()) return yaml::read_error(path, node, address.error().text());
  return address;
}

}  // namespace skarn::config
