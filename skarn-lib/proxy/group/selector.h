#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/proxy/group/group_members.h"
#include "skarn-lib/proxy/group/group_view.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/provider_helper.h"

namespace skarn::proxy::group {

struct SelectorOptions {
  std::string name;
  bool udp = true;
  std::optional<std::string> test_url;
  std::optional<std::string> icon;
};

// A group whose member is chosen by name from outside (the controller, the
// host's select request). Its members are its providers' members in order,
// a name seen earlier left out; they are read afresh on every use, so a
// provider refresh shows at once. A selection naming a member that has gone
// away is kept, and connections use the first member meanwhile.
class Selector final : public GroupOutboundHandler, public GroupView {
 public:
  // The initial member is `stored` when the first provider offers it, else
  // that provider's first member (none when it has no members).
  static asio::awaitable<std::shared_ptr<Selector>> create(SelectorOptions options,
                                                           std::vector<ProxyProviderPtr> providers,
                                                           std::optional<std::string> stored);
  Selector(SelectorOptions options, std::vector<ProxyProviderPtr> providers, std::optional<std::string> current);

  std::string debug_string() const override;  // Selector { name: "<name>" }
  std::string name() const override { return options_.name; }
  OutboundType proto() const override { return OutboundType::Selector; }
  // False when the group is configured without UDP, else the member in use
  // answers (false without one).
  asio::awaitable<bool> support_udp() override;
  // Through the member in use, the group's name appended to the chain; the
  // I/O error "no proxy found for <name>" without members.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::Tcp; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;

  asio::awaitable<std::vector<AnyOutboundHandler>> get_proxies() override;
  asio::awaitable<std::vector<std::string>> members() override;
  asio::awaitable<AnyOutboundHandler> current() override;
  // The current name only while it is a member.
  asio::awaitable<GroupSnapshot> snapshot() override;
  // The operation error "proxy <name> not found" for a name that is not a
  // member; the selection is then unchanged. Kept in memory only.
  asio::awaitable<Result<void>> select(std::string name) override;
  std::optional<std::string> get_latency_test_url() const override { return options_.test_url; }
  std::optional<std::string> get_icon() const override { return options_.icon; }

  const std::vector<ProxyProviderPtr>& providers() const { return providers_; }

 private:
  asio::awaitable<std::vector<AnyOutboundHandler>> members_of(bool touch);
  // The member a connection uses now: the selected one, else (with the
  // warning "selected proxy `<name>` not found") the first; null without
  // members.
  asio::awaitable<AnyOutboundHandler> selected_proxy(bool touch);
  std::optional<std::string> current_name() const;

  const SelectorOptions options_;
  const std::vector<ProxyProviderPtr> providers_;
  mutable std::mutex mutex_;  // never held across a suspension
  std::optional<std::string> current_;
};

}  // namespace skarn::proxy::group
