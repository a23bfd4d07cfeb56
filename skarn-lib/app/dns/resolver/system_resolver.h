#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::dns {

// Lookups through the operating system's resolver (getaddrinfo), run on the
// blocking pool so the engine loop never waits. No cache, no hosts table of
// its own, no fake IP, no DNS messages: the engine's resolver when the
// profile's DNS section is off, and the resolver of the start-up before the
// engine's own exists.
class SystemResolver final : public DnsResolver {
 public:
  // Logs "creating system resolver with ipv6={}".
  explicit SystemResolver(bool ipv6);
  static std::shared_ptr<SystemResolver> create(bool ipv6) { return std::make_shared<SystemResolver>(ipv6); }

  // IPv4 always; IPv6 only while the switch is on (a dropped one is logged).
  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host,
                                                                         bool enhanced) override;
  // "ipv6 disabled" while the switch is off, without a lookup.
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host,
                                                                         bool enhanced) override;
  // Always fails: DNS messages need the engine's own resolver.
  asio::awaitable<Result<wire::Message>> exchange(wire::Message message) override;

  bool ipv6() const override { return ipv6_.load(std::memory_order_relaxed); }
  void set_ipv6(bool on) override { ipv6_.store(on, std::memory_order_relaxed); }
  ResolverKind kind() const override { return ResolverKind::System; }

 private:
  std::atomic<bool> ipv6_;
};

// getaddrinfo of the host with port 0 and no family hint: every address the
// system gives, in its order. The lookup's own error text on failure.
// Blocking.
Result<std::vector<asio::ip::address>> system_lookup(const std::string& host);

}  // namespace skarn::dns
