#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "skarn-lib/app/dns/dns_transport.h"
#include "skarn-lib/common/io/io_error.h"

// Pieces the connection-keeping transports share.
namespace skarn::dns {

// One request waiting for its answer, completed by the connection's
// reader; times out after kRequestTimeout.
class PendingRequest {
 public:
  explicit PendingRequest(asio::any_io_executor ex) : timer_(ex) { timer_.expires_after(kRequestTimeout); }

  // The first completion wins; later ones are ignored.
  void complete(Result<wire::Message> result) {
    if (result_) return;
    result_.emplace(std::move(result));
    timer_.cancel();
  }
  bool done() const { return result_.has_value(); }

  asio::awaitable<Result<wire::Message>> wait() {
    if (!result_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!result_) co_return skarn::io_error(skarn::IoKind::TimedOut, "DNS request timed out");
    co_return std::move(*result_);
  }

 private:
  asio::steady_timer timer_;
  std::optional<Result<wire::Message>> result_;
};

// Tells waiters that a background task has ended.
class TaskEnd {
 public:
  explicit TaskEnd(asio::any_io_executor ex) : timer_(ex) { timer_.expires_at(asio::steady_timer::time_point::max()); }
  void finish() {
    ended_ = true;
    timer_.cancel();
  }
  bool ended() const { return ended_; }
  asio::awaitable<void> wait() {
    while (!ended_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool ended_ = false;
};

// The byte stream of a TLS connection over the provider's TCP connect,
// with the protocol the server chose ("" when none).
struct TlsConnection {
  proxy::ProxyStreamPtr stream;
  std::string alpn;
};
asio::awaitable<Result<TlsConnection>> connect_tls_stream(const DnsRuntimeProvider& provider,
                                                          asio::ip::udp::endpoint server, std::string server_name,
                                                          std::vector<std::string> alpn,
                                                          std::shared_ptr<const tls::TlsClientConfig> config);

// A transport over one byte stream carrying length-framed messages.
asio::awaitable<DnsTransportPtr> start_stream_transport(proxy::ProxyStreamPtr stream);
// HTTP/2 and HTTP/1.1 DNS over an established TLS stream.
asio::awaitable<DnsTransportPtr> start_h2_transport(proxy::ProxyStreamPtr stream, std::string authority);
asio::awaitable<DnsTransportPtr> start_http1_transport(proxy::ProxyStreamPtr stream, std::string authority);

}  // namespace skarn::dns
