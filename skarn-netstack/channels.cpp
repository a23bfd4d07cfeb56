#include "skarn-netstack/channels.h"

#include <chrono>

#include "skarn-netstack/tcp_stream.h"

namespace skarn::netstack {

StackChannels::StackChannels(boost::asio::any_io_executor ex, StackOptions opts)
    : executor(ex),
      options(std::move(opts)),
      poll_wake(ex),
      output_wake(ex),
      udp_wake(ex),
      udp_space(ex),
      accept_wake(ex),
      accept(std::make_unique<AsyncQueue<TcpStream>>()) {}

StackChannels::~StackChannels() = default;

tcp::Micros StackChannels::now() const {
  if (options.clock) return options.clock();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace skarn::netstack
