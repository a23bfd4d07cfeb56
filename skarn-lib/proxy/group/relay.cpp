/*
 * Connects through the group's members one after another. Both connect calls read the member list,
 * then fail if it is empty, hand the session to a lone member, or wrap all members but the last in
 * nested connectors that the last one connects with. Those reads count as use of the providers,
 * whereas the UDP query reads the list without touching them.
 */
#include "skarn-lib/proxy/group/relay.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/proxy_connector.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kRelayLog = "skarn::proxy::group::relay";

}  // namespace

Relay::Relay(GroupOptions options, std::vector<ProxyProviderPtr> providers)
    : MemberGroup(std::move(options), std::move(providers)) {}

std::string Relay::debug_string() const { return fmt::format("Relay {{ name: \"{}\" }}", options_.name); }

asio::awaitable<bool> Relay::support_udp() {
  auto members = co_await members_of(false);
  for (auto& member : members) {
    // The connector kind is asked before the member's own UDP support, so a member that accepts
    // every kind settles the answer as yes even if it lacks UDP itself.
    const auto kind = co_await member->support_connector();
    if (kind == ConnectorType::All) co_return true;
    const bool udp = co_await member->support_udp();
    if (!udp) co_return false;
  }
  co_return true;
}

// Needs at least one member, because the last one is read for the log. For A, B and C the result
// is B's connector wrapped around A's, which wraps the direct one; C is left for the caller to
// connect with.
RemoteConnectorPtr Relay::chain_connector(const std::vector<AnyOutboundHandler>& members, const char* network) const {
  RemoteConnectorPtr connector = direct::DirectConnector::shared();
  for (std::size_t i = 0; i + 1 < members.size(); ++i) {
    log::debug(kRelayLog, "{} relay `{}` via proxy `{}`", network, options_.name, members[i]->name());
    // The connector built so far becomes the inner one, so list order is dialling order.
    connector = std::make_shared<ProxyConnector>(members[i], std::move(connector));
  }
  log::debug(kRelayLog, "relay `{}` via proxy `{}`", options_.name, members.back()->name());
  return connector;
}

asio::awaitable<Result<ChainedStreamPtr>> Relay::connect_stream(const session::Session& session,
                                                                dns::DnsResolverPtr resolver) {
  auto members = co_await members_of(true);
  if (members.empty()) co_return group_error("no proxy available");
  if (members.size() == 1) {
    log::debug(kRelayLog, "tcp relay `{}` via proxy `{}`", options_.name, members.front()->name());
    co_return co_await members.front()->connect_stream(session, std::move(resolver));
  }
  auto connector = chain_connector(members, "tcp");
  // The member list and the connector are locals of this coroutine, so they stay alive until the
  // whole chain has connected or failed.
  auto stream = co_await members.back()->connect_stream_with_connector(session, std::move(resolver), connector);
  if (stream) (*stream)->append_to_chain(options_.name);
  co_return stream;
}

asio::awaitable<Result<ChainedDatagramPtr>> Relay::connect_datagram(const session::Session& session,
                                                                    dns::DnsResolverPtr resolver) {
  auto members = co_await members_of(true);
  if (members.empty()) co_return group_error("no proxy available");
  if (members.size() == 1) {
    log::debug(kRelayLog, "udp relay `{}` via proxy `{}`", options_.name, members.front()->name());
    co_return co_await members.front()->connect_datagram(session, std::move(resolver));
  }
  auto connector = chain_connector(members, "udp");
  auto datagram = co_await members.back()->connect_datagram_with_connector(session, std::move(resolver), connector);
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

}  // namespace skarn::proxy::group
