#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/app/dns/server/dns_exchanger.h"

// One DNS-over-HTTPS connection (RFC 8484 over HTTP/2) after its TLS
// handshake.
namespace skarn::dns::server {

// The only path answered as DNS.
inline constexpr std::string_view kDohPath = "/dns-query";

// What a DoH request is answered with before (or instead of) the exchange.
struct DohVerdict {
  int status = 200;                   // 200: `query` holds the decoded message
  std::optional<wire::Message> query;
};

// Checks one request's head and body: the path must be "/dns-query" (else
// 404), the authority's host must equal `hostname` when one is configured
// (else 421), GET carries the message as the "dns" parameter in unpadded
// base64url (missing or broken: 400), POST as an "application/dns-message"
// body (another type: 415), any other method gets 405, and a message that
// does not decode gets 400.
DohVerdict verify_doh_request(std::string_view method, std::string_view path, std::string_view authority,
                              std::string_view content_type, const std::vector<std::uint8_t>& body,
                              const std::optional<std::string>& hostname);

// Serves HTTP/2 streams on `stream` until the client closes, the connection
// fails, or the socket is closed underneath. Every stream is handled on its
// own, concurrently; a request that fails on the request path is reset
// without a DNS answer. `source` is the client's address for the log.
boost::asio::awaitable<void> serve_doh_connection(
    std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream, DnsExchangerPtr exchanger,
    std::optional<std::string> hostname, std::string source);

}  // namespace skarn::dns::server
