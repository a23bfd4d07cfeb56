/*
 * Holds what the DNS transports share: matching an answer to its query, the error of an ended
 * connection, the default TLS configuration and the TLS handshake. connect_https() builds on
 * connect_tls_stream(), which opens a TCP stream through the provider, wraps it in TLS under a
 * time limit and reports the ALPN protocol the server chose. That protocol then decides between
 * the HTTP/2 and the HTTP/1.1 transport.
 */
#include "skarn-lib/app/dns/dns_transport.h"

#include <boost/asio/this_coro.hpp>

#include "skarn-lib/app/dns/deadline.h"
#include "skarn-lib/app/dns/transport_support.h"
#include "skarn-lib/proxy/transport/tls.h"

namespace skarn::dns {

bool answers_query(const wire::Message& answer, const wire::Message& query) {
  // The response flag keeps a query that is merely echoed back from passing as its own answer.
  return answer.header.id == query.header.id && answer.header.response && answer.questions == query.questions;
}

SkarnError connection_closed_error() { return skarn::io_error(skarn::IoKind::Other, "DNS connection closed"); }

bool is_connection_closed(const SkarnError& error) {
  // Recognised by its text, so this string and the one in connection_closed_error() must stay
  // identical.
  return error.kind() == SkarnError::Kind::Io && error.text() == "DNS connection closed";
}

std::shared_ptr<const tls::TlsClientConfig> engine_dns_tls_config() {
  // Built on the first call and kept for the life of the process. A failed build is kept too, as
  // null, which connect_tls_stream() reports as an error.
  static const std::shared_ptr<const tls::TlsClientConfig> config = [] {
    auto verifier = std::make_shared<const tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, false);
    auto built = tls::load_client_certificate(verifier, std::nullopt, std::nullopt);
    return built.ok() ? std::move(built).value() : nullptr;
  }();
  return config;
}

asio::awaitable<Result<TlsConnection>> connect_tls_stream(const DnsRuntimeProvider& provider,
                                                          asio::ip::udp::endpoint server, std::string server_name,
                                                          std::vector<std::string> alpn,
                                                          std::shared_ptr<const tls::TlsClientConfig> config) {
  if (!config) co_return SkarnError::other("no TLS configuration for DNS");
  // The certificate is checked against the literal for an IPv6 host.
  if (server_name.size() > 2 && server_name.front() == '[' && server_name.back() == ']')
    server_name = server_name.substr(1, server_name.size() - 2);
  auto tcp = co_await provider.connect_tcp(server);
  if (!tcp.ok()) co_return std::move(tcp).error();
  proxy::transport::TlsOptions options{std::move(server_name), std::move(alpn), config};
  proxy::ProxyStreamPtr plain = std::move(tcp).value();
  // A server that never finishes the handshake must not hold the rebuild.
  proxy::ProxyStream* raw = plain.get();
  auto ex = co_await asio::this_coro::executor;
  // `plain` is moved into the handshake below, so the timer reaches the stream through the raw
  // pointer taken beforehand.
  std::optional<Deadline> deadline(std::in_place, ex, kRequestTimeout, [raw] { raw->cancel(); });
  auto tls = co_await proxy::transport::tls_proxy_stream(options, std::move(plain));
  // Read before the reset, which destroys the deadline and its flag.
  const bool expired = deadline->expired();
  deadline.reset();
  // The cancel makes the handshake fail with an error of its own, so the flag decides whether to
  // call it a time-out.
  if (expired && !tls.ok()) co_return skarn::io_error(skarn::IoKind::TimedOut, "TLS handshake timed out");
  if (!tls.ok()) co_return std::move(tls).error();
  std::string chosen = proxy::transport::negotiated_alpn(**tls).value_or("");
  co_return TlsConnection{std::move(tls).value(), std::move(chosen)};
}

asio::awaitable<Result<DnsTransportPtr>> connect_https(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                       std::string server_name,
                                                       std::shared_ptr<const tls::TlsClientConfig> config) {
  // Built while the brackets are still there: "[2001:db8::1]" on port 8443 gives
  // "[2001:db8::1]:8443", while connect_tls_stream() strips its own copy to "2001:db8::1" for the
  // certificate. Port 443 is the default of https and is left out.
  std::string authority = server.port() == 443 ? server_name : server_name + ":" + std::to_string(server.port());
  std::vector<std::string> alpn{"h2"};
  auto tls = co_await connect_tls_stream(provider, server, server_name, std::move(alpn), std::move(config));
  if (!tls.ok()) co_return std::move(tls).error();
  // A server that negotiates no ALPN leaves this string empty and gets HTTP/1.1.
  if (tls->alpn == "h2") {
    auto h2 = co_await start_h2_transport(std::move(tls->stream), std::move(authority));
    if (!h2) co_return SkarnError::other("HTTP/2 session could not be created");
    co_return h2;
  }
  co_return co_await start_http1_transport(std::move(tls->stream), std::move(authority));
}

}  // namespace skarn::dns
