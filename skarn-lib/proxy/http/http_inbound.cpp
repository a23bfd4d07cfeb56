#include "skarn-lib/proxy/http/http_inbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "skarn-lib/proxy/inbound/accept_loop.h"
#include "skarn-lib/proxy/inbound/granted_stream.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/proxy/stream_adapter.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/log_rate_limit.h"
#include "skarn-lib/proxy/http/memory_pipe.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/peeked_stream.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::http {

namespace ip = boost::asio::ip;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using proxy::inbound::AuthenticatorPtr;
using proxy::inbound::GrantedUser;
using proxy::inbound::ListenerKey;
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

// Basic proxy authorization: the user let in, with the digest of the
// password it gave, or nothing. Logs the refusals the way operators need
// them (the user name, never the password).
std::optional<GrantedUser> authorized(const bhttp::request_header<>& req,
                                      const proxy::inbound::Authenticator& auth) {
  auto it = req.find(bhttp::field::proxy_authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view value(it->value().data(), it->value().size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // A client retrying with bad credentials fails the same way each time:
  // one line per user (or bad header) per interval.
  auto decode_fail = [] {
    warn_failure("failed to decode proxy authorization header", "");
    return std::optional<GrantedUser>();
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
  auto login = GrantedUser::of(text.substr(0, colon), std::string_view(text).substr(colon + 1));
  std::fill(text.begin(), text.end(), '\0');
  if (!auth.authenticate_digest(login.name, login.credential)) {
    warn_failure("proxy authentication failed for user: ", login.name);
    return std::nullopt;
  }
  return login;
}

// The logins a kept-alive client connection was let in with (each request
// carries its own), registered under the listener: when the listener stops
// admitting one of them, the connection is closed, whatever it waits on
// (the next request head, a response). Lives in the connection's frame and
// is used on its executor only.
class ConnectionLogins {
 public:
  ConnectionLogins(ip::tcp::socket& socket, std::optional<ListenerKey> listener)
      : listener_(std::move(listener)), link_(std::make_shared<ip::tcp::socket*>(&socket)) {}
  ~ConnectionLogins() { *link_ = nullptr; }
  ConnectionLogins(const ConnectionLogins&) = delete;
  ConnectionLogins& operator=(const ConnectionLogins&) = delete;

  void add(const GrantedUser& user) {
    if (!listener_) return;
    for (const auto& known : users_)
      if (known.name == user.name && known.credential == user.credential) return;
    users_.push_back(user);
    grants_.push_back(proxy::inbound::grant_user(
        *listener_, user, [executor = (*link_)->get_executor(), link = link_] {
          asio::post(executor, [link] {
            ErrorCode ignored;
            if (*link) (*link)->close(ignored);
          });
        }));
  }

  // The connection leaves the request loop as a tunnel, which carries the
  // login of its own request (a GrantedStream).
  void clear() {
    grants_.clear();
    users_.clear();
  }

  // How a stream relayed for `user` on this listener is handed on: one the
  // listener's revocation of the user aborts.
  ProxyStreamPtr granted(ProxyStreamPtr stream, const asio::any_io_executor& executor,
                         const std::optional<GrantedUser>& user) const {
    if (!listener_ || !user) return stream;
    return std::make_unique<proxy::inbound::GrantedStream>(std::move(stream), executor, *listener_, *user);
  }

 private:
  std::optional<ListenerKey> listener_;
  std::shared_ptr<ip::tcp::socket*> link_;  // cleared when the connection goes
  std::vector<GrantedUser> users_;
  std::vector<proxy::inbound::UserGrant> grants_;
};

// Request and response heads up to this size pass: real sites send cookies
// of tens of KiB over plain http.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// What one piece of a chunked body holds at most.
constexpr std::size_t kChunkedPiece = 64 * 1024;
// How long a closing connection goes on reading what the client still sends.
constexpr std::chrono::seconds kLinger{2};

// How relaying one message ended: whole (no error), or failed on the side
// it was read from (`source_failed`) or on the side it was written to.
struct Relayed {
  ErrorCode ec;
  bool source_failed = false;
};

// What one splice into or out of the pipe moves at most: the pipe's size.
constexpr std::size_t kSplicePiece = 1 << 20;

// One piece of a body moved as it arrived: at most `most` bytes, at least
// one unless it failed. The upstream is the memory pipe, whose bytes stay
// in the kernel: the piece goes between it and the client's socket by
// splice(2), with no copy through the process.
struct Moved {
  ErrorCode ec;
  bool source_failed = false;
  std::size_t n = 0;
};

PipeStream& pipe_of(ProxyStreamAdapter& upstream) { return static_cast<PipeStream&>(upstream.stream()); }

Moved as_moved(const Spliced& s) { return Moved{s.ec, s.ec && !s.sink_failed, s.n}; }

// `last_short` as for splice_some.
asio::awaitable<Moved> move_some(ip::tcp::socket& from, ProxyStreamAdapter& to, std::size_t most, bool last_short) {
  auto& pipe = pipe_of(to).write_end();
  if (!pipe.is_open()) co_return Moved{asio::error::broken_pipe};
  co_return as_moved(co_await splice_some(from, pipe, most, last_short));
}

asio::awaitable<Moved> move_some(ProxyStreamAdapter& from, ip::tcp::socket& to, std::size_t most, bool last_short) {
  co_return as_moved(co_await splice_some(pipe_of(from).read_end(), to, most, last_short));
}

asio::awaitable<ErrorCode> write_to(ip::tcp::socket& socket, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(socket, bytes, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<ErrorCode> write_to(ProxyStreamAdapter& pipe, asio::const_buffer bytes) {
  co_return (co_await write_all(pipe.stream(), bytes)).ec;
}

// A body of `length` bytes (none: up to the end of the connection) passed
// on unchanged, each piece as soon as it arrived. What the head's read left
// in `buffer` goes first; bytes behind the body stay there. `stop` set
// between pieces ends the relay (operation_aborted, as the source's).
template <typename In, typename Out>
asio::awaitable<Relayed> copy_body(In& in, beast::flat_buffer& buffer, Out& out, std::optional<std::uint64_t> length,
                                   const bool& stop) {
  std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
  if (buffer.size() > 0 && left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (auto ec = co_await write_to(out, asio::buffer(buffer.data().data(), n)); ec) co_return Relayed{ec};
    buffer.consume(n);
    left -= n;
  }
  bool last_short = false;
  while (left > 0) {
    if (stop) co_return Relayed{asio::error::operation_aborted, true};
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSplicePiece));
    auto moved = co_await move_some(in, out, most, last_short);
    last_short = moved.n < most;
    left -= moved.n;
    if (moved.ec == asio::error::eof && moved.source_failed) {
      if (!length) break;
      co_return Relayed{bhttp::error::partial_message, true};
    }
    if (moved.ec) co_return Relayed{moved.ec, moved.source_failed};
  }
  co_return Relayed{};
}

// Moves one message from `in` (header already read into `parser`) to `out`,
// the body as it arrives. `Parser` holds a buffer_body message. `stop` as
// for copy_body.
template <bool IsRequest, typename In, typename Out>
asio::awaitable<Relayed> relay_message(In& in, beast::flat_buffer& buffer,
                                       bhttp::parser<IsRequest, bhttp::buffer_body>& parser, Out& out,
                                       const bool& stop) {
  bhttp::serializer<IsRequest, bhttp::buffer_body> sr{parser.get()};
  // The header goes out before any body is read: trailer fields that the
  // parser adds to the fields must never reach the other side as header
  // fields (a Content-Length or proxy credential smuggled behind the body).
  auto [hec, hn] = co_await bhttp::async_write_header(out, sr, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Relayed{hec};
  if (parser.is_done()) co_return Relayed{};
  // A body of a known length, or one that runs to the end of the
  // connection, goes on byte for byte.
  if (!parser.chunked()) {
    std::optional<std::uint64_t> length;
    if (parser.content_length()) length = *parser.content_length();
    co_return co_await copy_body(in, buffer, out, length, stop);
  }
  // A chunked one is parsed and written anew, each piece as it arrived.
  std::vector<char> piece(kChunkedPiece);
  auto& body = parser.get().body();
  do {
    if (stop) co_return Relayed{asio::error::operation_aborted, true};
    if (parser.is_done()) {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    } else {
      body.data = piece.data();
      body.size = piece.size();
      auto [ec, n] = co_await bhttp::async_read_some(in, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Relayed{ec, true};
      body.size = piece.size() - body.size;
      // No bytes yet (a chunk's size line alone): nothing to write.
      body.data = body.size > 0 ? piece.data() : nullptr;
      body.more = !parser.is_done();
    }
    auto [wec, wn] = co_await bhttp::async_write(out, sr, asio::as_tuple(asio::use_awaitable));
    if (wec == bhttp::error::need_buffer) wec = {};
    if (wec) co_return Relayed{wec};
  } while (!parser.is_done() || !sr.is_done());
  co_return Relayed{};
}

// The end of a client connection after a response: closing with request
// bytes still unread makes the kernel send a reset, which can discard the
// response before the client has read it. So the writer is shut down first
// and what the client still sends is read and dropped until it closes too,
// for at most kLinger.
asio::awaitable<void> close_after_response(ip::tcp::socket& socket) {
  ErrorCode ignored;
  socket.shutdown(ip::tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> sink;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  asio::steady_timer deadline(socket.get_executor(), kLinger);
  using namespace asio::experimental::awaitable_operators;
  co_await (drain() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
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
                                   const SessionSinkPtr& dispatcher, const ConnectionLogins& logins,
                                   const std::optional<GrantedUser>& login) {
  auto& req = parser.get();
  const unsigned version = req.version();
  const bool client_keep_alive = req.keep_alive();
  const std::string target(req.target());
  // The request's body has gone on (or it has none).
  bool request_whole = parser.is_done();
  auto fail = [&](const std::string& why) -> asio::awaitable<Forwarded> {
    warn_failure("http proxy error: ", why);
    // The rest of the request body cannot be skipped reliably: close after.
    const bool keep = client_keep_alive && request_whole;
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
  if (!near) co_return co_await fail(ErrorCode(errno, boost::system::system_category()).message());
  auto session = proxy::inbound::session_skeleton(session::Type::Http, peer, fw_mark);
  session.destination = *destination;
  // The sink lives until the session ends: a reload may replace the
  // listener's record meanwhile.
  asio::co_spawn(ex, dispatcher->dispatch_stream(std::move(session), logins.granted(std::move(far), ex, login)),
                 [keep = dispatcher](const std::exception_ptr&) {});

  skarn::proxy::ProxyStreamAdapter upstream(std::shared_ptr<ProxyStream>(std::move(near)), ex);
  const bool is_head = req.method() == bhttp::verb::head;

  // The response is read while the request body still flows: a server may
  // answer "100 Continue" (or a final error) before it has the body, and a
  // client that sent "Expect: 100-continue" holds the body back until then.
  bool answered = false;       // some response bytes reached the client
  bool stop_request = false;   // the response is over: the rest of the request is not wanted
  bool client_broke_off = false;
  auto send_request = [&]() -> asio::awaitable<Relayed> {
    auto sent = co_await relay_message<true>(client, buffer, parser, upstream, stop_request);
    if (!sent.ec) {
      request_whole = true;
    } else if (sent.source_failed && !stop_request) {
      // A client that broke off its request gets no answer. (When the
      // upstream stopped taking the request, what it answered is still on
      // its way and goes through.)
      client_broke_off = true;
      upstream.stream().cancel();
      co_await upstream.stream().shutdown();
    }
    co_return sent;
  };
  struct Response {
    ErrorCode ec;
    bool header_read = false;
    bool keep_alive = false;
    bool upgraded = false;
  };
  // Outside the reader: bytes of the upgraded protocol may follow a 101 in it.
  beast::flat_buffer up_buffer;
  const bool never_stop = false;
  // Once the response is over, whole or not, a request body still coming
  // is not passed on (the connection closes after it).
  auto stop_sending = [&] {
    if (request_whole) return;
    stop_request = true;
    client.cancel();
    upstream.stream().cancel();
  };
  auto receive_response = [&]() -> asio::awaitable<Response> {
    for (;;) {
      bhttp::response_parser<bhttp::buffer_body> rp;
      rp.header_limit(kHeadLimit);
      rp.body_limit(boost::none);
      if (is_head) rp.skip(true);
      auto [hec, hn] = co_await bhttp::async_read_header(upstream, up_buffer, rp, asio::as_tuple(asio::use_awaitable));
      if (hec) {
        stop_sending();
        co_return Response{hec};
      }
      const unsigned status = rp.get().result_int();
      // Interim answers go on to the client; the final one follows them.
      // (101 ends HTTP on this connection and is final here.)
      const bool interim = status >= 100 && status < 200 && status != 101;
      const bool upstream_keep = interim || (rp.get().keep_alive() && !rp.need_eof());
      if (!interim && (!client_keep_alive || !upstream_keep)) rp.get().keep_alive(false);
      answered = true;
      if (auto relayed = co_await relay_message<false>(upstream, up_buffer, rp, client, never_stop); relayed.ec) {
        stop_sending();
        co_return Response{relayed.ec, true};
      }
      if (interim) continue;
      stop_sending();
      co_return Response{{}, true, upstream_keep, status == 101};
    }
  };
  using namespace asio::experimental::awaitable_operators;
  auto sending = send_request();
  auto receiving = receive_response();
  auto [sent, response] = co_await (std::move(sending) && std::move(receiving));

  if (!response.ec) {
    if (!request_whole) {
      log::debug(kLog, "request to {} not sent whole before its response: {}", target, sent.ec.message());
      co_return Forwarded{false};
    }
    if (response.upgraded) {
      co_await tunnel_after_upgrade(client, buffer, upstream.stream(), up_buffer);
      co_return Forwarded{false};
    }
    co_return Forwarded{client_keep_alive && response.keep_alive};
  }
  // The client broke off its request: nobody to answer.
  if (client_broke_off) {
    warn_failure("http proxy error: ", sent.ec.message());
    co_return Forwarded{false};
  }
  const std::string why = response.ec == bhttp::error::end_of_stream || response.ec == bhttp::error::partial_message
                              ? std::string("connection closed before message completed")
                              : response.ec.message();
  if (answered) {
    warn_failure("http proxy error: ", why);
    co_return Forwarded{false};
  }
  co_return co_await fail(why);
}

session::Session connect_session(const session::SocketAddr& peer, std::optional<std::uint32_t> fw_mark,
                                 session::SocksAddr destination) {
  auto session = proxy::inbound::session_skeleton(session::Type::HttpConnect, peer, fw_mark);
  session.destination = std::move(destination);
  return session;
}

}  // namespace

asio::awaitable<void> serve_http_proxy_connection(ip::tcp::socket socket, session::SocketAddr peer,
                                                  proxy::inbound::CurrentRecordPtr listener) {
  beast::flat_buffer buffer;
  ConnectionLogins logins(socket, proxy::inbound::proxy_listener_key(listener->get()->addr));
  // A CONNECT ends the request loop with the relay to await (and the sink
  // it runs in, kept until it is over), so the parser and the buffer are
  // let go before it runs.
  SessionSinkPtr relaying_sink;
  asio::awaitable<void> relaying;
  bool tunnel = false;
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    // Every request head, the first one and each one after it on a kept
    // connection, must arrive within the bound.
    proxy::inbound::HandshakeDeadline deadline(socket, listener->get()->handshake_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    deadline.disarm();
    // The set serving the listener now: a reload since the last request
    // brought its own rules and users.
    const auto record = listener->get();
    const auto fw_mark = record->fw_mark;
    const auto& dispatcher = record->dispatcher;
    const auto& authenticator = record->authenticator;
    if (ec == bhttp::error::header_limit) {
      warn_failure("Error while serving HTTP connection: ", ec.message());
      co_await write_simple(socket, 11, false, bhttp::status::request_header_fields_too_large, {});
      break;
    }
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted)
        warn_failure("Error while serving HTTP connection: ", ec.message());
      co_return;
    }
    auto& req = parser.get();
    const unsigned version = req.version();
    std::optional<GrantedUser> login;
    if (authenticator && authenticator->enabled()) {
      login = authorized(req, *authenticator);
      if (!login) {
        // A body we would have to skip: answer and close instead.
        const bool keep = req.keep_alive() && parser.is_done();
        co_await write_simple(socket, version, keep, bhttp::status::proxy_authentication_required,
                              "Proxy Auth Required", true);
        if (!keep) break;
        continue;
      }
    }
    if (req.method() == bhttp::verb::connect) {
      const std::string target(req.target());
      auto destination = http_inbound::destination_from_uri(target);
      if (!destination) {
        co_await write_simple(socket, version, req.keep_alive(), bhttp::status::bad_request,
                              "invalid request uri: " + target);
        if (!req.keep_alive()) break;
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
      // Bytes the client sent right behind its request (already buffered)
      // come first; the relay hands them on and splices the rest.
      proxy::ProxyStreamPtr upgraded = std::make_unique<SocketStream>(std::move(socket));
      if (!early.empty()) upgraded = std::make_unique<PeekedStream>(std::move(early), std::move(upgraded));
      logins.clear();
      auto ex = co_await asio::this_coro::executor;
      relaying_sink = dispatcher;
      relaying = dispatcher->dispatch_stream(connect_session(peer, fw_mark, std::move(*destination)),
                                             logins.granted(std::move(upgraded), ex, login));
      tunnel = true;
      break;
    }
    if (login) logins.add(*login);
    auto done = co_await forward(socket, buffer, parser, peer, fw_mark, dispatcher, logins, login);
    if (!done.keep_alive) break;
  }
  buffer = beast::flat_buffer();
  if (!tunnel) {
    co_await close_after_response(socket);
    co_return;
  }
  co_await std::move(relaying);
}

HttpInbound::HttpInbound(proxy::inbound::InboundRecord record)
    : AcceptingInbound(std::move(record), {.log_target = kLog, .name = "HTTP"}) {}

asio::awaitable<void> HttpInbound::serve(ip::tcp::socket socket, session::SocketAddr peer,
                                         proxy::inbound::CurrentRecordPtr listener) const {
  return serve_http_proxy_connection(std::move(socket), peer, std::move(listener));
}

}  // namespace skarn::proxy::http
