#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "skarn-lib/app/dns/dns_runtime_provider.h"
#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/client_config.h"

// The live connection of one upstream client. Every request waits at most
// kRequestTimeout for its answer; answers are matched to queries by id and
// question. Connections open through the client's runtime provider.
namespace skarn::dns {

inline constexpr std::chrono::seconds kRequestTimeout{5};

class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // One request; the answer carries the query's id.
  virtual asio::awaitable<Result<wire::Message>> exchange(wire::Message query) = 0;
  // False once the connection has ended (peer closed, error, stop()).
  virtual bool alive() const = 0;
  // Ends the connection's background task and waits until it is gone;
  // requests still waiting fail.
  virtual asio::awaitable<void> stop() = 0;
  // The same without waiting: for an owner that goes away.
  virtual void close() = 0;
};

using DnsTransportPtr = std::shared_ptr<DnsTransport>;

// Plain DNS over UDP: each request gets a fresh datagram socket and reads
// at most 3 datagrams for its answer.
asio::awaitable<Result<DnsTransportPtr>> connect_udp(DnsRuntimeProvider provider, asio::ip::udp::endpoint server);
// DNS over TCP: length-framed requests multiplexed over one connection.
asio::awaitable<Result<DnsTransportPtr>> connect_tcp(DnsRuntimeProvider provider, asio::ip::udp::endpoint server);
// DNS over TLS, offering "dot" then "h2". `server_name` is a name, an IPv4
// literal or a bracketed IPv6 literal.
asio::awaitable<Result<DnsTransportPtr>> connect_tls(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                     std::string server_name,
                                                     std::shared_ptr<const tls::TlsClientConfig> config);
// DNS over HTTPS (POST /dns-query, "application/dns-message"): HTTP/2 when
// the server takes "h2", otherwise HTTP/1.1 with one request at a time.
asio::awaitable<Result<DnsTransportPtr>> connect_https(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                       std::string server_name,
                                                       std::shared_ptr<const tls::TlsClientConfig> config);
// DNS over HTTP/3 (POST /dns-query, ALPN "h3"): requests as streams of one
// QUIC connection whose packets are datagrams of the provider's outbound.
asio::awaitable<Result<DnsTransportPtr>> connect_https3(DnsRuntimeProvider provider, asio::ip::udp::endpoint server,
                                                        std::string server_name,
                                                        std::shared_ptr<const tls::TlsClientConfig> config);

// The client TLS configuration over the engine's trusted roots (the
// process-wide default store), built once.
std::shared_ptr<const tls::TlsClientConfig> engine_dns_tls_config();

// The error of a request whose connection ended before its answer came
// (the server closed a kept connection, or it broke).
SkarnError connection_closed_error();
bool is_connection_closed(const SkarnError& error);

// Whether `answer` is the response to `query`: same id, and the same
// questions (names compared without case).
bool answers_query(const wire::Message& answer, const wire::Message& query);

}  // namespace skarn::dns
