#pragma once

#include <memory>

#include "skarn-lib/proxy/group/group_members.h"
#include "skarn-lib/proxy/group/member_records.h"

namespace skarn::proxy::group {

// A group that sends every connection to its first member the URL-test
// records call alive (a member never tested counts as alive), and to its
// first member when none is. It measures nothing itself: whoever tests a
// member (health checks, the controller) changes its choice, and so does a
// failed connection through a member; the choice is made afresh for every
// connection.
class Fallback final : public MemberGroup {
 public:
  Fallback(GroupOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records);

  std::string debug_string() const override;  // Fallback { name: "<name>" }
  OutboundType proto() const override { return OutboundType::Fallback; }
  // The member in use answers; false without members.
  asio::awaitable<bool> support_udp() override;
  // Through the member in use, the group's name appended; "no proxy found
  // for <name>" without members. A member that fails (other than by
  // refusing the session) is marked dead and the member taking over gets
  // one try; the last member's error is returned unchanged.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  // As a hop: the member in use's own result, nothing appended.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override;
  asio::awaitable<AnyOutboundHandler> current() override { co_return co_await find_alive_proxy(false); }

 private:
  asio::awaitable<AnyOutboundHandler> find_alive_proxy(bool touch);
  template <typename T, typename Connect>
  asio::awaitable<Result<T>> connect_through(const Connect& connect, bool append);

  const MemberRecordsPtr records_;
};

}  // namespace skarn::proxy::group
