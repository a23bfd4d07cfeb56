#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "skarn-lib/app/control/control_targets.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/net/interfaces.h"

// The reset after the host's network changed: a new default outbound
// interface, every tracked connection closed (applications reconnect over
// the new path), the resolver's upstream clients rebuilt. The control loop
// runs one at a time.
namespace skarn::app::reset {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kResetDeadline{2};

// Re-chooses the default outbound interface with the current one as the
// hint; keeps the current one when nothing is found.
void refresh_default_outbound_interface(
    const net::SelectionPlatform& platform = net::system_selection_platform());

class NetworkReset final : public control::NetworkResetTarget {
 public:
  NetworkReset(std::shared_ptr<dispatcher::StatisticsManager> statistics, dns::DnsResolverPtr resolver,
               net::SelectionPlatform platform = net::system_selection_platform(),
               std::chrono::milliseconds deadline = kResetDeadline)
      : statistics_(std::move(statistics)),
        resolver_(std::move(resolver)),
        platform_(std::move(platform)),
        deadline_(deadline) {}

  // Failures: "network reset deadline exceeded", "engine stopped during
  // reset" (`shutdown` cancelled), "physical uplink unavailable", or the
  // interface listing's error.
  asio::awaitable<Result<void>> reset(std::optional<std::uint32_t> interface_index,
                                      runtime::CancellationToken shutdown) override;

 private:
  asio::awaitable<Result<void>> steps(std::optional<std::uint32_t> interface_index);

  std::shared_ptr<dispatcher::StatisticsManager> statistics_;
  dns::DnsResolverPtr resolver_;
  net::SelectionPlatform platform_;
  std::chrono::milliseconds deadline_;
};

}  // namespace skarn::app::reset
