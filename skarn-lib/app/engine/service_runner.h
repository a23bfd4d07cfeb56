#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/dns_config.h"
#include "skarn-lib/config/internal/tun.h"

// The services that start_services starts beside the listeners: the tun
// runner and the DNS listener. Each logs its start and its shutdown.
namespace skarn::app::engine {

class ServiceRunner {
 public:
  virtual ~ServiceRunner() = default;
  // Starts the service's tasks on `executor`; returns at once.
  virtual void start(boost::asio::any_io_executor executor) = 0;
  // Stops its tasks; does not wait for them.
  virtual void shutdown() = 0;
};
using ServiceRunnerPtr = std::shared_ptr<ServiceRunner>;

// The tun runner over the packet-flow bridge joins with the packet path.
// Until then this one answers a disabled tun with "tun is disabled,
// skipping" and an enabled one with an error line, and never pretends to
// carry packets.
ServiceRunnerPtr make_tun_runner(config::TunOptions options, runtime::CancellationToken token);

// The engine's DNS server joins with the DNS subsystem; until then a
// configured listen address is reported as not served.
ServiceRunnerPtr make_dns_listener(config::DnsListenSet listen, runtime::CancellationToken token);

}  // namespace skarn::app::engine
