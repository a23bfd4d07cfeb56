#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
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
  // Returns once the tasks have ended and released what they hold (a tun
  // device and its routes); at once for a service that holds nothing.
  virtual boost::asio::awaitable<void> join() { co_return; }
};
using ServiceRunnerPtr = std::shared_ptr<ServiceRunner>;

// The tun runner: the packet-flow bridge or a system TUN interface, its
// sessions handed to `sink`, hijacked DNS answered through `resolver`.
ServiceRunnerPtr make_tun_runner(config::TunOptions options, proxy::inbound::SessionSinkPtr sink,
                                 dns::DnsResolverPtr resolver, runtime::CancellationToken token);

// The engine's DNS server over `listen`, answering through `resolver`; it
// does nothing unless `enabled` (the profile's DNS switch). Relative key and
// certificate paths are read from `working_dir`.
ServiceRunnerPtr make_dns_server(config::DnsListenSet listen, bool enabled, dns::DnsResolverPtr resolver,
                                 std::filesystem::path working_dir, runtime::CancellationToken token);

}  // namespace skarn::app::engine
