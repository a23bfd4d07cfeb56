#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/proxy/tun/tun_hooks.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/tun.h"
#include "skarn-netstack/tcp_stream.h"

// The tun inbound: the host's IP packets become engine sessions of kind Tun
// and the engine's packets go back to the host.
namespace skarn::proxy::tun {

namespace asio = boost::asio;

class TunRunner {
 public:
  TunRunner(config::TunOptions options, proxy::inbound::SessionSinkPtr sink, TunHooks hooks,
            runtime::CancellationToken stop);

  // Disabled: logs "tun is disabled, skipping". Enabled: spawns the runner
  // task on `executor` (which opens the device, builds the stack and pumps
  // until stopped) and returns at once.
  void run(asio::any_io_executor executor);
  // Logs "shutting down tun runner" and cancels the stop token; returns at
  // once.
  void shutdown();
  // Returns once the runner task has ended and its device is closed (a
  // system TUN interface and its routes removed); at once when none runs.
  asio::awaitable<void> join();

 private:
  struct Done;
  config::TunOptions options_;
  proxy::inbound::SessionSinkPtr sink_;
  TunHooks hooks_;
  runtime::CancellationToken stop_;
  std::shared_ptr<Done> done_;
};

// One accepted TCP connection that is not hijacked DNS, as a Tun session of
// the dispatcher.
asio::awaitable<void> handle_tcp_stream(netstack::TcpStream stream, proxy::inbound::SessionSinkPtr sink,
                                        std::optional<std::uint32_t> so_mark,
                                        std::function<std::optional<std::string>(std::uint16_t, std::uint16_t)> find_owner);

}  // namespace skarn::proxy::tun
