/*
 * Answers DNS queries carried in HTTP/3 requests over QUIC. Binding prepares a UDP socket and TLS
 * credentials; serving then starts the QUIC server and spawns a detached coroutine for each
 * accepted connection, which in turn spawns one for each stream. A stream's request is read whole,
 * checked by verify_doh_request, resolved through the exchanger and then answered or reset. The
 * setup, with its closed flag, is shared between the accept loop and the close path, and both the
 * loop and close() do their work on one strand.
 */
#include "skarn-lib/app/dns/server/doh3_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "skarn-lib/app/dns/dns_handler.h"
#include "skarn-lib/app/dns/server/doh_connection.h"
#include "skarn-lib/app/dns/server/request_handler.h"
#include "skarn-lib/app/dns/server/tls_identity.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/run_on.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_server.h"

namespace skarn::dns::server {

namespace asio = boost::asio;
namespace quic = proxy::quic;

namespace {

constexpr std::string_view kDoh3Log = "skarn::app::dns";
constexpr std::size_t kDoh3MaxRequest = 65535;
// HTTP/3 error codes (RFC 9114 section 8.1) for a stream given up.
constexpr uint64_t kH3InternalError = 0x0102;
constexpr uint64_t kH3RequestIncomplete = 0x010d;

std::string doh3_source(const quic::Udp::endpoint& remote) {
  if (remote.address().is_v6()) return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

// Held by value in the coroutine frame, so a detached stream task owns what it uses even after the
// connection's accept loop has returned.
struct Doh3Request {
  std::shared_ptr<quic::H3Connection> h3;
  quic::QuicStreamPtr stream;
  DnsExchangerPtr exchanger;
  std::optional<std::string> hostname;
  std::string source;
};

asio::awaitable<void> answer_doh3_stream(Doh3Request r) {
  auto request = co_await r.h3->read_whole_request(*r.stream, kDoh3MaxRequest);
  if (!request) {
    log::debug(kDoh3Log, "DoH3 request from {} not read: {}", r.source, request.error().display());
    r.stream->reset(kH3RequestIncomplete);
    co_return;
  }
  const std::string method = request->get(":method").value_or("");
  const std::string path = request->get(":path").value_or("");
  const std::string authority = request->get(":authority").value_or(request->get("host").value_or(""));
  const std::string content_type = request->get("content-type").value_or("");
  auto verdict = verify_doh_request(method, path, authority, content_type, request->body, r.hostname);
  // verdict.query is set only with status 200, so other statuses must return before it is
  // dereferenced below.
  if (verdict.status != 200) {
    std::vector<quic::H3Header> headers{{":status", std::to_string(verdict.status)}, {"content-length", "0"}};
    if (verdict.status == 405) headers.push_back({"allow", "GET, POST"});
    co_await r.h3->respond(*r.stream, headers);
    co_return;
  }
  auto response = co_await handle_request(*r.exchanger, *verdict.query, "DoH3", r.source);
  std::optional<std::vector<uint8_t>> bytes;
  if (response) {
    if (auto encoded = wire::encode_message(*response)) bytes = std::move(encoded).value();
  }
  // Empty bytes mean either that the exchange failed or that its answer could not be encoded; only
  // the first is logged.
  if (!bytes) {
    // A request that fails gets no DNS answer: the stream is reset.
    if (!response) log::debug(kDoh3Log, "dns request error: {}", response.error().display());
    r.stream->reset(kH3InternalError);
    co_return;
  }
  std::optional<uint32_t> max_age;
  // The smallest TTL wins: 300, 60 and 120 give max-age=60. value_or lets the first record compare
  // with itself, and an answer without records leaves max_age unset, so no cache-control is sent.
  for (const auto& record : response->answers) max_age = std::min(max_age.value_or(record.ttl), record.ttl);
  std::vector<quic::H3Header> headers{{":status", "200"},
                                      {"content-type", "application/dns-message"},
                                      {"content-length", std::to_string(bytes->size())}};
  if (max_age) headers.push_back({"cache-control", "max-age=" + std::to_string(*max_age)});
  // The body is moved out here, so content-length had to be taken from it beforehand.
  auto sent = co_await r.h3->respond(*r.stream, headers, std::move(*bytes));
  if (!sent) log::debug(kDoh3Log, "dns request error: {}", dns::query_failed(sent.error().display()).display());
}

asio::awaitable<void> serve_doh3_connection(std::shared_ptr<quic::QuicConnection> connection,
                                            DnsExchangerPtr exchanger, std::optional<std::string> hostname) {
  auto h3 = co_await quic::H3Connection::start(connection);
  if (!h3) {
    log::debug(kDoh3Log, "DoH3 connection failed: {}", h3.error().display());
    connection->close(kH3InternalError, "");
    co_return;
  }
  const std::string source = doh3_source(connection->remote_endpoint());
  for (;;) {
    auto stream = co_await connection->accept_stream();
    // A failed accept ends this loop alone; stream tasks already spawned keep their own reference
    // to the HTTP/3 state.
    if (!stream) co_return;
    asio::co_spawn(connection->executor(),
                   answer_doh3_stream(Doh3Request{*h3, std::move(stream).value(), exchanger, hostname, source}),
                   asio::detached);
  }
}

}  // namespace

// server stays null until accept_loop runs, which is how close_now tells what to close.
struct Doh3Setup {
  asio::any_io_executor executor;
  std::shared_ptr<quic::UdpPacketSocket> socket;
  quic::QuicServerConfig config;
  std::optional<std::string> hostname;
  std::shared_ptr<quic::QuicServer> server;
  bool closed = false;
};

Doh3Listener::Doh3Listener(std::unique_ptr<Doh3Setup> setup) : setup_(std::move(setup)) {}

Doh3Listener::~Doh3Listener() { close_now(); }

Result<std::shared_ptr<Doh3Listener>> Doh3Listener::bind(const asio::any_io_executor& executor,
                                                         const config::DnsTlsListen& listen,
                                                         const std::filesystem::path& working_dir) {
  // QUIC objects of one endpoint run on one strand.
  auto setup = std::make_unique<Doh3Setup>();
  setup->executor = asio::make_strand(executor);
  const quic::Udp::endpoint ep(listen.addr.ip, listen.addr.port);
  quic::Udp::socket socket(setup->executor);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the first error is the one returned. v6_only has to
  // be set before the bind and keeps an IPv6 wildcard socket from taking IPv4 traffic too.
  if (!ec && ep.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return SkarnError::io(ec);
  SKARN_TRY(auto identity, listener_identity(listen.certificate, listen.key, working_dir, "DoH3"));
  SKARN_TRY(setup->config.credentials, quic::QuicServerCredentials::load(identity));
  setup->config.alpn = {"h3"};
  setup->config.transport.datagrams = false;
  setup->socket = std::make_shared<quic::UdpPacketSocket>(std::move(socket));
  setup->hostname = listen.hostname;
  return std::shared_ptr<Doh3Listener>(new Doh3Listener(std::move(setup)));
}

void Doh3Listener::close() {
  // The weak reference keeps a queued close from prolonging the listener's life; if the lock
  // fails, the destructor takes care of close_now.
  asio::post(setup_->executor, [weak = weak_from_this()] {
    if (auto listener = weak.lock()) listener->close_now();
  });
}

void Doh3Listener::close_now() {
  auto& s = *setup_;
  if (s.closed) return;
  // Set before closing, so that when the pending accept fails as a result, accept_loop reads it as
  // a clean end rather than an error. It also turns a repeated call into a no-op, such as the
  // destructor after close().
  s.closed = true;
  if (s.server)
    s.server->close();
  else
    s.socket->close();
}

asio::awaitable<Result<void>> Doh3Listener::serve(DnsExchangerPtr exchanger, runtime::CancellationToken token) {
  // The endpoint's strand runs the accepting as well. run_on, not a plain
  // co_spawn onto the strand: a cancellation forwarded to the strand may
  // still be queued there when the accepting ends, and must not reach a
  // signal that is gone by then.
  auto accepting = accept_loop(std::move(exchanger), std::move(token));
  co_return co_await runtime::run_on(setup_->executor, std::move(accepting));
}

asio::awaitable<Result<void>> Doh3Listener::accept_loop(DnsExchangerPtr exchanger, runtime::CancellationToken token) {
  // s refers into the listener, so the listener must stay alive until this coroutine ends.
  auto& s = *setup_;
  if (s.closed) co_return Result<void>{};
  s.server = quic::QuicServer::start(s.executor, s.socket, s.config);
  for (;;) {
    auto connection = co_await s.server->accept();
    if (!connection) {
      if (s.closed || token.is_cancelled()) co_return Result<void>{};
      co_return std::move(connection).error();
    }
    // The connection gets its own copies of the exchanger pointer and the hostname, since it may
    // outlive the listener.
    asio::co_spawn(s.executor, serve_doh3_connection(std::move(connection).value(), exchanger, s.hostname),
                   asio::detached);
  }
}

}  // namespace skarn::dns::server
