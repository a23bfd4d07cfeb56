#include "skarn-lib/app/dns/system_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "skarn-lib/common/runtime/blocking.h"

namespace skarn::dns {

namespace ip = asio::ip;

Result<std::vector<ip::address>> system_lookup(const std::string& host, int family) {
  boost::system::error_code ec;
  if (auto literal = ip::make_address(host, ec); !ec) {
    if (family == AF_UNSPEC || (family == AF_INET) == literal.is_v4()) {
      return std::vector<ip::address>{literal};
    }
    return std::vector<ip::address>{};
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_NONAME || rc == EAI_NODATA
#ifdef EAI_ADDRFAMILY
      || rc == EAI_ADDRFAMILY
#endif
  ) {
    return std::vector<ip::address>{};
  }
  if (rc != 0) return SkarnError::dns(fmt::format("resolve {} failed: {}", host, ::gai_strerror(rc)));
  std::vector<ip::address> out;
  for (auto* it = list; it; it = it->ai_next) {
    if (it->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      out.emplace_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.emplace_back(ip::address_v6(b));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

asio::awaitable<Result<std::optional<ip::address>>> SystemResolver::resolve(std::string host, bool) {
  const int family = ipv6_ ? AF_UNSPEC : AF_INET;
  // The lookup is a named local: a capturing lambda built inside the co_await
  // expression is destroyed twice by g++ 12 (docs/runtime.md).
  auto lookup = [host = std::move(host), family] { return system_lookup(host, family); };
  auto found = co_await runtime::run_blocking(std::move(lookup));
  if (!found) co_return std::move(found).error();
  if (found->empty()) co_return std::optional<ip::address>();
  co_return std::optional<ip::address>(found->front());
}

asio::awaitable<Result<std::optional<ip::address_v4>>> SystemResolver::resolve_v4(std::string host, bool) {
  auto lookup = [host = std::move(host)] { return system_lookup(host, AF_INET); };
  auto found = co_await runtime::run_blocking(std::move(lookup));
  if (!found) co_return std::move(found).error();
  if (found->empty()) co_return std::optional<ip::address_v4>();
  co_return std::optional<ip::address_v4>(found->front().to_v4());
}

asio::awaitable<Result<std::optional<ip::address_v6>>> SystemResolver::resolve_v6(std::string host, bool) {
  if (!ipv6_) co_return std::optional<ip::address_v6>();
  auto lookup = [host = std::move(host)] { return system_lookup(host, AF_INET6); };
  auto found = co_await runtime::run_blocking(std::move(lookup));
  if (!found) co_return std::move(found).error();
  if (found->empty()) co_return std::optional<ip::address_v6>();
  co_return std::optional<ip::address_v6>(found->front().to_v6());
}

}  // namespace skarn::dns
