/*
 * Opens TCP sessions through an HTTP proxy by sending CONNECT and handing the same stream on once
 * the proxy answers with a 2xx status. The handler dials the proxy, builds the request text, runs
 * the exchange under a deadline and wraps the stream with its own name for the chain. Building the
 * request and running the exchange are free functions that take what they need as arguments, so
 * they also work without a handler. Failures travel back as Result values, and the first one ends
 * the attempt.
 */
#include "skarn-lib/proxy/http/http_outbound.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::http {

constexpr std::size_t kMaxHeader = 32 * 1024;

// The base is initialised before opts_, so server_endpoint_of reads the options while they are
// still intact, ahead of the move.
HttpHandler::HttpHandler(HandlerOptions options, std::chrono::milliseconds deadline)
    : ServerOutboundHandler(server_endpoint_of(OutboundType::Http, options), "skarn::proxy::http"),
      opts_(std::move(options)),
      deadline_(deadline) {}

AnyOutboundHandler HttpHandler::create(HandlerOptions options) {
  return std::make_shared<HttpHandler>(std::move(options));
}

std::string HttpHandler::debug_string() const {
  return fmt::format("Http {{ name: \"{}\", tls: {} }}", opts_.name, opts_.tls.has_value());
}

asio::awaitable<ConnectorType> HttpHandler::support_connector() { co_return ConnectorType::Tcp; }

asio::awaitable<nlohmann::json> HttpHandler::as_map() {
  nlohmann::json m = server_view();
  if (opts_.user) m["username"] = *opts_.user;
  co_return m;
}

asio::awaitable<Result<ChainedDatagramPtr>> HttpHandler::connect_datagram(const session::Session&,
                                                                          dns::DnsResolverPtr) {
  co_return io_error(IoKind::Other, "HTTP CONNECT does not support UDP");
}

Result<std::string> connect_request(const session::SocksAddr& destination,
                                    const std::optional<std::string>& user,
                                    const std::optional<std::string>& password) {
  const std::string authority = destination.to_string();
  // The authority goes unescaped into the request line and the Host header, where a space would
  // split the line and a CR or LF would end it early. Reading it as unsigned char lets bytes from
  // 0x80 up pass instead of comparing as negative.
  for (unsigned char c : authority) {
    if (c <= 0x20 || c == 0x7F)
      return io_error(IoKind::InvalidInput, "HTTP CONNECT authority contains invalid characters");
  }
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: Keep-Alive\r\n", authority);
  if (user) {
    const std::string credential = *user + ":" + password.value_or("");
    req += "Proxy-Authorization: Basic " +
           encoding::encode_base64(std::string_view(credential)) +
           "\r\n";
  }
  req += "\r\n";
  return req;
}

namespace {

// Takes the sequence length from the lead byte, then requires each following byte to have the form
// 10xxxxxx. For C3 A9 the lead gives 2 and A9 fits; FF matches no lead pattern, gives 0 and fails.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Needs a header with at least one CRLF, which the handshake's read loop ensures; otherwise find
// would give npos as the view's length.
Result<void> check_status(const std::string& header) {
  if (!valid_utf8(header)) return io_error(IoKind::InvalidInput, "HTTP proxy returned a non-UTF-8 response header");
  const std::string_view first(header.data(), header.find("\r\n"));
  constexpr std::string_view kSpace = " \t\n\f\r";
  // Walks to the second word: in "HTTP/1.1 200 OK" a goes 0, 8, 9 and b is 12, so the token is
  // "200". Without a second word a ends as npos.
  std::size_t a = first.find_first_not_of(kSpace);
  a = a == std::string_view::npos ? a : first.find_first_of(kSpace, a);
  a = a == std::string_view::npos ? a : first.find_first_not_of(kSpace, a);
  if (a == std::string_view::npos) return io_error(IoKind::InvalidInput, "HTTP proxy returned an invalid status line");
  std::size_t b = first.find_first_of(kSpace, a);
  const std::string_view token = first.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
  unsigned status = 0;
  // Five digits at most keep status at or below 99999, so the sum below cannot overflow.
  if (token.empty() || token.size() > 5) return io_error(IoKind::InvalidInput, "HTTP proxy returned an invalid status line");
  for (char c : token) {
    if (c < '0' || c > '9') return io_error(IoKind::InvalidInput, "HTTP proxy returned an invalid status line");
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (status > 65535) return io_error(IoKind::InvalidInput, "HTTP proxy returned an invalid status line");
  if (status < 200 || status > 299)
    return io_error(IoKind::Other, fmt::format("HTTP CONNECT rejected with status {}", status));
  return {};
}

}  // namespace

asio::awaitable<Result<void>> http_connect_handshake(ProxyStream& stream, const std::string& request,
                                                     std::chrono::milliseconds deadline) {
  // The deadline cancels the stream; the flag tells a timeout from a failure.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The handler can still be queued when the coroutine returns, so it shares ownership of the
  // flag. A cancelled wait arrives with ec set and leaves the stream alone.
  timer.async_wait([fired, &stream](ErrorCode ec) {
    if (ec) return;
    fired->store(true);
    stream.cancel();
  });
  auto timed_out = [] { return io_error(IoKind::TimedOut, "HTTP CONNECT timed out"); };

  auto w = co_await write_all(stream, asio::buffer(request));
  if (w.ok()) {
    // A flush error is stored in the write result so that both failures leave through the branch
    // below.
    if (auto ec = co_await stream.flush(); ec) w.ec = ec;
  }
  if (!w.ok()) {
    timer.cancel();
    // A cancelled operation reports its own error, so the flag has to be looked at before that
    // error is passed on.
    if (fired->load()) co_return timed_out();
    co_return SkarnError::io(w.ec);
  }
  std::string header;
  char byte = 0;
  while (!header.ends_with("\r\n\r\n")) {
    // The end test runs first, so a header of exactly 32768 bytes that closes with the empty line
    // is accepted; otherwise byte 32769 is never read.
    if (header.size() >= kMaxHeader) {
      timer.cancel();
      co_return io_error(IoKind::InvalidInput, "HTTP proxy response header exceeds 32 KiB");
    }
    auto r = co_await stream.read_some(asio::buffer(&byte, 1));
    if (!r.ok()) {
      timer.cancel();
      if (fired->load()) co_return timed_out();
      if (r.ec == asio::error::eof) co_return io_error(IoKind::UnexpectedEof, "unexpected end of file");
      co_return SkarnError::io(r.ec);
    }
    header.push_back(byte);
  }
  timer.cancel();
  co_return check_status(header);
}

asio::awaitable<Result<ChainedStreamPtr>> HttpHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto dialed = co_await dial(session, std::move(resolver), std::move(connector));
  if (!dialed.ok()) co_return std::move(dialed).error();
  ProxyStreamPtr s = std::move(dialed->stream);
  auto request = connect_request(session.destination, opts_.user, opts_.password);
  if (!request.ok()) co_return std::move(request).error();
  // The deadline starts here, so time spent dialing does not count against it.
  auto done = co_await http_connect_handshake(*s, *request, deadline_);
  if (!done.ok()) co_return std::move(done).error();
  co_return make_chained(std::move(s), opts_.name, std::move(dialed->chain));
}

}  // namespace skarn::proxy::http
