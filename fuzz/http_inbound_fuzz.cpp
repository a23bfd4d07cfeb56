// The HTTP proxy server over a real socket: request lines and headers, Basic
// proxy authentication, the target URI turned into a destination, CONNECT
// tunnels, and forwarded requests rewritten to origin form for the upstream,
// whose answer is relayed back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/client_side.h"
#include "fuzz/fuzz_log.h"
#include "fuzz/one_user.h"
#include "fuzz/socket_pair.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/proxy/http/http_inbound.h"
#include "skarn-lib/proxy/inbound/current_record.h"

namespace asio = boost::asio;
namespace inbound = skarn::proxy::inbound;

namespace {

[[noreturn]] void fail(const char* what, const std::string& request) {
  std::fprintf(stderr, "forwarded request %s:\n%s\n", what, request.c_str());
  std::abort();
}

// A forwarded request must reach the upstream in origin form, with a Host and
// without the client's proxy credential.
void check_forwarded(const std::string& received) {
  // The header only: the body may carry any text.
  const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
  const size_t line_end = head.find("\r\n");
  const std::string_view line(head.data(), line_end == std::string::npos ? head.size() : line_end);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.substr(space + 1, 1) != "/") fail("not in origin form", head);
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("\r\nproxy-authorization:") != std::string::npos) fail("keeps the proxy credential", head);
  if (lower.find("\r\nhost:") == std::string::npos) fail("has no Host", head);
}

// The upstream: reads a forwarded request's header and answers the way the
// input's first byte asks; a tunnel is read to its end.
class UpstreamSink final : public inbound::SessionSink {
 public:
  explicit UpstreamSink(uint8_t mode) : mode_(mode) {}

  asio::awaitable<void> dispatch_stream(skarn::session::Session session,
                                        skarn::proxy::ProxyStreamPtr stream) override {
    std::array<std::uint8_t, 4096> buffer{};
    if (session.kind != skarn::session::Type::Http) {
      for (;;) {
        auto read = co_await stream->read_some(asio::buffer(buffer));
        if (!read.ok()) break;
      }
      co_return;
    }
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto r = co_await stream->read_some(asio::buffer(buffer));
      if (!r.ok()) break;
      head.append(reinterpret_cast<const char*>(buffer.data()), r.n);
    }
    if (head.find("\r\n\r\n") != std::string::npos) check_forwarded(head);
    static constexpr std::string_view kAnswers[] = {
        "",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
        "HTTP/1.0 200 OK\r\n\r\nuntil the end",
    };
    std::string_view answer = kAnswers[(mode_ >> 1) & 3];
    if (!answer.empty()) (void)co_await skarn::proxy::write_all(*stream, asio::buffer(answer));
    (void)co_await stream->shutdown();
  }
  asio::awaitable<void> dispatch_datagram(skarn::session::Session,
                                          skarn::proxy::inbound::InboundDatagramPtr) override {
    co_return;
  }

 private:
  uint8_t mode_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  static const inbound::AuthenticatorPtr user = std::make_shared<skarn::fuzz::OneUser>();
  // The first byte: bit 0 asks for a user, bits 1-2 pick the upstream's answer.
  const inbound::AuthenticatorPtr authenticator = (data[0] & 1) ? user : nullptr;
  auto sink = std::make_shared<UpstreamSink>(data[0]);

  asio::io_context io;
  auto [client, server] = skarn::fuzz::tcp_socket_pair(io);
  const skarn::session::SocketAddr peer(client.local_endpoint());
  asio::co_spawn(io, skarn::fuzz::play_client(std::move(client), std::vector<uint8_t>(data + 1, data + size)),
                 asio::detached);
  auto record = std::make_shared<inbound::InboundRecord>();
  record->dispatcher = sink;
  record->authenticator = authenticator;
  auto listener = std::make_shared<inbound::CurrentRecord>(std::move(record));
  asio::co_spawn(io, skarn::proxy::http::serve_http_proxy_connection(std::move(server), peer, std::move(listener)),
                 asio::detached);
  io.run();
  // The URI reader on its own too, for targets the request parser refuses.
  (void)skarn::proxy::http::http_inbound::destination_from_uri(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
