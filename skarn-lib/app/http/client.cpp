/*
 * Sends an HTTP/1.1 request over a connection of its own and lets the caller pull the response
 * body piece by piece. HttpClient::request checks the address, picks an outbound handler, connects
 * through it and, for https, performs the TLS handshake; run_exchange then writes the request and
 * reads the response head. An Exchange owns the stream, parser and read buffer, and the
 * HttpResponse keeps it alive so that body reads go on over the same connection. A Watchdog with
 * the overall deadline runs until the Exchange is destroyed, so body reads fall under it too.
 */
#include "skarn-lib/app/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "skarn-lib/proxy/shared_handler.h"
#include "skarn-lib/proxy/stream_adapter.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/session/session.h"

namespace skarn::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using skarn::IoKind;
using skarn::io_error;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "skarn::common::http";
constexpr size_t kBodyChunk = 16 * 1024;

// Cancels the stream's pending operations when the deadline passes; the
// operations then fail and the caller reports a time-out. The timer lives
// on a strand of its own, so stop() is safe from any thread of a
// multi-threaded runtime.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  static std::shared_ptr<Watchdog> start(const asio::any_io_executor& ex, std::weak_ptr<proxy::ProxyStream> stream,
                                         Clock::time_point deadline) {
    // The coroutine below holds dog, so the watchdog lives until its wait ends. The stream is held
    // weakly, so a pending deadline does not keep a dropped connection open.
    auto dog = std::shared_ptr<Watchdog>(new Watchdog(ex, std::move(stream)));
    asio::co_spawn(
        dog->strand_,
        [dog, deadline]() -> asio::awaitable<void> {
          // stop() may come before this coroutine first runs. Cancelling a timer that nobody waits
          // on has no effect, so the flag has to be checked before the wait as well as after it.
          if (dog->stopped_) co_return;
          dog->timer_.expires_at(deadline);
          auto [ec] = co_await dog->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || dog->stopped_) co_return;
          // Set before cancel(), so that the code woken by the cancelled operation already sees it
          // and reports a time-out instead of a plain I/O error.
          dog->fired_ = true;
          if (auto s = dog->stream_.lock()) s->cancel();
        },
        asio::detached);
    return dog;
  }
  void stop() {
    stopped_ = true;
    // The handler holds its own reference, since the caller may drop the watchdog before the
    // handler runs.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  bool fired() const { return fired_; }

 private:
  Watchdog(const asio::any_io_executor& ex, std::weak_ptr<proxy::ProxyStream> stream)
      : strand_(asio::make_strand(ex)), timer_(strand_), stream_(std::move(stream)) {}
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::weak_ptr<proxy::ProxyStream> stream_;
  std::atomic<bool> fired_{false};
  std::atomic<bool> stopped_{false};
};

SkarnError timed_out(std::string_view what) { return io_error(IoKind::TimedOut, fmt::format("{} timed out", what)); }

// Accepts labels of 1 to 63 letters, digits, '-' or '_' without '-' at either end. The limit of
// 253 characters includes a trailing dot, and one such dot is ignored: "a.b." passes, while "a..b"
// and "." fail on an empty label.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  size_t start = 0;
  // The <= is there to catch an empty last label: "a.." loses one dot, and "a." then reaches start
  // 2 with size 2, which yields an empty label and false.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes the length from a alone and would run
  // past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Filled once by the HttpClient constructor: either error is set, or config and context are. Check
// error before using context.
struct HttpClient::Tls {
  std::shared_ptr<const tls::TlsClientConfig> config;
  std::unique_ptr<ssl::context> context;  // shares config's SSL_CTX
  std::optional<std::string> error;       // why HTTPS cannot be used
};

// What a response keeps of its connection: the stream stack, the parser
// with its read buffer, and the request's overall deadline.
struct HttpResponse::Impl {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string outbound;
  // Hides whether the connection is plain or TLS, so HttpResponse needs no template parameter.
  std::function<asio::awaitable<Result<std::optional<std::string>>>()> next_chunk;
  std::shared_ptr<void> keep_alive;
};

namespace {

// Stream is either the plain adapter or a TLS stream on top of it. Destroying the Exchange stops
// the overall watchdog, whether the body was read to its end or the caller dropped the response
// early.
template <typename Stream>
struct Exchange {
  template <typename... Args>
  explicit Exchange(std::shared_ptr<Watchdog> dog, Args&&... args)
      : stream(std::forward<Args>(args)...), deadline(std::move(dog)) {}
  ~Exchange() {
    if (deadline) deadline->stop();
  }
  Stream stream;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  std::shared_ptr<Watchdog> deadline;
  std::array<char, kBodyChunk> chunk{};
  bool finished = false;

  // The watchdog is asked first, because its cancel reaches the caller only as an ordinary error
  // code.
  SkarnError failure(const boost::system::error_code& ec, std::string_view during) const {
    if (deadline && deadline->fired()) return timed_out("HTTP request");
    if (during == "body") {
      log::warn(kLog, "HTTP connection error: {}", ec.message());
      return io_error(IoKind::Other, ec.message());
    }
    return io_error(IoKind::Other, fmt::format("HTTP request failed: {}", ec.message()));
  }

  // Gives the next piece of the body, or nullopt at the end. An empty string can come before the
  // end, so callers must stop at nullopt and not at an empty piece. A body of 20000 bytes with a
  // Content-Length comes as 16384, then 3616, then nullopt.
  asio::awaitable<Result<std::optional<std::string>>> read_chunk() {
    // A response without a body, such as one with Content-Length 0, is done right after its head,
    // so no read is started that could wait for data that never comes.
    if (finished || parser.is_done()) {
      finished = true;
      co_return std::optional<std::string>();
    }
    // The parser writes to data and lowers size by what it stored, so both must be set anew before
    // each read.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    // Says that chunk is full while the body goes on, which is the normal end of a read here and
    // not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return failure(ec, "body");
    // size now holds the space left over: 16384 - 12768 gives the 3616 bytes of the last piece in
    // the example above.
    size_t got = chunk.size() - parser.get().body().size;
    // If the previous piece ended exactly with the data of a chunked body, this read may find only
    // the end marker.
    if (got == 0 && parser.is_done()) {
      finished = true;
      co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(std::string(chunk.data(), got));
  }
};

template <typename Stream>
asio::awaitable<Result<HttpResponse>> run_exchange(std::shared_ptr<Exchange<Stream>> ex,
                                                   bhttp::request<bhttp::string_body> req, std::string outbound) {
  // Beast limits the size of a response body by default, and a large download would fail on that
  // limit.
  ex->parser.body_limit(boost::none);
  auto [wec, wn] = co_await bhttp::async_write(ex->stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return ex->failure(wec, "request");
  // Reads the head only. Body bytes that arrive with it stay in ex->buffer, so later reads must
  // use that same buffer.
  auto [rec, rn] =
      co_await bhttp::async_read_header(ex->stream, ex->buffer, ex->parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return ex->failure(rec, "request");

  auto impl = std::make_unique<HttpResponse::Impl>();
  const auto& head = ex->parser.get();
  impl->status = head.result_int();
  impl->outbound = std::move(outbound);
  for (const auto& field : head) {
    impl->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The raw pointer is valid only as long as keep_alive holds the Exchange, so the two members
  // belong together.
  impl->next_chunk = [raw = ex.get()]() { return raw->read_chunk(); };
  impl->keep_alive = ex;
  co_return HttpResponse(std::move(impl));
}

using ConnectResult = Result<proxy::ChainedStreamPtr>;
using ConnectChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<ConnectResult>)>;

// Connects through the handler, giving up after `timeout`. The connect runs
// in a task of its own so that a handler that ignores cancellation cannot
// hold the caller; a late result is dropped.
asio::awaitable<std::optional<ConnectResult>> connect_with_timeout(proxy::AnyOutboundHandler handler,
                                                                   session::Session session,
                                                                   dns::DnsResolverPtr resolver,
                                                                   Clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  // With room for one result, the connect task can deliver without a receiver waiting. The channel
  // is shared because the task may outlive this call.
  auto channel = std::make_shared<ConnectChannel>(executor, 1);
  asio::co_spawn(
      executor,
      [handler, session = std::move(session), resolver, channel]() -> asio::awaitable<void> {
        auto connected = co_await handler->connect_stream(session, resolver);
        auto result = std::make_shared<ConnectResult>(std::move(connected));
        channel->try_send(boost::system::error_code(), result);
      },
      asio::detached);
  asio::steady_timer timer(executor, timeout);
  // The first side to finish wins and the other is cancelled. as_tuple turns errors into values,
  // so a side that ends with an error also counts as finished. Index 0 is the connect result,
  // index 1 the timer.
  auto which = co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (which.index() == 1) {
    // Makes the task's later try_send fail, so a stream that connects too late is destroyed with
    // its result instead of staying in the channel.
    channel->close();
    co_return std::nullopt;
  }
  auto [ec, result] = std::get<0>(std::move(which));
  // nullopt stands for a failed receive as well, and request() reports it as a connect time-out. A
  // connect that failed in time comes back as a result holding its error.
  if (ec || !result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defined here because destroying the unique_ptr needs the complete Impl.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

// A move leaves impl_ null, so neither this nor the other accessors may be called on a moved-from
// response.
const std::string& HttpResponse::outbound() const { return impl_->outbound; }

unsigned HttpResponse::status() const { return impl_->status; }

// For a repeated header this gives the value that came first in the response.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : impl_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Wait for one call to end before starting the next: they share one parser and one chunk buffer.
asio::awaitable<Result<std::optional<std::string>>> HttpResponse::read_body() { return impl_->next_chunk(); }

// A failure to load the TLS material does not fail the construction. The reason is kept in
// tls_->error and returned by https requests, while http requests still work.
HttpClient::HttpClient(dns::DnsResolverPtr resolver, proxy::OutboundRegistryPtr registry, HttpClientOptions options)
    : resolver_(std::move(resolver)), registry_(std::move(registry)), options_(std::move(options)),
      tls_(std::make_unique<Tls>()) {
  tls::TlsMaterial material = tls::load_tls_material("http client", false, std::nullopt, options_.ca, std::nullopt);
  if (material.load_error) {
    tls_->error = *material.load_error;
    return;
  }
  auto config = tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt);
  if (!config.ok()) {
    tls_->error = config.error().display();
    return;
  }
  tls_->config = std::move(config).value();
  // ALPN wire form: a length byte, here 8, followed by the name. HTTP/1.1 is the only protocol
  // offered, as it is the only one request() writes.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(tls_->config->ctx(), kAlpn, sizeof(kAlpn));
  // asio takes ownership of the handle it is given: hand it its own reference.
  SSL_CTX_up_ref(tls_->config->ctx());
  tls_->context = std::make_unique<ssl::context>(tls_->config->ctx());
}

HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse>> HttpClient::request(HttpRequest request) const {
  // Taken before any work, so connect, handshake, head and body all share this one budget.
  const Clock::time_point deadline = Clock::now() + options_.request_timeout;

  auto parsed = boost::urls::parse_uri_reference(request.uri);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    co_return io_error(IoKind::InvalidInput, fmt::format("uri must have a host: {}", request.uri));
  }
  // parsed is only a view into request.uri; this copy owns its text.
  boost::urls::url uri(*parsed);
  const std::string scheme = uri.has_scheme() ? std::string(uri.scheme()) : std::string();
  uint16_t default_port = 80;
  if (scheme == "https") {
    default_port = 443;
  } else if (!scheme.empty() && scheme != "http") {
    co_return io_error(IoKind::InvalidInput, fmt::format("unsupported scheme: {}", scheme));
  }
  const uint16_t port = uri.has_port() ? uri.port_number() : default_port;
  // The host as a name or an address, without IPv6 brackets.
  const std::string host = uri.host_type() == boost::urls::host_type::ipv6 ? std::string(uri.host_address())
                                                                           : std::string(uri.host());

  bool has_host_header = std::any_of(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return iequals(h.first, "host"); });
  if (!has_host_header) {
    std::string value(uri.encoded_host_and_port());
    if (!uri.has_port() || port == default_port) value = std::string(uri.encoded_host());
    if (uri.host_type() == boost::urls::host_type::ipv6) {
      value = "[" + host + "]" + (uri.has_port() && port != default_port ? fmt::format(":{}", port) : "");
    }
    request.headers.emplace_back("Host", value);
  }

  proxy::AnyOutboundHandler handler;
  // A null from the registry is no error: the request then goes out directly, as it does when no
  // outbound is named.
  if (request.ext && request.ext->outbound && registry_) handler = registry_->get(*request.ext->outbound);
  if (!handler) handler = options_.direct_factory ? options_.direct_factory() : proxy::fallback_direct_handler();
  if (!handler) co_return io_error(IoKind::Other, "no DIRECT outbound available");
  log::trace(kLog, "using outbound {}", handler->name());

  session::Session session;
  session.network = session::Network::Tcp;
  session.kind = session::Type::Ignore;
  auto destination = session::SocksAddr::try_from_host_port(host, port);
  if (!destination.ok()) co_return io_error(IoKind::InvalidInput, destination.error().display());
  session.destination = std::move(destination).value();

  // Never negative: once the deadline has passed, the connect gets a zero time-out.
  auto remaining = [&]() { return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()); };
  auto connected = co_await connect_with_timeout(handler, session, resolver_,
                                                 std::min<Clock::duration>(options_.connect_timeout, remaining()));
  if (!connected) co_return timed_out("outbound connect");
  if (!connected->ok()) {
    log::warn(kLog, "download via proxy {}: {}", handler->name(), connected->error().display());
    co_return std::move(*connected).error();
  }
  // Shared ownership is needed for the watchdogs, which hold the stream only weakly.
  std::shared_ptr<proxy::ProxyStream> stream(std::move(connected->value()));
  auto executor = co_await asio::this_coro::executor;

  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  std::string target(uri.encoded_target());
  req.target(target.empty() ? "/" : target);
  req.version(11);
  // insert keeps repeated names as separate fields, where set would leave only the last.
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  // prepare_payload adds the Content-Length. POST and PUT get one even for an empty body, while a
  // GET without a body is sent without it.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    req.body() = std::move(request.body);
    req.prepare_payload();
  }

  if (scheme == "http") {
    auto overall = Watchdog::start(executor, stream, deadline);
    auto ex = std::make_shared<Exchange<proxy::ProxyStreamAdapter>>(overall, stream, executor);
    co_return co_await run_exchange(ex, std::move(req), handler->name());
  }
  // What remains here is an address without a scheme, such as "//host/x".
  if (scheme != "https") {
    co_return io_error(IoKind::InvalidInput, fmt::format("invalid url: {}: unsupported scheme", request.uri));
  }
  if (tls_->error) {
    co_return io_error(IoKind::InvalidInput, *tls_->error);
  }
  boost::system::error_code parse_ec;
  (void)asio::ip::make_address(host, parse_ec);
  // An address literal skips the name check, which "::1" would fail because of its colons.
  const bool host_is_ip = !parse_ec;
  if (!host_is_ip && !valid_dns_name(host)) {
    co_return io_error(IoKind::InvalidInput, fmt::format("invalid server name {}: must be valid SNI", host));
  }

  using TlsStream = ssl::stream<proxy::ProxyStreamAdapter>;
  auto overall = Watchdog::start(executor, stream, deadline);
  auto ex = std::make_shared<Exchange<TlsStream>>(overall, proxy::ProxyStreamAdapter(stream, executor), *tls_->context);
  // An early return from here on destroys ex, and that stops the overall watchdog.
  if (auto prepared = tls::prepare_client_ssl(ex->stream.native_handle(), host); !prepared.ok()) {
    co_return prepared.error();
  }
  // The handshake gets connect_timeout anew, cut to what is left overall. With a connect_timeout
  // of 10 s and a request_timeout of 15 s, a connect that took 8 s leaves 7 s for the handshake.
  auto handshake_dog =
      Watchdog::start(executor, stream, std::min(Clock::now() + options_.connect_timeout, deadline));
  auto [hec] = co_await ex->stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  // Left running, it would cancel the stream at its shorter deadline, in the middle of the
  // response.
  handshake_dog->stop();
  if (hec) {
    if (handshake_dog->fired() || overall->fired()) co_return timed_out("TLS handshake");
    // Prefers the verifier's own reason to the general handshake message, which is used only if
    // there is none.
    auto refused = tls::verification_failure(ex->stream.native_handle());
    co_return io_error(IoKind::Other, fmt::format("TLS handshake failed: {}", refused ? *refused : hec.message()));
  }
  co_return co_await run_exchange(ex, std::move(req), handler->name());
}

}  // namespace skarn::http
