#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "skarn-lib/common/utils/lru_map.h"
#include "skarn-lib/proxy/group/group_clock.h"
#include "skarn-lib/proxy/group/group_members.h"
#include "skarn-lib/proxy/group/member_records.h"

namespace skarn::proxy::group {

enum class BalanceStrategy : std::uint8_t { ConsistentHashing = 0, RoundRobin = 1, StickySession = 2 };

// Where a source address and destination site were last sent: key hash ->
// member index, at most kCapacity entries, each gone kLifetime after its
// last use; a new key in a full cache drops the entry used least recently.
class StickyCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::chrono::seconds kLifetime{600};

  explicit StickyCache(GroupClockPtr clock) : clock_(std::move(clock)) {}
  // The index, its time refreshed; none when absent or expired.
  std::optional<std::uint32_t> get(std::uint32_t key);
  void put(std::uint32_t key, std::uint32_t index);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t index;
    std::chrono::steady_clock::time_point used;
  };
  const GroupClockPtr clock_;
  mutable std::mutex mutex_;
  utils::LruMap<std::uint32_t, Entry> entries_{kCapacity};
};

struct LoadBalanceOptions {
  GroupOptions group;
  bool udp = true;
  BalanceStrategy strategy = BalanceStrategy::ConsistentHashing;
};

// A group that spreads sessions over its members by a strategy:
// round-robin rotates through them; consistent hashing sends each
// destination site (its registrable domain, or its IP) to a stable member;
// sticky session keeps each source address and site on one live member for
// as long as the pair keeps coming back within ten minutes. A member's
// error is returned unchanged: the group does not retry.
class LoadBalance final : public MemberGroup {
 public:
  static constexpr int kStickyAttempts = 5;

  LoadBalance(LoadBalanceOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records,
              GroupClockPtr clock = system_group_clock());

  std::string debug_string() const override;  // LoadBalance { name: "<name>" }
  OutboundType proto() const override { return OutboundType::LoadBalance; }
  asio::awaitable<bool> support_udp() override { co_return udp_; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  // As a hop: the picked member's own result, nothing appended.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override;

  // The strategy's member for the session; the I/O error "no proxy found"
  // when there is none. One pick at a time per group.
  Result<AnyOutboundHandler> pick(const std::vector<AnyOutboundHandler>& members, const session::Session& session);

  StickyCache& sticky_cache() { return sticky_; }

 private:
  asio::awaitable<Result<AnyOutboundHandler>> pick_for_connection(const session::Session& session);
  Result<AnyOutboundHandler> round_robin(const std::vector<AnyOutboundHandler>& members);
  Result<AnyOutboundHandler> consistent_hashing(const std::vector<AnyOutboundHandler>& members,
                                                const session::Session& session);
  Result<AnyOutboundHandler> sticky_pick(const std::vector<AnyOutboundHandler>& members,
                                         const session::Session& session);

  const bool udp_;
  const BalanceStrategy strategy_;
  const MemberRecordsPtr records_;
  const GroupClockPtr clock_;
  std::mutex pick_mutex_;  // the strategy's state; never held across a suspension
  std::uint32_t next_index_ = 0;
  StickyCache sticky_;
};

}  // namespace skarn::proxy::group
