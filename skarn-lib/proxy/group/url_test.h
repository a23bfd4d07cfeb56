#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "skarn-lib/proxy/group/group_members.h"
#include "skarn-lib/proxy/group/member_records.h"

namespace skarn::proxy::group {

// A group that sends every connection through the member with the lowest
// last measured delay, but stays with its previous choice while that one
// is alive and no more than `tolerance_ms` slower than the fastest. A
// connection that fails with a network error marks its member dead and is
// tried once more through the new fastest member; a refusal (permission
// denied, invalid input or data, unsupported) is returned as it is and the
// member stays alive.
class UrlTest final : public MemberGroup {
 public:
  UrlTest(GroupOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records,
          std::uint16_t tolerance_ms);

  std::string debug_string() const override;  // UrlTest { name: "<name>" }
  OutboundType proto() const override { return OutboundType::UrlTest; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  // The fastest member's own kind; TCP without members.
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;
  // The choice rule; like a connection, it moves the previous choice.
  asio::awaitable<AnyOutboundHandler> current() override { co_return co_await fastest(false); }

  // The chosen member (null without members); remembers its index.
  asio::awaitable<AnyOutboundHandler> fastest(bool touch);
  std::uint16_t last_index() const { return last_index_.load(std::memory_order_relaxed); }

 private:
  template <typename T, typename Connect>
  asio::awaitable<Result<T>> connect_through(const Connect& connect, bool touch, bool append);

  const MemberRecordsPtr records_;
  const std::uint16_t tolerance_ms_;
  std::atomic<std::uint16_t> last_index_{0};
};

}  // namespace skarn::proxy::group
