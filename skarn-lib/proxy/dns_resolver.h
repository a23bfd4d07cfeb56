#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

// The resolver interface that connect operations, connectors and the HTTP
// client receive. The DNS subsystem provides the real resolver (cache,
// upstreams, fake IP); this interface is all the rest of the engine sees.
namespace skarn::dns {

namespace asio = boost::asio;

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;

  // A lookup of either family. `enhanced` off asks for a plain lookup (no
  // fake IP), which is what outbounds dialing a real server use. Nothing
  // found is an empty optional, not an error.
  virtual asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host,
                                                                           bool enhanced) = 0;
  virtual asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(
      std::string host, bool enhanced) = 0;
  virtual asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(
      std::string host, bool enhanced) = 0;
  // Whether IPv6 answers are wanted at all.
  virtual bool ipv6() const { return false; }

  // Fake-IP and cache views the dispatcher uses; a resolver without a
  // fake-IP pool keeps the defaults.
  virtual bool fake_ip_enabled() const { return false; }
  virtual asio::awaitable<bool> is_fake_ip(asio::ip::address ip) { co_return false; }
  virtual asio::awaitable<bool> fake_ip_exists(asio::ip::address ip) { co_return false; }
  virtual asio::awaitable<std::optional<std::string>> reverse_lookup(asio::ip::address ip) {
    co_return std::nullopt;
  }
  virtual asio::awaitable<std::optional<std::string>> cached_for(asio::ip::address ip) {
    co_return std::nullopt;
  }
  // Resets every upstream client (network change).
  virtual asio::awaitable<void> reset_clients() { co_return; }
};

using DnsResolverPtr = std::shared_ptr<DnsResolver>;

}  // namespace skarn::dns
