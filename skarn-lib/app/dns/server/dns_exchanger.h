#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/common/dns/message.h"

namespace skarn::dns::server {

// How the DNS server's listeners reach the engine: one query message in,
// the response out. Safe for concurrent use.
class DnsExchanger {
 public:
  virtual ~DnsExchanger() = default;
  // Whether AAAA questions are answered at all.
  virtual bool ipv6() const = 0;
  // Fails with the server's "invalid OP code: ..." or "query failed: ..."
  // text.
  virtual boost::asio::awaitable<Result<wire::Message>> exchange(wire::Message query) = 0;
  // What `exchange` would answer, when that is at hand without waiting;
  // none when only `exchange` can tell.
  virtual std::optional<Result<wire::Message>> exchange_now(const wire::Message&) { return std::nullopt; }
};
using DnsExchangerPtr = std::shared_ptr<DnsExchanger>;

// Answers through the engine's resolver, with fake-IP treatment on.
DnsExchangerPtr make_resolver_exchanger(DnsResolverPtr resolver);

}  // namespace skarn::dns::server
