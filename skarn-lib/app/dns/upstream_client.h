#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/config/dns/nameserver.h"

// One upstream nameserver as the resolver sees it: a query message in, the
// answer message or an error out. DnsClient (UDP, TCP, DoT, DoH) and
// DhcpClient stand behind it; the resolver's client lists share them.
namespace skarn::dns {

namespace asio = boost::asio;

// The transport of a nameserver; its text forms are "UDP", "TCP", "DoT",
// "DoH" and "DHCP".
using NetKind = config::NameServerProtocol;

class UpstreamClient {
 public:
  virtual ~UpstreamClient() = default;

  virtual std::string debug_string() const = 0;
  // "UDP#8.8.8.8:53", "dhcp#eth0": the key of logs and bookkeeping.
  virtual std::string id() const = 0;
  // Sends one query (the caller's copy) and waits for its answer. Calls are
  // independent; concurrent calls share one live connection.
  virtual asio::awaitable<Result<wire::Message>> exchange(wire::Message query) = 0;
  // Drops the live connection; queries that started before fail instead of
  // using it, and the next query connects anew. Completes once the old
  // connection's task has ended.
  virtual asio::awaitable<void> reset() = 0;
};

using UpstreamClientPtr = std::shared_ptr<UpstreamClient>;

}  // namespace skarn::dns
