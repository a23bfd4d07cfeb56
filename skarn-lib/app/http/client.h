#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/outbound_registry.h"

// The engine's own HTTP and HTTPS client. It never opens a socket itself:
// every request leaves through an outbound handler, the one the request
// names or DIRECT, so the engine's own fetches follow the same outbounds as
// user traffic. HTTP/1.1; no connection pool (one connection per request).
namespace skarn::http {

// Names the outbound a request leaves through; set by the downloads.
struct SkarnHTTPClientExt {
  std::optional<std::string> outbound;
};

struct HttpRequest {
  std::string method = "GET";
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<SkarnHTTPClientExt> ext;
};

// A response whose body streams from the connection.
class HttpResponse {
 public:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  unsigned status() const;
  // The name of the outbound the request left through.
  const std::string& outbound() const;
  // The first value of a header (name compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
  // The next piece of the body; none once it is complete.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_body();

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpClientOptions {
  // Bounds the connection through the outbound and the TLS handshake.
  std::chrono::milliseconds connect_timeout{10'000};
  // Bounds the whole request, from the connect to the last body byte, so a
  // server that accepts and never answers cannot hang the caller.
  std::chrono::milliseconds request_timeout{300'000};
  // Trust anchors instead of the system's store: PEM text or a file path,
  // as the "ca" option of an outbound takes them.
  std::optional<std::string> ca;
  // Makes a fresh DIRECT handler; unset: the process-wide DIRECT handler.
  std::function<proxy::AnyOutboundHandler()> direct_factory;
};

class HttpClient {
 public:
  // `registry` may be null (a provider's own client): requests then always
  // go out DIRECT. Never fails; a CA text that cannot be used fails every
  // HTTPS request with its reason.
  HttpClient(dns::DnsResolverPtr resolver, proxy::OutboundRegistryPtr registry, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<Result<HttpResponse>> request(HttpRequest request) const;

 private:
  struct Tls;
  dns::DnsResolverPtr resolver_;
  proxy::OutboundRegistryPtr registry_;
  HttpClientOptions options_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace skarn::http
