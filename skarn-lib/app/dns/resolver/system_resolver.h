#pragma once

#include "skarn-lib/proxy/dns_resolver.h"

namespace skarn::dns {

// Lookups through the C library's resolver (getaddrinfo), run on the
// blocking pool so the engine loop never waits. No cache, no fake IP.
class SystemResolver final : public DnsResolver {
 public:
  explicit SystemResolver(bool ipv6) : ipv6_(ipv6) {}
  static std::shared_ptr<SystemResolver> create(bool ipv6) {
    return std::make_shared<SystemResolver>(ipv6);
  }

  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host,
                                                                   bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host,
                                                                         bool enhanced) override;
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host,
                                                                         bool enhanced) override;
  bool ipv6() const override { return ipv6_; }

 private:
  bool ipv6_;
};

// getaddrinfo for one family (AF_INET, AF_INET6 or AF_UNSPEC); the answers
// in the order the system gives them. Blocking.
Result<std::vector<asio::ip::address>> system_lookup(const std::string& host, int family);

}  // namespace skarn::dns
