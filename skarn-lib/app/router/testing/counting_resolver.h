/*
 * Answers DNS lookups in tests from a table that the test fills, and counts them. The
 * family-specific lookups go through resolve(), so each adds one to the same counter, and then
 * filter its answer by address family.
 */
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "skarn-lib/proxy/dns_resolver.h"

// Test support: a resolver that answers from a table and counts the calls.
namespace skarn::app::router::testing {

class CountingResolver final : public dns::DnsResolver {
 public:
  std::map<std::string, boost::asio::ip::address> answers;
  std::atomic<int> calls{0};

  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool) override {
    // Runs when the awaitable is awaited, not when it is created, and counts misses too.
    ++calls;
    auto found = answers.find(host);
    // An unknown name is a successful result without an address, not an error.
    if (found == answers.end()) co_return std::optional<asio::ip::address>{};
    co_return std::optional<asio::ip::address>(found->second);
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string host, bool enhanced) override {
    auto any = co_await resolve(std::move(host), enhanced);
    // A name mapped to an IPv6 address yields an empty result here.
    if (!any.ok() || !*any || !(*any)->is_v4()) co_return std::optional<asio::ip::address_v4>{};
    co_return std::optional<asio::ip::address_v4>((*any)->to_v4());
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string host, bool enhanced) override {
    auto any = co_await resolve(std::move(host), enhanced);
    if (!any.ok() || !*any || !(*any)->is_v6()) co_return std::optional<asio::ip::address_v6>{};
    co_return std::optional<asio::ip::address_v6>((*any)->to_v6());
  }
};

}  // namespace skarn::app::router::testing
