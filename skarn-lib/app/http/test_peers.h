#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/proxy/outbound_handler.h"

// Test support for the HTTP client and the downloads: an HTTP/1.1 (and
// optionally HTTPS) server on loopback running on its own thread, and a
// plain-TCP outbound handler standing in for DIRECT.
namespace skarn::http::testing {

struct ServedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool never_answer = false;  // accept, read the request, then stay silent
};

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;
  // With `cert_pem` and `key_pem` the server speaks HTTPS.
  explicit TestHttpServer(Handler handler, std::optional<std::string> cert_pem = std::nullopt,
                          std::optional<std::string> key_pem = std::nullopt);
  ~TestHttpServer();

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<ServedRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// A self-signed certificate for "localhost" and 127.0.0.1 made with the
// openssl command; none when the command is missing.
struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};
std::optional<CertPair> make_self_signed_localhost();

// Opens a plain TCP connection to the session's destination (IP literal
// or "localhost"), optionally after a delay that ignores cancellation.
class TcpTestOutbound final : public proxy::PlainOutboundHandler {
 public:
  explicit TcpTestOutbound(std::string name, std::chrono::milliseconds delay = {})
      : name_(std::move(name)), delay_(delay) {}

  std::string debug_string() const override { return "TcpTestOutbound(" + name_ + ")"; }
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Direct; }
  boost::asio::awaitable<bool> support_udp() override;
  boost::asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                                         dns::DnsResolverPtr resolver) override;
  boost::asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                                             dns::DnsResolverPtr resolver) override;
  boost::asio::awaitable<proxy::ConnectorType> support_connector() override;

  std::atomic<int> connects{0};
  std::vector<std::string> destinations;  // read once the requests are done

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
};

}  // namespace skarn::http::testing
