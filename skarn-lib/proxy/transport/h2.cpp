#include "skarn-lib/proxy/transport/h2.h"

#include <fmt/format.h>

#include <cstring>
#include <random>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/transport/h2_tunnel.h"

namespace skarn::proxy::transport {

namespace {

constexpr const char* kLog = "skarn::proxy::transport::h2";

class H2Stream final : public ProxyStream {
 public:
  explicit H2Stream(std::shared_ptr<H2Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  ~H2Stream() override { tunnel_->close(); }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (auto ec = co_await tunnel_->wait_readable()) co_return IoResult{ec, 0};
    auto bytes = tunnel_->readable();
    // The end of the body, or its failure, is the end of the stream.
    if (bytes.empty()) co_return IoResult{asio::error::eof, 0};
    const std::size_t n = std::min(bytes.size(), buffer.size());
    std::memcpy(buffer.data(), bytes.data(), n);
    tunnel_->consume(n);
    co_return IoResult{{}, n};
  }

  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    if (auto ec = co_await tunnel_->wait_writable()) co_return IoResult{ec, 0};
    const std::size_t n = std::min(buffer.size(), tunnel_->writable());
    tunnel_->append({static_cast<const std::uint8_t*>(buffer.data()), n});
    co_return IoResult{{}, n};
  }

  asio::awaitable<ErrorCode> shutdown() override {
    tunnel_->finish();
    co_return ErrorCode{};
  }

  void cancel() override { tunnel_->cancel(); }

 private:
  std::shared_ptr<H2Tunnel> tunnel_;
};

void log_h2_error(const std::string& error) { log::error(kLog, "h2 error: {}", error); }

}  // namespace

asio::awaitable<Result<ProxyStreamPtr>> h2_proxy_stream(const H2Options& options, ProxyStreamPtr stream) {
  if (options.hosts.empty()) co_return io_error(IoKind::InvalidInput, "h2 transport without a host");
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto& host = options.hosts[std::uniform_int_distribution<std::size_t>(0, options.hosts.size() - 1)(rng)];
  std::string path = options.path.empty() ? "/" : options.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::vector<H2Tunnel::Header> request{{":method", "GET"}, {":scheme", "https"}, {":authority", host},
                                        {":path", path}};
  auto opened = co_await H2Tunnel::open(std::move(stream), H2Settings{}, std::move(request), &log_h2_error);
  if (!opened.ok()) co_return std::move(opened).error();
  auto tunnel = std::move(opened).value();
  auto status = co_await tunnel->response();
  if (!status) {
    tunnel->close();
    co_return io_error(IoKind::Other, tunnel->failure().value_or("h2 connection closed before the response"));
  }
  co_return ProxyStreamPtr(std::make_unique<H2Stream>(std::move(tunnel)));
}

}  // namespace skarn::proxy::transport
