#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "skarn-lib/app/dns/server/dns_exchanger.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/dns_config.h"

// The engine's DNS server front: plain DNS over UDP and TCP (RFC 1035,
// RFC 7766), DNS over TLS (RFC 7858) and DNS over HTTPS on HTTP/2 and
// HTTP/3 (RFC 8484), answered through a DnsExchanger.
namespace skarn::dns::server {

// How long a TCP connection may stay silent before it is closed.
inline constexpr auto kTcpIdleTimeout = std::chrono::seconds(5);

// The bound listeners of one DNS server. Cancelling the token handed to
// `listen` closes every socket and connection; run() then returns.
class ServerRunner {
 public:
  virtual ~ServerRunner() = default;
  // Logs "starting DNS server" and serves until every listener has ended.
  // A listener whose socket failed makes it return "dns server error: ..."
  // (logged at WARN first); closing by the token is a clean end.
  virtual boost::asio::awaitable<Result<void>> run() = 0;
};
using ServerRunnerPtr = std::shared_ptr<ServerRunner>;

// Binds the configured listeners in the order UDP, TCP, DoH, DoT, DoH3; one
// that fails is logged at ERROR with its transport's line and skipped.
// DoT (ALPN "dot") and DoH (HTTP/2, ALPN "h2", path "/dns-query", the
// configured hostname checked against the request's authority) and DoH3
// (the same over HTTP/3, ALPN "h3") present the listener's certificate
// chain (a self-signed one when none is configured).
// Returns nothing when no listener was bound.
// Relative key and certificate paths are read from `working_dir`.
ServerRunnerPtr listen(boost::asio::any_io_executor executor, const config::DnsListenSet& listen_set,
                       DnsExchangerPtr exchanger, const std::filesystem::path& working_dir,
                       runtime::CancellationToken token);

}  // namespace skarn::dns::server
