/*
 * Carries out the host's control commands inside the engine. ControlQueue takes commands in,
 * control_loop receives them in order and serve answers each through the reply it carries. Short
 * commands finish before the next one is taken; latency tests and the network reset are spawned as
 * coroutines that own their command and share the targets. The group functions look a name up
 * through OutboundLookup and report an unknown or plain outbound as an empty or false answer, not
 * as an error.
 */
#include "skarn-lib/app/control/control_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::app::control {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A group of 64 is tested; one of 65 gets no answer at all instead of a partial one.
constexpr std::size_t kMaxLatencyMembers = 64;
// Counts the groups stepped through, the requested one included.
constexpr int kMaxGroupDepth = 16;

// Guards the one network reset allowed at a time.
struct ResetGuard {
  // Set by serve before it spawns a reset and cleared by reset_task. It is shared by pointer
  // because a detached reset can outlive control_loop.
  std::atomic<bool> busy{false};
};

// Arguments are taken by value because the coroutine is detached and runs on after serve has
// returned. Without a lookup or a tester the reply is still sent, empty.
asio::awaitable<void> latency_task(std::shared_ptr<OutboundLookup> outbounds,
                                   std::shared_ptr<LatencyTester> tester, TestLatency cmd) {
  std::optional<std::vector<LatencyEntry>> answer;
  if (outbounds && tester) {
    answer = co_await run_latency_test(*outbounds, *tester, cmd.group, cmd.url, cmd.timeout_ms);
  }
  cmd.reply.send(std::move(answer));
}

// An empty reply means that no proxy could be determined. A proxy that was found but failed its
// probe gives an entry without a delay.
asio::awaitable<void> active_latency_task(std::shared_ptr<OutboundLookup> outbounds,
                                          std::shared_ptr<LatencyTester> tester,
                                          TestActiveLatency cmd) {
  std::optional<LatencyEntry> answer;
  if (outbounds && tester) {
    answer = co_await run_active_latency_test(*outbounds, *tester, cmd.group, cmd.url, cmd.timeout_ms);
  }
  cmd.reply.send(std::move(answer));
}

asio::awaitable<void> reset_task(std::shared_ptr<NetworkResetTarget> target,
                                 std::shared_ptr<ResetGuard> guard, ResetNetwork cmd,
                                 runtime::CancellationToken token) {
  Result<void> result = co_await target->reset(cmd.interface_index, std::move(token));
  // Cleared before the reply goes out, so a requester that reacts to its answer with another reset
  // does not meet its own old guard.
  guard->busy.store(false);
  cmd.reply.send(std::move(result));
}

// `command` lives in control_loop until this returns. Branches that answer here may use it in
// place, while those that spawn a task must move it out.
asio::awaitable<void> serve(EngineControlCommand& command, const ControlTargets& t,
                            const std::shared_ptr<ResetGuard>& guard,
                            const runtime::CancellationToken& token) {
  auto executor = co_await asio::this_coro::executor;
  if (auto* c = std::get_if<SetRoutingMode>(&command)) {
    if (t.routing) co_await t.routing->set_mode(c->mode);
    // The answer is true even when no routing target is set.
    c->reply.send(true);
  } else if (auto* c = std::get_if<GetGroupSnapshot>(&command)) {
    c->reply.send(co_await group_snapshot(t.outbounds.get(), c->group));
  } else if (auto* c = std::get_if<SelectMember>(&command)) {
    c->reply.send(co_await select_member(t.outbounds.get(), c->group, c->member));
  } else if (auto* c = std::get_if<TestLatency>(&command)) {
    asio::co_spawn(executor, latency_task(t.outbounds, t.latency, std::move(*c)), asio::detached);
  } else if (auto* c = std::get_if<TestActiveLatency>(&command)) {
    asio::co_spawn(executor, active_latency_task(t.outbounds, t.latency, std::move(*c)),
                   asio::detached);
  } else if (auto* c = std::get_if<GetTelemetry>(&command)) {
    // Without statistics the snapshot starts out default-built, and the failed listeners are still
    // added to it.
    auto snapshot = t.statistics ? t.statistics->telemetry(c->connection_limit) : dispatcher::TelemetrySnapshot{};
    if (t.listeners) snapshot.failed_listeners = t.listeners->failed_listeners();
    c->reply.send(std::move(snapshot));
  } else if (auto* c = std::get_if<ResetNetwork>(&command)) {
    if (!t.network_reset) {
      c->reply.send(Result<void>(SkarnError::operation("network reset is unavailable")));
    } else if (guard->busy.exchange(true)) {
      // exchange tests and sets in one step. Getting true back means that a reset is running, and
      // its guard stays as it was.
      c->reply.send(Result<void>(SkarnError::other("network reset already in flight")));
    } else {
      asio::co_spawn(executor, reset_task(t.network_reset, guard, std::move(*c), token.child()),
                     asio::detached);
    }
  } else if (auto* c = std::get_if<CloseConnections>(&command)) {
    std::uint64_t n = 0;
    if (t.statistics) {
      const ConnectionFilter& filter = c->filter;
      // The count comes back directly, with no suspension in between, so the predicate can refer
      // to the filter inside the command.
      n = t.statistics->close_matching(
          [&filter](const dispatcher::TrackerInfo& info) { return filter.matches(info); });
    }
    c->reply.send(n);
  }
}

}  // namespace

bool ControlQueue::try_send(EngineControlCommand command) {
  // The error code is a default one, meaning success; a non-zero code seen by control_loop
  // therefore comes from the channel itself.
  return channel_.try_send(boost::system::error_code{}, std::move(command));
}

void ControlQueue::close() {
  // The channel's close() would keep the queued commands, unreachable, until
  // the queue is destroyed, and their requesters waiting until then or
  // their own deadlines.
  while (channel_.try_receive([](boost::system::error_code, EngineControlCommand) {})) {
  }
  channel_.close();
}

asio::awaitable<void> control_loop(std::shared_ptr<ControlQueue> queue, ControlTargets targets,
                                   runtime::CancellationToken token) {
  auto guard = std::make_shared<ResetGuard>();
  while (!token.is_cancelled()) {
    // `||` resumes when one side completes and cancels the other. Index 0 is the receive, index 1
    // the cancellation.
    auto woke = co_await (queue->channel().async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          token.cancelled());
    // The token wins over a command that arrived at the same moment: that command is dropped
    // unserved together with its reply.
    if (token.is_cancelled() || woke.index() != 0) break;
    auto& [ec, command] = std::get<0>(woke);
    if (ec) break;  // queue closed
    co_await serve(command, targets, guard, token);
  }
}

asio::awaitable<std::optional<proxy::GroupSnapshot>> group_snapshot(OutboundLookup* outbounds,
                                                                    const std::string& group_name) {
  proxy::AnyOutboundHandler handler;
  if (outbounds) handler = co_await outbounds->get_outbound(group_name);
  // A borrowed pointer. `handler` stays in the coroutine frame and keeps the group alive across
  // the awaits below.
  proxy::GroupOutboundHandler* group = handler ? handler->as_group() : nullptr;
  if (!group) co_return std::nullopt;
  co_return co_await group->snapshot();
}

asio::awaitable<Result<bool>> select_member(OutboundLookup* outbounds, const std::string& group_name,
                                            const std::string& member) {
  proxy::AnyOutboundHandler handler;
  if (outbounds) handler = co_await outbounds->get_outbound(group_name);
  proxy::GroupOutboundHandler* group = handler ? handler->as_group() : nullptr;
  if (!group) co_return false;
  proxy::GroupSnapshot snap = co_await group->snapshot();
  // Checked here so that false means "not listed" and an error means "the group refused". The
  // comparison is exact, so "SS-JP" does not find "ss-jp".
  if (std::find(snap.members.begin(), snap.members.end(), member) == snap.members.end()) co_return false;
  Result<void> selected = co_await group->select(member);
  if (!selected.ok()) co_return std::move(selected).error();
  co_return true;
}

asio::awaitable<std::optional<std::vector<LatencyEntry>>> run_latency_test(
    OutboundLookup& outbounds, LatencyTester& tester, std::string group_name, std::string url,
    std::uint32_t timeout_ms) {
  auto handler = co_await outbounds.get_outbound(group_name);
  proxy::GroupOutboundHandler* group = handler ? handler->as_group() : nullptr;
  if (!group) co_return std::nullopt;
  auto members = co_await group->get_proxies();
  if (members.size() > kMaxLatencyMembers) co_return std::nullopt;
  std::vector<std::string> names;
  names.reserve(members.size());
  // Names are taken in member order before the test, so results[i] belongs to names[i].
  for (const auto& m : members) names.push_back(m->name());
  auto results = co_await tester.url_test(members, std::move(url), std::chrono::milliseconds(timeout_ms));
  // With a different number of results they could not be matched to names, so there is no answer.
  if (results.size() != members.size()) co_return std::nullopt;
  std::vector<LatencyEntry> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.push_back({std::move(names[i]), delay_to_millis(results[i])});
  }
  co_return out;
}

// Follows each group's current choice down to a plain proxy and probes that one. The answer
// carries the proxy's name, not the group's.
asio::awaitable<std::optional<LatencyEntry>> run_active_latency_test(OutboundLookup& outbounds,
                                                                     LatencyTester& tester,
                                                                     std::string group_name,
                                                                     std::string url,
                                                                     std::uint32_t timeout_ms) {
  proxy::AnyOutboundHandler current = co_await outbounds.get_outbound(group_name);
  if (!current) co_return std::nullopt;
  std::set<std::string> visited;
  // Each pass goes down one level. From g1 over g16 to a leaf, the 16th pass lands on the leaf and
  // the check after the loop lets it through; with one more group on top, `current` is still g16
  // there and the answer is none.
  for (int step = 0; step < kMaxGroupDepth; ++step) {
    if (!visited.insert(current->name()).second) co_return std::nullopt;  // a cycle
    proxy::GroupOutboundHandler* group = current->as_group();
    if (!group) break;
    proxy::AnyOutboundHandler next = co_await group->current();
    // A group without a current choice, such as an empty one, leads nowhere.
    if (!next) co_return std::nullopt;
    current = std::move(next);
  }
  if (current->as_group()) co_return std::nullopt;

  std::string name = current->name();
  auto executor = co_await asio::this_coro::executor;
  // Runs alongside the time-out passed to the tester. If this timer ends first, `||` cancels the
  // check and yields index 1.
  asio::steady_timer deadline(executor, std::chrono::milliseconds(timeout_ms));
  auto raced = co_await (tester.check(current, std::move(url), std::chrono::milliseconds(timeout_ms)) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  Delay delay = raced.index() == 0
                    ? std::move(std::get<0>(raced))
                    : Delay(skarn::io_error(skarn::IoKind::TimedOut, "active proxy latency probe timed out"));
  // Done here just for the lost race; a failure that the check itself returns is passed on without
  // this call. It has to precede the move of `name` below.
  if (raced.index() != 0) co_await tester.record_failure(name);
  co_return LatencyEntry{std::move(name), delay_to_millis(delay)};
}

}  // namespace skarn::app::control
