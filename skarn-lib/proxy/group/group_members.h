#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/group/group_view.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/provider_helper.h"

namespace skarn::proxy::group {

// The members of these providers in order, a name seen earlier left out.
// `touch` marks the providers as in use (connections do; views do not).
asio::awaitable<std::vector<AnyOutboundHandler>> unique_members(std::vector<ProxyProviderPtr> providers, bool touch);

std::vector<std::string> member_names(const std::vector<AnyOutboundHandler>& members);

// A refusal rather than a network failure: permission denied, invalid
// input, invalid data, unsupported. Groups neither retry it nor mark the
// member dead.
bool is_refusal(const SkarnError& error);

// The I/O error (kind Other) a group fails with in its own words.
SkarnError group_error(std::string text);

struct GroupOptions {
  std::string name;
  std::optional<std::string> test_url;
  std::optional<std::string> icon;
};

// What every member-choosing group shares: its name, test URL, icon and
// providers, the member list read afresh on every use, and the group view.
// The member in use (`current`) is the kind's own; a kind without one
// reports none, and its view then has no "now". Only selectors take a
// selection from outside.
class MemberGroup : public GroupOutboundHandler, public GroupView {
 public:
  MemberGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers);

  std::string name() const override { return options_.name; }
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::Tcp; }

  asio::awaitable<std::vector<AnyOutboundHandler>> get_proxies() override;
  asio::awaitable<std::vector<std::string>> members() override;
  asio::awaitable<AnyOutboundHandler> current() override { co_return nullptr; }
  // The members and the name of the member in use.
  asio::awaitable<GroupSnapshot> snapshot() override;
  // The operation error "<name> is not a select group".
  asio::awaitable<Result<void>> select(std::string name) override;
  std::optional<std::string> get_latency_test_url() const override { return options_.test_url; }
  std::optional<std::string> get_icon() const override { return options_.icon; }

  const std::vector<ProxyProviderPtr>& providers() const { return providers_; }

 protected:
  asio::awaitable<std::vector<AnyOutboundHandler>> members_of(bool touch);
  // Fails a connection of a group without members.
  SkarnError no_proxy_found() const;

  const GroupOptions options_;
  const std::vector<ProxyProviderPtr> providers_;
};

}  // namespace skarn::proxy::group
