#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

#include "skarn-lib/app/control/control_targets.h"
#include "skarn-lib/app/control/engine_control_command.h"
#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/runtime/channel.h"

namespace skarn::app::control {

// The bounded queue from the host's control calls (any thread) to the
// engine loop. Senders never wait: a full or closed queue refuses at once.
class ControlQueue {
 public:
  static constexpr std::size_t kCapacity = 32;

  explicit ControlQueue(asio::any_io_executor executor) : channel_(std::move(executor), kCapacity) {}

  // False when the queue is full or closed; the command (and its reply) is
  // dropped, which wakes the requester with no answer.
  bool try_send(EngineControlCommand command);
  // Ends the loop. Commands still queued are not served: each is dropped
  // here with its reply, which wakes its requester at once with no answer.
  void close();

  runtime::ConcurrentChannel<EngineControlCommand>& channel() { return channel_; }

 private:
  runtime::ConcurrentChannel<EngineControlCommand> channel_;
};

struct ControlTargets {
  std::shared_ptr<RoutingModeTarget> routing;
  std::shared_ptr<OutboundLookup> outbounds;
  std::shared_ptr<dispatcher::StatisticsManager> statistics;
  std::shared_ptr<LatencyTester> latency;          // optional: absent answers none
  std::shared_ptr<NetworkResetTarget> network_reset;  // optional: absent answers an error
  std::shared_ptr<ListenerHealth> listeners;          // optional: absent reports none failed
};

// Serves commands one at a time until `token` is cancelled (checked first on
// every wake-up) or the queue closes. Latency tests and the network reset
// run as tasks of their own, so a slow test never holds up the queue.
asio::awaitable<void> control_loop(std::shared_ptr<ControlQueue> queue, ControlTargets targets,
                                   runtime::CancellationToken token);

// A group's selection and members; none when `outbounds` is null or has no
// group of that name.
asio::awaitable<std::optional<proxy::GroupSnapshot>> group_snapshot(OutboundLookup* outbounds,
                                                                    const std::string& group);
// Selects a member the group lists: false for no such group or member, the
// group's error when it refuses.
asio::awaitable<Result<bool>> select_member(OutboundLookup* outbounds, const std::string& group,
                                            const std::string& member);

// The two latency tasks, usable on their own.
asio::awaitable<std::optional<std::vector<LatencyEntry>>> run_latency_test(
    OutboundLookup& outbounds, LatencyTester& tester, std::string group, std::string url,
    std::uint32_t timeout_ms);
asio::awaitable<std::optional<LatencyEntry>> run_active_latency_test(OutboundLookup& outbounds,
                                                                     LatencyTester& tester,
                                                                     std::string group, std::string url,
                                                                     std::uint32_t timeout_ms);

}  // namespace skarn::app::control
