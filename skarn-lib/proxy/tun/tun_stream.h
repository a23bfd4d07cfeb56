#pragma once

#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-netstack/tcp_stream.h"

namespace skarn::proxy::tun {

// One TCP connection of the tun as the dispatcher's byte stream.
class TunStream final : public ProxyStream {
 public:
  explicit TunStream(netstack::TcpStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override;
  asio::awaitable<ErrorCode> shutdown() override;
  // Sticky: every pending and later operation ends with operation_aborted.
  void cancel() override;

  // The stack's rings are lent to the relay.
  bool lends_memory() const override { return true; }
  asio::awaitable<LentRuns> read_lent(std::span<std::span<const std::uint8_t>> runs) override;
  void release_read(std::size_t n) override { stream_.consume(n); }
  asio::awaitable<LentBytes<std::uint8_t>> write_lent() override;
  void commit_write(std::size_t n) override { stream_.commit(n); }
  // What the client has not acknowledged yet.
  std::size_t unsent() override { return stream_.send_queued(); }

 private:
  netstack::TcpStream stream_;
  bool cancelled_ = false;
};

}  // namespace skarn::proxy::tun
