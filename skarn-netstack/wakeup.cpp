#include "skarn-netstack/wakeup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::netstack {

namespace asio = boost::asio;

Wakeup::Wakeup(asio::any_io_executor ex) : timer_(std::move(ex)) {}

asio::awaitable<bool> Wakeup::wait(std::optional<std::chrono::microseconds> timeout) {
  if (!notified_) {
    if (timeout) {
      timer_.expires_after(*timeout);
    } else {
      timer_.expires_at(asio::steady_timer::time_point::max());
    }
    waiting_ = true;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
  }
  bool was = notified_;
  notified_ = false;
  co_return was;
}

}  // namespace skarn::netstack
