#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/app/dns/server/dns_exchanger.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/dns_config.h"

// The DNS server's DNS-over-HTTP/3 listener: RFC 8484 requests on the
// streams of QUIC connections (ALPN "h3").
namespace skarn::dns::server {

struct Doh3Setup;

// A bound DoH3 listener: its UDP socket and TLS identity; serving starts
// with serve_doh3.
class Doh3Listener : public std::enable_shared_from_this<Doh3Listener> {
 public:
  // Binds the address and builds the listener's identity from its
  // "ca-cert" and "ca-key" (relative paths read from `working_dir`).
  static Result<std::shared_ptr<Doh3Listener>> bind(const boost::asio::any_io_executor& executor,
                                                    const config::DnsTlsListen& listen,
                                                    const std::filesystem::path& working_dir);
  ~Doh3Listener();

  // Serves connections until the socket fails or `token` is cancelled (a
  // clean end). Every request is checked as the DoH listener checks it
  // (path, configured hostname, method, media type) and answered through
  // `exchanger`; one that fails on the request path has its stream reset.
  boost::asio::awaitable<Result<void>> serve(DnsExchangerPtr exchanger, runtime::CancellationToken token);

  // Closes the socket (and every connection once serving) on the
  // listener's strand; callable from any thread.
  void close();

 private:
  explicit Doh3Listener(std::unique_ptr<Doh3Setup> setup);
  boost::asio::awaitable<Result<void>> accept_loop(DnsExchangerPtr exchanger, runtime::CancellationToken token);
  void close_now();
  std::unique_ptr<Doh3Setup> setup_;
};

}  // namespace skarn::dns::server
