#include "skarn-lib/app/http/test_peers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "skarn-lib/common/io/io_error.h"

namespace skarn::http::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class TcpStream final : public proxy::ProxyStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<proxy::IoResult> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return proxy::IoResult{ec, n};
  }
  asio::awaitable<proxy::IoResult> write_some(asio::const_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_write_some(buffer, asio::as_tuple(asio::use_awaitable));
    co_return proxy::IoResult{ec, n};
  }
  asio::awaitable<proxy::ErrorCode> shutdown() override {
    proxy::ErrorCode ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return ec;
  }
  void cancel() override {
    proxy::ErrorCode ec;
    socket_.cancel(ec);
  }

 private:
  tcp::socket socket_;
};

// False when the connection is to stay open unanswered.
template <typename Stream>
asio::awaitable<bool> serve_one(Stream& stream, const TestHttpServer::Handler& handler,
                                std::vector<ServedRequest>& log, std::mutex& mutex,
                                std::vector<std::shared_ptr<void>>& silent, std::shared_ptr<void> keep) {
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req;
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return true;
  ServedRequest served{std::string(req.method_string()), std::string(req.target()), {}};
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    served.headers[name] = std::string(field.value());
  }
  Reply reply = handler(served);
  {
    std::lock_guard lock(mutex);
    log.push_back(served);
    if (reply.never_answer) {
      silent.push_back(keep);
      co_return false;
    }
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), 11};
  for (const auto& [k, v] : reply.headers) res.insert(k, v);
  res.body() = reply.body;
  res.keep_alive(false);
  res.prepare_payload();
  co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return true;
}

}  // namespace

struct TestHttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  std::mutex mutex;
  std::vector<ServedRequest> log;
  std::vector<std::shared_ptr<void>> silent;  // connections kept open unanswered
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<std::string> cert_pem, std::optional<std::string> key_pem)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  if (cert_pem && key_pem) {
    tls_ = true;
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(*cert_pem));
    state_->tls->use_private_key(asio::buffer(*key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Raw pointer: the io_context inside State owns the coroutines, and the
  // server outlives its thread.
  State* state = state_.get();
  asio::co_spawn(
      state->io,
      [state]() -> asio::awaitable<void> {
        while (true) {
          auto [ec, socket] = co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              state->io,
              [state, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
                if (state->tls) {
                  auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *state->tls);
                  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                                asio::as_tuple(asio::use_awaitable));
                  if (hec) co_return;
                  const bool served =
                      co_await serve_one(*stream, state->handler, state->log, state->mutex, state->silent, stream);
                  if (!served) {
                    co_return;
                  }
                  boost::system::error_code ignored;
                  stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
                } else {
                  auto stream = std::make_shared<tcp::socket>(std::move(socket));
                  const bool served =
                      co_await serve_one(*stream, state->handler, state->log, state->mutex, state->silent, stream);
                  if (!served) {
                    co_return;
                  }
                  boost::system::error_code ignored;
                  stream->shutdown(tcp::socket::shutdown_send, ignored);
                }
              },
              asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([state] { state->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  asio::post(state_->io, [state = state_.get()] {
    boost::system::error_code ec;
    state->acceptor.close(ec);
    state->silent.clear();
    state->io.stop();
  });
  thread_.join();
}

std::string TestHttpServer::url(const std::string& path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<ServedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::optional<CertPair> make_self_signed_localhost() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("skarn_cert_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                    "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                    (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  std::optional<CertPair> out;
  if (std::system(cmd.c_str()) == 0) {
    auto slurp = [](const fs::path& p) {
      std::stringstream s;
      s << std::ifstream(p).rdbuf();
      return s.str();
    };
    out = CertPair{slurp(dir / "cert.pem"), slurp(dir / "key.pem")};
  }
  fs::remove_all(dir);
  return out;
}

asio::awaitable<bool> TcpTestOutbound::support_udp() { co_return false; }

asio::awaitable<proxy::ConnectorType> TcpTestOutbound::support_connector() { co_return proxy::ConnectorType::Tcp; }

asio::awaitable<Result<proxy::ChainedDatagramPtr>> TcpTestOutbound::connect_datagram(const session::Session&,
                                                                                     dns::DnsResolverPtr) {
  co_return skarn::io_error(skarn::IoKind::Other, "udp not supported by the test outbound");
}

asio::awaitable<Result<proxy::ChainedStreamPtr>> TcpTestOutbound::connect_stream(const session::Session& session,
                                                                                 dns::DnsResolverPtr) {
  ++connects;
  std::string host = session.destination.host();
  uint16_t port = session.destination.port();
  {
    std::lock_guard lock(mutex_);
    destinations.push_back(host + ":" + std::to_string(port));
  }
  auto executor = co_await asio::this_coro::executor;
  if (delay_.count() > 0) {
    // A slow outbound that does not react to cancellation.
    asio::steady_timer timer(executor, delay_);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) co_return skarn::io_error(skarn::IoKind::InvalidInput, "test outbound dials IP literals only");
  tcp::socket socket(executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
  if (cec) co_return SkarnError::io(std::error_code(cec.value(), std::generic_category()), cec.message());
  co_return proxy::make_chained(std::make_unique<TcpStream>(std::move(socket)), name_);
}

}  // namespace skarn::http::testing
