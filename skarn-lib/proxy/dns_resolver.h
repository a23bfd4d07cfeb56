#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"

// The resolver interface that the dispatcher, the router, outbounds,
// connectors, the HTTP client and the DNS answering receive. Two
// implementations stand behind it: the engine's own resolver (hosts, cache,
// upstreams, fake IP) when the profile's DNS section is enabled, and the
// resolver over the operating system's lookup otherwise. One is shared per
// engine and used concurrently.
namespace skarn::dns {

namespace asio = boost::asio;

enum class ResolverKind : std::uint8_t { Enhanced = 0, System = 1 };

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;

  // A lookup of either family. An IP literal is answered as it is, without
  // any lookup. `enhanced` asks for fake-IP treatment; only the engine's
  // resolver honours it, and only for IPv4. Nothing found is an empty
  // optional, not an error.
  virtual asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host,
                                                                           bool enhanced) = 0;
  // Lookups that answer only addresses of their family.
  virtual asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(
      std::string host, bool enhanced) = 0;
  virtual asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(
      std::string host, bool enhanced) = 0;

  // The name the engine's DNS server answered with this real address a
  // moment ago, if any.
  virtual asio::awaitable<std::optional<std::string>> cached_for(asio::ip::address) {
    co_return std::nullopt;
  }
  // Answers a whole query message. A resolver that cannot fails with its
  // own text.
  virtual asio::awaitable<Result<wire::Message>> exchange(wire::Message) {
    co_return SkarnError::dns("this resolver does not answer dns messages");
  }

  // Fake-IP views the dispatcher uses; a resolver without a fake-IP pool
  // keeps the defaults. `reverse_lookup`: the name a fake address stands
  // for. `is_fake_ip`: a fake address with a live mapping.
  // `in_fake_ip_range`: inside the pool's range, mapped or not.
  virtual asio::awaitable<std::optional<std::string>> reverse_lookup(asio::ip::address) {
    co_return std::nullopt;
  }
  virtual asio::awaitable<bool> is_fake_ip(asio::ip::address) { co_return false; }
  virtual asio::awaitable<bool> in_fake_ip_range(asio::ip::address) { co_return false; }
  virtual bool fake_ip_enabled() const { return false; }

  // Whether IPv6 answers are wanted at all.
  virtual bool ipv6() const { return false; }
  virtual void set_ipv6(bool) {}
  virtual ResolverKind kind() const { return ResolverKind::System; }

  // Resets every upstream client (network change); completes at once
  // without upstream clients.
  virtual asio::awaitable<void> reset_clients() { co_return; }
};

using DnsResolverPtr = std::shared_ptr<DnsResolver>;

}  // namespace skarn::dns
