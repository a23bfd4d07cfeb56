/*
 * Turns host names into addresses through the operating system's getaddrinfo. The resolve methods
 * pass the host to lookup_off_loop, which runs the blocking system_lookup through run_blocking and
 * resumes the coroutine with the whole list. Each then keeps the addresses of the families it
 * wants and lets pick choose one. A failed lookup comes back as an error, while a list that the
 * filter empties is a success without an address.
 */
#include "skarn-lib/app/dns/resolver/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <random>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::dns {

namespace ip = asio::ip;

namespace {

constexpr std::string_view kTarget = "skarn::app::dns::resolver::system_resolver";

// One of the addresses, chosen uniformly; none for an empty list.
template <typename Address>
std::optional<Address> pick(const std::vector<Address>& found) {
  if (found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front();
  // One generator per thread, seeded on that thread's first use, so concurrent picks share no
  // state and need no lock.
  thread_local std::minstd_rand random{std::random_device{}()};
  // Both bounds are inclusive: three addresses give an index from 0 to 2. The empty check above
  // keeps size() - 1 from wrapping around.
  std::uniform_int_distribution<std::size_t> index(0, found.size() - 1);
  return found[index(random)];
}

asio::awaitable<Result<std::vector<ip::address>>> lookup_off_loop(std::string host) {
  // A named local: a capturing lambda built inside the co_await expression
  // is destroyed twice by g++ 12 (docs/runtime.md).
  auto lookup = [host = std::move(host)] { return system_lookup(host); };
  co_return co_await runtime::run_blocking(std::move(lookup));
}

}  // namespace

SystemResolver::SystemResolver(bool ipv6) : ipv6_(ipv6) {
  log::debug(kTarget, "creating system resolver with ipv6={}", ipv6);
}

Result<std::vector<ip::address>> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  // The service "0" is a numeric port that is ignored later. The list is allocated only on
  // success, so the error return has nothing to free.
  const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which has to be read before another call
    // changes it.
    const char* text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return SkarnError::dns(fmt::format("failed to lookup address information: {}", text));
  }
  std::vector<ip::address> out;
  for (auto* it = list; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      // The bytes are in network order on both sides and need no swap. The scope id keeps the
      // interface of a link-local address.
      out.emplace_back(ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

asio::awaitable<Result<std::optional<ip::address>>> SystemResolver::resolve(std::string host, bool) {
  boost::system::error_code ec;
  // A literal returns before the family filter, so "::1" is answered even while IPv6 is off.
  if (auto literal = ip::make_address(host, ec); !ec) co_return std::optional<ip::address>(literal);
  // The host is copied, not moved, because the warning below still names it.
  auto found = co_await lookup_off_loop(host);
  if (!found) co_return std::move(found).error();
  // Read once after the lookup, so a switch flipped meanwhile cannot treat two addresses of one
  // answer differently.
  const bool v6 = ipv6();
  std::vector<ip::address> kept;
  for (const auto& address : *found) {
    if (address.is_v6() && !v6) {
      log::warn(kTarget, "resolved v6 address {} for {} but ipv6 is disabled", address.to_string(), host);
      continue;
    }
    kept.push_back(address);
  }
  co_return pick(kept);
}

asio::awaitable<Result<std::optional<ip::address_v4>>> SystemResolver::resolve_v4(std::string host, bool) {
  auto found = co_await lookup_off_loop(std::move(host));
  if (!found) co_return std::move(found).error();
  std::vector<ip::address_v4> kept;
  for (const auto& address : *found) {
    if (address.is_v4()) kept.push_back(address.to_v4());
  }
  co_return pick(kept);
}

asio::awaitable<Result<std::optional<ip::address_v6>>> SystemResolver::resolve_v6(std::string host, bool) {
  if (!ipv6()) co_return SkarnError::dns("ipv6 disabled");
  auto found = co_await lookup_off_loop(std::move(host));
  if (!found) co_return std::move(found).error();
  std::vector<ip::address_v6> kept;
  for (const auto& address : *found) {
    if (address.is_v6()) kept.push_back(address.to_v6());
  }
  co_return pick(kept);
}

asio::awaitable<Result<wire::Message>> SystemResolver::exchange(wire::Message) {
  co_return SkarnError::dns(
      "system resolver does not support advanced dns features, please enable the dns server in your config");
}

}  // namespace skarn::dns
