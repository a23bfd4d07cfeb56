#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "skarn-lib/app/dns/upstream_client.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/session/outbound_interface.h"

namespace skarn::dns {

// The nameserver of a DHCP entry: the DNS servers the interface's DHCP
// server offers. It broadcasts a DHCPDISCOVER on the interface, keeps UDP
// clients for the offered servers (reached directly from that interface,
// never through a proxy), and asks them all for each query. The interface
// is looked at again at most every 20 seconds; a changed address or netmask,
// or an hour since the last probe, probes anew.
class DhcpClient final : public UpstreamClient, public std::enable_shared_from_this<DhcpClient> {
 public:
  static constexpr std::chrono::seconds kCheckInterval{20};
  static constexpr std::chrono::seconds kRefreshInterval{3600};
  static constexpr std::chrono::seconds kProbeTimeout{10};
  static constexpr std::chrono::seconds kExchangeTimeout{60};

  // Reads the interface's current record by name (none when it is gone).
  using InterfaceReader = std::function<std::optional<session::OutboundInterface>(const std::string&)>;
  // One probe (probe_nameservers in the engine).
  using Prober =
      std::function<asio::awaitable<Result<std::vector<asio::ip::address_v4>>>(session::OutboundInterface)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Without `prober` or `clock`: the real probe and the steady clock.
  DhcpClient(session::OutboundInterface iface, std::optional<uint32_t> mark, InterfaceReader reader,
             Prober prober = {}, Clock clock = {});
  // With the system's interface list as the reader.
  static std::shared_ptr<DhcpClient> create(session::OutboundInterface iface, std::optional<uint32_t> mark);

  std::string debug_string() const override;
  std::string id() const override;
  asio::awaitable<Result<wire::Message>> exchange(wire::Message query) override;
  asio::awaitable<void> reset() override;

  // One DHCP probe on `iface`: the offered DNS servers, in order.
  static asio::awaitable<Result<std::vector<asio::ip::address_v4>>> probe_nameservers(
      session::OutboundInterface iface, std::chrono::steady_clock::duration timeout = kProbeTimeout);

  // The clients of the last successful probe (for tests and the API).
  std::vector<UpstreamClientPtr> clients() const { return clients_; }
  // The clients the next query goes to: the kept ones, or a new probe's
  // when it is due.
  asio::awaitable<Result<std::vector<UpstreamClientPtr>>> current_clients();

 private:
  asio::awaitable<std::vector<UpstreamClientPtr>> clients_for(const std::vector<asio::ip::address_v4>& servers);

  session::OutboundInterface iface_;
  std::optional<uint32_t> mark_;
  InterfaceReader reader_;
  Prober prober_;
  Clock clock_;
  // Touched only on the engine loop, never across an await.
  std::vector<UpstreamClientPtr> clients_;
  std::chrono::steady_clock::time_point next_check_{};
  std::chrono::steady_clock::time_point refresh_deadline_{};
  std::optional<std::pair<asio::ip::address_v4, unsigned>> last_network_;
};

}  // namespace skarn::dns
