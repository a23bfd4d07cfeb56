#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/proxy/group/group_clock.h"
#include "skarn-lib/proxy/group/group_members.h"
#include "skarn-lib/proxy/group/member_records.h"
#include "skarn-lib/proxy/group/smart_select.h"
#include "skarn-lib/proxy/group/smart_state.h"

namespace skarn::proxy::group {

struct SmartOptions {
  GroupOptions group;
  bool udp = true;
  // Absent or 0: adaptive, from the sites' success rates.
  std::optional<std::uint32_t> max_retries;
  std::optional<double> bandwidth_weight;
};

// A group that picks, for every connection, the member with the lowest
// learned score, and retries a failed stream through the next best member
// with growing waits (100 ms doubling up to 5 s). What it learns (penalties
// and per-site delays and outcomes) is kept in a store when one is given:
// read once when the group is built and written every 30 s.
class SmartHandler final : public MemberGroup {
 public:
  static constexpr std::chrono::seconds kSaveInterval{30};
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

  // Loads the group's stored learning when `store` is given and starts the
  // save task on `executor` (when there is one).
  static std::shared_ptr<SmartHandler> create(SmartOptions options, std::vector<ProxyProviderPtr> providers,
                                              MemberRecordsPtr records, SmartStatsStorePtr store = nullptr,
                                              std::optional<asio::any_io_executor> executor = std::nullopt,
                                              GroupClockPtr clock = system_group_clock());
  SmartHandler(SmartOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records,
               GroupClockPtr clock, SmartState state);

  // SmartHandler { name: "<name>", udp: <bool>, max_retries: <n or none> }
  std::string debug_string() const override;
  OutboundType proto() const override { return OutboundType::Smart; }
  asio::awaitable<bool> support_udp() override { co_return options_smart_.udp; }
  // Retries across members; "smart proxy selection failed after <n>
  // retries" when every attempt failed, "no available proxy in smart
  // group" when there was nothing to try.
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  // One selection, no retry, nothing learned.
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(const session::Session& session,
                                                                          dns::DnsResolverPtr resolver,
                                                                          RemoteConnectorPtr connector) override;
  asio::awaitable<void> stop_background_tasks() override;

  // The member with the lowest score for the session; null without members.
  asio::awaitable<AnyOutboundHandler> select(const session::Session& session);
  // The scoring alone, over members already read.
  AnyOutboundHandler select_from(const std::vector<AnyOutboundHandler>& members, const session::Session& session);
  // The retry count of a connection to `host`.
  std::uint32_t retry_count(const std::string& host);
  // Copies the learned part into the store once.
  void save_stats();

  // A copy of the learning state, for tests and the controller.
  SmartState state() const;

  // The state and its lock, shared with the save task.
  struct Shared;

 private:

  const SmartOptions options_smart_;
  const MemberRecordsPtr records_;
  const GroupClockPtr clock_;
  SmartStatsStorePtr store_;
  std::shared_ptr<Shared> shared_;
  runtime::CancellationToken stop_;
};

}  // namespace skarn::proxy::group
