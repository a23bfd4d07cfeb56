#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>

#include "skarn-lib/app/dispatcher/dispatcher.h"

namespace skarn::app::dispatcher::testing {

// A tunnel-like inbound for tests and benchmarks: every TCP connection on
// its port and every UDP packet to its port becomes a session of the given
// kind towards one fixed destination, handed to the dispatcher.
class TestInbound : public std::enable_shared_from_this<TestInbound> {
 public:
  static Result<std::shared_ptr<TestInbound>> start(asio::any_io_executor executor,
                                                    DispatcherPtr dispatcher, session::Type kind,
                                                    session::SocksAddr destination);
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  // Stops accepting and ends the UDP session.
  void stop();
  // Stops, and returns once every task of the UDP session has ended.
  asio::awaitable<void> stop_and_wait();

  TestInbound(asio::any_io_executor executor, DispatcherPtr dispatcher, session::Type kind,
              session::SocksAddr destination);

 private:
  asio::awaitable<void> accept_loop();

  asio::any_io_executor executor_;
  DispatcherPtr dispatcher_;
  session::Type kind_;
  session::SocksAddr destination_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<asio::ip::udp::socket> udp_;
  std::optional<UdpSessionHandle> udp_session_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
};

}  // namespace skarn::app::dispatcher::testing
