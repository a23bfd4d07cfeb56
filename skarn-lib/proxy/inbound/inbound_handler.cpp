#include "skarn-lib/proxy/inbound/inbound_handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace skarn::proxy::inbound {

asio::awaitable<void> run_listen_sides(const InboundHandler& handler,
                                       const std::function<asio::awaitable<void>(ListenSide)>& run_side) {
  using namespace asio::experimental::awaitable_operators;
  const bool tcp = handler.handle_tcp();
  const bool udp = handler.handle_udp();
  // `&&` waits for both and stops the other only when one throws, which a
  // listen side never does: its failure is a value.
  if (tcp && udp) {
    co_await (run_side(ListenSide::Tcp) && run_side(ListenSide::Udp));
  } else if (tcp) {
    co_await run_side(ListenSide::Tcp);
  } else if (udp) {
    co_await run_side(ListenSide::Udp);
  }
}

}  // namespace skarn::proxy::inbound
