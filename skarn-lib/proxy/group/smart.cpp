/*
 * Picks the lowest-scoring member for a connection and learns from how stream connections turn
 * out. connect_stream records the request, asks select for a member, reports the result to the
 * shared state and selects again after a failure, so each new choice is scored with what was just
 * learned; the other connect methods select once and record no outcome. The learning state and its
 * mutex live in a Shared object of their own, which a background task copies to the store at
 * intervals. The mutex is taken in short scopes that end before any co_await.
 */
#include "skarn-lib/proxy/group/smart.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kSmartLog = "skarn::proxy::group::smart";

SkarnError no_available_proxy() { return group_error("no available proxy in smart group"); }

}  // namespace

struct SmartHandler::Shared {
  explicit Shared(SmartState initial) : state(std::move(initial)) {}
  std::mutex mutex;  // never held across a suspension, nor with the store's lock
  SmartState state;
};

namespace {

SmartStateData learned_copy(SmartHandler::Shared& shared);

}  // namespace

std::shared_ptr<SmartHandler> SmartHandler::create(SmartOptions options, std::vector<ProxyProviderPtr> providers,
                                                   MemberRecordsPtr records, SmartStatsStorePtr store,
                                                   std::optional<asio::any_io_executor> executor,
                                                   GroupClockPtr clock) {
  SmartState state;
  // Refers into options, so it must not be used once options is moved into the handler below. The
  // save task takes its copy of the name from the handler instead.
  const std::string& name = options.group.name;
  if (store) {
    log::info(kSmartLog, "{} attempting to load smart stats from cache", name);
    if (auto loaded = store->load(name)) {
      log::info(kSmartLog, "{} successfully loaded smart stats from cache", name);
      state = SmartState(std::move(*loaded));
    } else {
      log::info(kSmartLog, "{} no smart stats found in cache, initializing new state", name);
    }
  }
  auto handler = std::make_shared<SmartHandler>(std::move(options), std::move(providers), std::move(records),
                                                std::move(clock), std::move(state));
  // The constructor takes no store, so a handler built without create() neither loads nor saves
  // its learning.
  handler->store_ = std::move(store);
  // With a store but no executor there is no periodic save, and save_stats is the only way the
  // learning gets written.
  if (handler->store_ && executor) {
    // The task ends when the handler's background tasks are stopped, or at
    // the first tick after the handler is gone (a reload drops the old
    // groups without stopping them): it holds the state only weakly.
    std::weak_ptr<Shared> weak = handler->shared_;
    auto saved_store = handler->store_;
    auto saved_clock = handler->clock_;
    auto token = handler->stop_;
    std::string group = handler->name();
    // Everything is captured by value and nothing captures the handler, so the task can outlive
    // it. co_spawn keeps the lambda, and with it the captures, alive while the coroutine runs.
    asio::co_spawn(
        *executor,
        [weak, saved_store, saved_clock, token, group]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          while (!token.is_cancelled()) {
            auto shared = weak.lock();
            if (!shared) co_return;
            // Runs before the first wait, so a save happens as soon as the task starts and then
            // once per interval.
            saved_store->save(group, learned_copy(*shared));
            // Released before the wait, so that a sleeping task does not keep the state of a
            // dropped handler alive until the next tick.
            shared.reset();
            auto tick = saved_clock->wait(kSaveInterval);
            auto stopped = token.cancelled();
            // Whichever side finishes first ends the wait and cancels the other, so a stop need
            // not wait for the tick. The loop condition then ends the task without another save;
            // anything learned since the last one is written only if save_stats is called.
            co_await (std::move(tick) || std::move(stopped));
          }
        },
        asio::detached);
  }
  return handler;
}

namespace {

// Returns a copy so that the lock is already released when the caller passes the data to the
// store. That keeps the state's lock and the store's lock from being held together.
SmartStateData learned_copy(SmartHandler::Shared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.state.learned;
}

}  // namespace

// The base reads options.group before options is moved into options_smart_, because bases are
// initialised ahead of members.
SmartHandler::SmartHandler(SmartOptions options, std::vector<ProxyProviderPtr> providers, MemberRecordsPtr records,
                           GroupClockPtr clock, SmartState state)
    : MemberGroup(options.group, std::move(providers)),
      options_smart_(std::move(options)),
      records_(std::move(records)),
      clock_(std::move(clock)),
      shared_(std::make_shared<Shared>(std::move(state))) {}

std::string SmartHandler::debug_string() const {
  return fmt::format("SmartHandler {{ name: \"{}\", udp: {}, max_retries: {} }}", options_.name, options_smart_.udp,
                     options_smart_.max_retries ? std::to_string(*options_smart_.max_retries) : std::string("none"));
}

// Only signals the save task: it neither waits for it to finish nor writes the stats. As asio
// awaitables start lazily, nothing is cancelled until the result is awaited.
asio::awaitable<void> SmartHandler::stop_background_tasks() {
  stop_.cancel();
  co_return;
}

void SmartHandler::save_stats() {
  if (store_) store_->save(options_.name, learned_copy(*shared_));
}

SmartState SmartHandler::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Reads the members afresh on every call, so a retry sees a provider refresh that happened since
// the previous attempt.
asio::awaitable<AnyOutboundHandler> SmartHandler::select(const session::Session& session) {
  auto members = co_await members_of(false);
  co_return select_from(members, session);
}

AnyOutboundHandler SmartHandler::select_from(const std::vector<AnyOutboundHandler>& members,
                                             const session::Session& session) {
  if (members.empty()) {
    log::debug(kSmartLog, "{} no proxies available", options_.name);
    return nullptr;
  }
  const std::string host = session.destination.host();
  const auto ip = session.destination.try_to_ip();
  const std::optional<std::string> ip_text = ip ? std::optional(session::ip_to_string(*ip)) : std::nullopt;
  log::debug(kSmartLog, "{} selecting proxy for site: {}, ip: {}", options_.name, host, ip_text.value_or("none"));

  std::optional<TrafficStats> traffic;
  {
    std::lock_guard lock(shared_->mutex);
    // Pruning comes first, so that the traffic figures and the scoring below work on the pruned
    // state.
    shared_->state.prune(*clock_);
    traffic = shared_->state.traffic_stats(*clock_, session);
  }
  const auto weights = choose_weights(traffic, session, options_.name);
  const double bandwidth = options_smart_.bandwidth_weight.value_or(0.0);

  struct Candidate {
    double score;
    std::size_t index;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(members.size());
  {
    // Held for the whole loop because in.site and in.ip point straight into the learned maps,
    // which another connection could change once the lock is free. Nothing in this function
    // suspends, so holding it here is allowed.
    std::lock_guard lock(shared_->mutex);
    const auto& learned = shared_->state.learned;
    const auto now = clock_->unix_seconds();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string name = members[i]->name();
      ScoreInputs in;
      in.metrics = member_metrics(records_.get(), name);
      in.weights = weights;
      in.bandwidth = bandwidth;
      in.now_secs = now;
      // Entries found by host and by IP text sit in the same map of a member. A member with no
      // entry, or a destination without an IP, leaves the pointers at their defaults and is scored
      // all the same.
      if (auto sites = learned.site_stats.find(name); sites != learned.site_stats.end()) {
        if (auto site = sites->second.find(host); site != sites->second.end()) in.site = &site->second;
        if (ip_text) {
          if (auto by_ip = sites->second.find(*ip_text); by_ip != sites->second.end()) in.ip = &by_ip->second;
        }
      }
      if (auto penalty = learned.penalty.find(name); penalty != learned.penalty.end()) in.penalty = penalty->second.value;
      candidates.push_back({smart_score(in, options_.name, name), i});
    }
  }
  // The sort is stable, so equal scores keep the member order: scores of 2.0, 1.0 and 1.0 choose
  // the second member. The early return for an empty list guarantees that there is a front
  // element.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  const auto& chosen = members[candidates.front().index];
  log::debug(kSmartLog, "{} selected proxy: {}", options_.name, chosen->name());
  return chosen;
}

// A configured count other than 0 is used as it is, outside the 2 to 6 range of the adaptive
// result. Takes the mutex itself, so the caller must not hold it.
std::uint32_t SmartHandler::retry_count(const std::string& host) {
  if (options_smart_.max_retries && *options_smart_.max_retries != 0) return *options_smart_.max_retries;
  std::lock_guard lock(shared_->mutex);
  double sum = 0;
  std::size_t count = 0;
  for (const auto& [member, sites] : shared_->state.learned.site_stats) {
    auto site = sites.find(host);
    // Members that have no entry for this host are left out of the average, whereas an entry with
    // an empty history counts as a rate of 0.
    if (site == sites.end()) continue;
    const auto& outcomes = site->second.success_history;
    const double rate = outcomes.empty() ? 0.0
                                         : static_cast<double>(std::count(outcomes.begin(), outcomes.end(), true)) /
                                               static_cast<double>(outcomes.size());
    sum += rate;
    ++count;
  }
  const double s = count ? sum / static_cast<double>(count) : 0.5;
  // The worse the average rate, the more attempts. Rates of 1.0 and 0.5 average 0.75, and 1.25 * 3
  // = 3.75 rounds to 4. An unknown host takes 0.5, giving 4.5, which rounds up to 5. A rate of 1
  // gives 3 and a rate of 0 gives 6.
  return static_cast<std::uint32_t>(std::clamp(std::round((2.0 - s) * 3.0), 2.0, 6.0));
}

asio::awaitable<Result<ChainedStreamPtr>> SmartHandler::connect_stream(const session::Session& session,
                                                                       dns::DnsResolverPtr resolver) {
  log::debug(kSmartLog, "{} starting smart proxy selection", options_.name);
  const std::string host = session.destination.host();
  const auto ip = session.destination.try_to_ip();
  const std::optional<std::string> ip_text = ip ? std::optional(session::ip_to_string(*ip)) : std::nullopt;
  std::set<std::string> tried;
  std::chrono::milliseconds backoff = kFirstBackoff;
  std::uint32_t attempts = 0;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.begin_connection(*clock_, session);
    shared_->state.record_request(*clock_, session);
  }
  // Computed once, after the scope above has released the mutex that retry_count locks again.
  // Failures during this call therefore do not move the limit.
  const std::uint32_t max_retries = retry_count(host);
  log::debug(kSmartLog, "{} starting adaptive retry for {}, max_retries: {}", options_.name, host, max_retries);

  while (attempts < max_retries) {
    auto member = co_await select(session);
    if (!member) break;
    const std::string name = member->name();
    // A member is connected at most once per call. Picking it again still uses up an attempt,
    // without a wait, so the loop ends even if the same member keeps the best score. With a limit
    // of 5 and a single failing member there is one connection and four skipped picks.
    if (!tried.insert(name).second) {
      ++attempts;
      continue;
    }
    const auto started = clock_->steady_now();
    // The resolver is copied, not moved, because a later attempt may need it.
    auto stream = co_await member->connect_stream(session, resolver);
    if (stream.ok()) {
      const double delay = std::chrono::duration<double, std::milli>(clock_->steady_now() - started).count();
      {
        std::lock_guard lock(shared_->mutex);
        shared_->state.record_attempt(*clock_, name, host, ip_text, true, delay);
        shared_->state.record_connected(*clock_, session);
      }
      log::debug(kSmartLog, "{} successfully connected to {} via {}, delay: {:.2f}ms, attempts: {}", options_.name,
                 host, name, delay, attempts + 1);
      (*stream)->append_to_chain(options_.name);
      log::debug(kSmartLog, "{} successfully connected using smart selection", options_.name);
      co_return stream;
    }
    log::debug(kSmartLog, "{} proxy {} connection failed: {}", options_.name, name, stream.error());
    {
      std::lock_guard lock(shared_->mutex);
      // A failure is recorded with a fixed delay instead of the measured one, so a quick refusal
      // does not enter the history as a short delay.
      shared_->state.record_attempt(*clock_, name, host, ip_text, false, SmartState::kFailureDelayMs);
      shared_->state.record_request(*clock_, session);
    }
    co_await clock_->wait(backoff);
    // The waits run 100, 200, 400, 800, 1600 and 3200 ms; the next doubling, 6400, is cut to 5000
    // and stays there.
    backoff = std::min(backoff * 2, kMaxBackoff);
    ++attempts;
    log::debug(kSmartLog, "{} retry {} of {} for {}, next delay: {}ms", options_.name, attempts, max_retries, host,
               attempts < max_retries ? backoff.count() : 0);
  }

  // tried is empty only if the very first selection found no member, since the limit is at least
  // 1. If the members disappear after one failure, the loop breaks and the error reports 1
  // retries.
  SkarnError error = tried.empty() ? no_available_proxy()
                                   : group_error(fmt::format("smart proxy selection failed after {} retries", attempts));
  if (tried.empty()) {
    log::debug(kSmartLog, "no available proxy in smart group");
  } else {
    log::debug(kSmartLog, "all proxies failed: [{}]", fmt::join(tried, ", "));
  }
  log::debug(kSmartLog, "{} failed to connect with all available proxies: {}", options_.name, error);
  co_return error;
}

asio::awaitable<Result<ChainedDatagramPtr>> SmartHandler::connect_datagram(const session::Session& session,
                                                                           dns::DnsResolverPtr resolver) {
  auto member = co_await select(session);
  if (!member) co_return no_available_proxy();
  log::debug(kSmartLog, "{} use proxy {} (smart)", options_.name, member->name());
  auto datagram = co_await member->connect_datagram(session, std::move(resolver));
  // Only a datagram that was opened gets the group's name; the member's error goes back to the
  // caller as it came.
  if (datagram) (*datagram)->append_to_chain(options_.name);
  co_return datagram;
}

asio::awaitable<Result<ChainedStreamPtr>> SmartHandler::connect_stream_with_connector(
    const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) {
  auto member = co_await select(session);
  if (!member) co_return no_available_proxy();
  log::debug(kSmartLog, "{} use proxy {} (smart)", options_.name, member->name());
  // Both arguments can be moved because this is the only attempt, unlike in the retry loop of
  // connect_stream.
  co_return co_await member->connect_stream_with_connector(session, std::move(resolver), std::move(connector));
}

}  // namespace skarn::proxy::group
