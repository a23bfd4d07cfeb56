#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace skarn::config {

// The parts of a nameserver URL that the DNS settings use, read the way a
// browser's URL parser reads them: tabs and newlines are dropped, the scheme
// is lower-cased, "https" has a special-scheme host (IDNA, the short IPv4
// forms), every other scheme an opaque host. Path and user information are
// read over and dropped.
struct NameserverUrl {
  std::string scheme;
  // Absent when the URL has no host ("udp:x", "udp://").
  std::optional<std::variant<boost::asio::ip::address, std::string>> host;
  std::optional<uint16_t> port;   // explicit port (none when it is the scheme's default)
  std::optional<std::string> query;  // without '?', percent-encoded as the URL parser does
  std::optional<std::string> fragment;  // without '#', as written (hosts with one authority only)
};

// Nothing when the text is not a URL.
std::optional<NameserverUrl> parse_nameserver_url(std::string_view text);

}  // namespace skarn::config
