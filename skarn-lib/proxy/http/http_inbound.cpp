#include "skarn-lib/proxy/http/http_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <cstring>
#include <vector>

#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/proxy/stream_adapter.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/proxy/http/memory_pipe.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::http {

namespace ip = boost::asio::ip;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using proxy::inbound::AuthenticatorPtr;
using proxy::inbound::SessionSinkPtr;

constexpr const char* kLog = "skarn::proxy::http";

namespace http_inbound {

std::optional<session::SocksAddr> destination_from_uri(std::string_view uri) {
  std::string host;
  std::optional<std::uint16_t> port;
  std::uint16_t default_port = 80;
  auto take_host = [&](const auto& parsed) {
    if (parsed.host_type() == boost::urls::host_type::ipv6) host = std::string(parsed.host_address());
    else host = std::string(parsed.encoded_host());
    if (parsed.has_port()) {
      if (parsed.port().empty()) return false;
      const unsigned long value = std::strtoul(std::string(parsed.port()).c_str(), nullptr, 10);
      if (value > 65535) return false;
      port = static_cast<std::uint16_t>(value);
    }
    return true;
  };
  if (uri.find("://") != std::string_view::npos) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) return std::nullopt;
    std::string scheme(parsed->scheme());
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https") default_port = 443;
    else if (scheme != "http") return std::nullopt;
    if (!parsed->has_authority() || !take_host(*parsed)) return std::nullopt;
    // Boost.URL reads "http://h:80x/" as port 80 and the path "x/"; a path
    // after an authority begins with '/', or the request could not be
    // rewritten to a valid origin form.
    std::string_view path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return std::nullopt;
  } else {
    if (uri.empty() || uri.front() == '/') return std::nullopt;
    auto parsed = boost::urls::parse_authority(uri);
    if (!parsed || !take_host(*parsed)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  auto addr = session::SocksAddr::try_from_host_port(host, port.value_or(default_port));
  if (!addr.ok()) return std::nullopt;
  return std::move(addr).value();
}

}  // namespace http_inbound

namespace {

// Many bad clients (a scanner, a broken client in a retry loop) fail the
// same way: each kind of failure is written once per interval.
log::RateLimit& failure_lines() {
  static log::RateLimit limit;
  return limit;
}

// A warning of the HTTP service, limited per text.
void warn_failure(std::string_view head, const std::string& why) {
  if (!log::enabled(log::Level::Warn, kLog)) return;
  std::string line = fmt::format("{}{}", head, why);
  log::write_limited(failure_lines(), line, log::Level::Warn, kLog, line);
}

// The client connection after a CONNECT: bytes the client sent right behind
// its request (already buffered) come first.
class PrefixedSocketStream final : public ProxyStream {
 public:
  PrefixedSocketStream(ip::tcp::socket socket, std::vector<std::uint8_t> prefix)
      : inner_(std::move(socket)), prefix_(std::move(prefix)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
    if (pos_ < prefix_.size()) {
      const std::size_t n = std::min(b.size(), prefix_.size() - pos_);
      std::memcpy(b.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) std::vector<std::uint8_t>().swap(prefix_), pos_ = 0;
      co_return IoResult{{}, n};
    }
    co_return co_await inner_.read_some(b);
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer b) override { co_return co_await inner_.write_some(b); }
  asio::awaitable<ErrorCode> shutdown() override { co_return co_await inner_.shutdown(); }
  void cancel() override { inner_.cancel(); }
  std::size_t unsent() override { return inner_.unsent(); }

 private:
  SocketStream inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t pos_ = 0;
};

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

asio::awaitable<ErrorCode> write_simple(ip::tcp::socket& socket, unsigned version, bool keep_alive,
                                        bhttp::status status, std::string body,
                                        bool proxy_authenticate = false) {
  bhttp::response<bhttp::string_body> res{status, version};
  if (proxy_authenticate) res.set(bhttp::field::proxy_authenticate, "Basic");
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Basic proxy authorization; logs the refusals the way operators need
// them (the user name, never the password).
bool authorized(const bhttp::request_header<>& req, const proxy::inbound::Authenticator& auth) {
  auto it = req.find(bhttp::field::proxy_authorization);
  if (it == req.end()) return false;
  std::string_view value(it->value().data(), it->value().size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A client retrying with bad credentials fails the same way each time:
  // one line per user (or bad header) per interval.
  auto decode_fail = [] {
    warn_failure("failed to decode proxy authorization header", "");
    return false;
  };
  if (!value.starts_with("Basic ")) return decode_fail();
  auto decoded = encoding::decode_base64(value.substr(6));
  if (!decoded.ok()) return decode_fail();
  std::string text(decoded->begin(), decoded->end());
  std::fill(decoded->begin(), decoded->end(), 0);
  // Reject text that is not UTF-8 (simple structural check).
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return decode_fail();
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return decode_fail();
    i += len;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) return decode_fail();
  const std::string user = text.substr(0, colon);
  const bool ok = auth.authenticate(user, std::string_view(text).substr(colon + 1));
  std::fill(text.begin(), text.end(), '\0');
  if (!ok) warn_failure("proxy authentication failed for user: ", user);
  return ok;
}

// Moves one message from `in` (header already read into `parser`) to `out`,
// body in pieces. `Parser` holds a buffer_body message.
template <bool IsRequest, typename In, typename Out>
asio::awaitable<ErrorCode> relay_message(In& in, beast::flat_buffer& buffer,
                                         bhttp::parser<IsRequest, bhttp::buffer_body>& parser, Out& out) {
  std::vector<char> buf(16 * 1024);
  bhttp::serializer<IsRequest, bhttp::buffer_body> sr{parser.get()};
  // The header goes out before any body is read: trailer fields that the
  // parser adds to the fields must never reach the other side as header
  // fields (a Content-Length or proxy credential smuggled behind the body).
  auto [hec, hn] = co_await bhttp::async_write_header(out, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return hec;
  do {
    if (parser.is_done()) {
      parser.get().body().data = nullptr;
      parser.get().body().size = 0;
      parser.get().body().more = false;
    } else {
      parser.get().body().data = buf.data();
      parser.get().body().size = buf.size();
      auto [ec, n] = co_await bhttp::async_read(in, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return ec;
      parser.get().body().size = buf.size() - parser.get().body().size;
      parser.get().body().data = buf.data();
      parser.get().body().more = !parser.is_done();
    }
    auto [wec, wn] = co_await bhttp::async_write(out, sr, asio::as_tuple(asio::use_awaitable));
    if (wec == bhttp::error::need_buffer) wec = {};
    if (wec) co_return wec;
  } while (!parser.is_done() || !sr.is_done());
  co_return ErrorCode{};
}

struct Forwarded {
  bool keep_alive = false;
};

// After "101 Switching Protocols" (a WebSocket, say) the connection speaks
// the upgraded protocol: bytes go on both ways, each direction ending with
// its own half-close, until both have ended. What either side sent beyond
// the HTTP messages (already read into the parsers' buffers) goes first.
asio::awaitable<void> tunnel_after_upgrade(ip::tcp::socket& client, beast::flat_buffer& client_extra,
                                           ProxyStream& upstream, beast::flat_buffer& upstream_extra) {
  auto client_to_upstream = [&]() -> asio::awaitable<void> {
    auto sent = co_await write_all(upstream, client_extra.data());
    client_extra.consume(client_extra.size());
    if (sent.ec) co_return;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto written = co_await write_all(upstream, asio::buffer(buf.data(), n));
      if (written.ec) co_return;
    }
    co_await upstream.shutdown();
  };
  auto upstream_to_client = [&]() -> asio::awaitable<void> {
    auto [sec, sn] = co_await asio::async_write(client, upstream_extra.data(), asio::as_tuple(asio::use_awaitable));
    upstream_extra.consume(upstream_extra.size());
    if (sec) co_return;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto got = co_await upstream.read_some(asio::buffer(buf));
      if (got.ec || got.n == 0) break;
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(buf.data(), got.n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    ErrorCode ignored;
    client.shutdown(ip::tcp::socket::shutdown_send, ignored);
  };
  using namespace asio::experimental::awaitable_operators;
  auto up = client_to_upstream();
  auto down = upstream_to_client();
  co_await (std::move(up) && std::move(down));
}

// A request that is not CONNECT: sent on through a pipe into the
// dispatcher, the response streamed back. Returns whether the client
// connection can serve another request.
asio::awaitable<Forwarded> forward(ip::tcp::socket& client, beast::flat_buffer& buffer, RequestParser& parser,
                                   const session::SocketAddr& peer, std::optional<std::uint32_t> fw_mark,
                                   const SessionSinkPtr& dispatcher) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool client_keep_alive = req.keep_alive();
  const std::string target(req.target());
  auto fail = [&](const std::string& why) -> asio::awaitable<Forwarded> {
    warn_failure("http proxy error: ", why);
    // The rest of the request body cannot be skipped reliably: close after.
    const bool keep = client_keep_alive && parser.is_done();
    co_await write_simple(client, version, keep, bhttp::status::bad_gateway, {});
    co_return Forwarded{keep};
  };

  auto parsed = boost::urls::parse_uri(target);
  std::optional<session::SocksAddr> destination;
  // Absolute form only: "http:1" has a scheme but no authority, and would
  // otherwise be read as the authority "http:1".
  if (parsed && parsed->has_authority() && (parsed->scheme() == "http" || parsed->scheme() == "HTTP"))
    destination = http_inbound::destination_from_uri(target);
  if (!destination) {
    const std::string why = "invalid url: " + target;
    co_return co_await fail(why);
  }

  // Origin form and Host for the destination; the proxy credential stays here.
  std::string origin(parsed->encoded_path());
  if (origin.empty()) origin = "/";
  if (parsed->has_query()) origin += "?" + std::string(parsed->encoded_query());
  std::string authority(parsed->encoded_host_and_port());
  req.target(origin);
  req.erase(bhttp::field::proxy_authorization);
  if (req.find(bhttp::field::host) == req.end()) req.set(bhttp::field::host, authority);

  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = make_memory_pipe(ex);
  auto session = proxy::inbound::session_skeleton(session::Type::Http, peer, fw_mark);
  session.destination = *destination;
  asio::co_spawn(ex, dispatcher->dispatch_stream(std::move(session), std::move(far)), asio::detached);

  skarn::proxy::ProxyStreamAdapter upstream(std::shared_ptr<ProxyStream>(std::move(near)), ex);
  const bool is_head = req.method() == bhttp::verb::head;

  // The response is read while the request body still flows: a server may
  // answer "100 Continue" (or a final error) before it has the body, and a
  // client that sent "Expect: 100-continue" holds the body back until then.
  bool answered = false;  // some response bytes reached the client
  auto send_request = [&]() -> asio::awaitable<ErrorCode> {
    auto ec = co_await relay_message<true>(client, buffer, parser, upstream);
    // No answer comes for a request that did not go out whole.
    if (ec && !parser.is_done()) upstream.stream().cancel();
    co_return ec;
  };
  struct Response {
    ErrorCode ec;
    bool header_read = false;
    bool keep_alive = false;
    bool upgraded = false;
  };
  // Outside the reader: bytes of the upgraded protocol may follow a 101 in it.
  beast::flat_buffer up_buffer;
  auto receive_response = [&]() -> asio::awaitable<Response> {
    for (;;) {
      bhttp::response_parser<bhttp::buffer_body> rp;
      rp.body_limit(boost::none);
      if (is_head) rp.skip(true);
      auto [hec, hn] = co_await bhttp::async_read_header(upstream, up_buffer, rp, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return Response{hec};
      const unsigned status = rp.get().result_int();
      // Interim answers go on to the client; the final one follows them.
      // (101 ends HTTP on this connection and is final here.)
      const bool interim = status >= 100 && status < 200 && status != 101;
      const bool upstream_keep = interim || (rp.get().keep_alive() && !rp.need_eof());
      if (!interim && (!client_keep_alive || !upstream_keep)) rp.get().keep_alive(false);
      answered = true;
      if (auto ec = co_await relay_message<false>(upstream, up_buffer, rp, client); ec) {
        // The client will not see the rest of the answer: stop reading its body.
        client.cancel();
        co_return Response{ec, true};
      }
      if (status == 101) co_return Response{{}, true, false, true};
      if (!interim) co_return Response{{}, true, upstream_keep};
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto sending = send_request();
  auto receiving = receive_response();
  auto [request_ec, response] = co_await (std::move(sending) && std::move(receiving));

  if (request_ec && !parser.is_done()) {
    warn_failure("http proxy error: ", request_ec.message());
    co_return Forwarded{false};
  }
  if (request_ec || (response.ec && !response.header_read)) {
    const ErrorCode ec = request_ec ? request_ec : response.ec;
    const std::string why = ec == bhttp::error::end_of_stream ? std::string("connection closed before message completed")
                                                              : ec.message();
    if (answered) {
      warn_failure("http proxy error: ", why);
      co_return Forwarded{false};
    }
    co_return co_await fail(why);
  }
  if (response.ec) {
    warn_failure("http proxy error: ", response.ec.message());
    co_return Forwarded{false};
  }
  if (response.upgraded) {
    co_await tunnel_after_upgrade(client, buffer, upstream.stream(), up_buffer);
    co_return Forwarded{false};
  }
  co_return Forwarded{client_keep_alive && response.keep_alive};
}

session::Session connect_session(const session::SocketAddr& peer, std::optional<std::uint32_t> fw_mark,
                                 session::SocksAddr destination) {
  auto session = proxy::inbound::session_skeleton(session::Type::HttpConnect, peer, fw_mark);
  session.destination = std::move(destination);
  return session;
}

}  // namespace

asio::awaitable<void> serve_http_proxy_connection(ip::tcp::socket socket, session::SocketAddr peer,
                                                  std::optional<std::uint32_t> fw_mark, SessionSinkPtr dispatcher,
                                                  AuthenticatorPtr authenticator,
                                                  std::chrono::milliseconds handshake_timeout) {
  beast::flat_buffer buffer;
  // A CONNECT ends the request loop with the relay to await, so the parser
  // and the buffer are let go before it runs.
  asio::awaitable<void> relaying;
  for (;;) {
    RequestParser parser;
    parser.body_limit(boost::none);
    // Every request head, the first one and each one after it on a kept
    // connection, must arrive within the bound.
    proxy::inbound::HandshakeDeadline deadline(socket, handshake_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted)
        warn_failure("Error while serving HTTP connection: ", ec.message());
      co_return;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    if (authenticator && authenticator->enabled() && !authorized(req, *authenticator)) {
      // A body we would have to skip: answer and close instead.
      const bool keep = req.keep_alive() && parser.is_done();
      co_await write_simple(socket, version, keep, bhttp::status::proxy_authentication_required,
                            "Proxy Auth Required", true);
      if (!keep) co_return;
      continue;
    }
    if (req.method() == bhttp::verb::connect) {
      const std::string target(req.target());
      auto destination = http_inbound::destination_from_uri(target);
      if (!destination) {
        co_await write_simple(socket, version, req.keep_alive(), bhttp::status::bad_request,
                              "invalid request uri: " + target);
        if (!req.keep_alive()) co_return;
        continue;
      }
      static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        warn_failure("HTTP handshake failure, ", wec.message());
        co_return;
      }
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      std::vector<std::uint8_t> early(data, data + buffer.size());
      // Without early bytes the relay gets the plain socket (and may splice).
      proxy::ProxyStreamPtr tunnel;
      if (early.empty()) {
        tunnel = std::make_unique<SocketStream>(std::move(socket));
      } else {
        tunnel = std::make_unique<PrefixedSocketStream>(std::move(socket), std::move(early));
      }
      relaying = dispatcher->dispatch_stream(connect_session(peer, fw_mark, std::move(*destination)), std::move(tunnel));
      break;
    }
    auto done = co_await forward(socket, buffer, parser, peer, fw_mark, dispatcher);
    if (!done.keep_alive) {
      ErrorCode ignored;
      socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
  buffer = beast::flat_buffer();
  co_await std::move(relaying);
}

HttpInbound::HttpInbound(proxy::inbound::InboundRecord record)
    : AcceptingInbound(std::move(record), {.log_target = kLog, .name = "HTTP"}) {}

asio::awaitable<void> HttpInbound::serve(ip::tcp::socket socket, session::SocketAddr peer,
                                         std::shared_ptr<const proxy::inbound::InboundRecord> record) const {
  return serve_http_proxy_connection(std::move(socket), peer, record->fw_mark, record->dispatcher,
                                     record->authenticator, record->handshake_timeout);
}

}  // namespace skarn::proxy::http
