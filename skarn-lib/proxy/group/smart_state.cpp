/*
 * Keeps what a smart group learns from its connections and lets it fade. Outcomes go into
 * penalties and site histories stamped in wall-clock seconds, while per-session traffic sits in
 * four maps on the steady clock that share one session key. begin_connection must come first for a
 * session, since the calls that record its traffic ignore keys it has not set up; traffic_stats
 * then reads the result. prune ages both halves, so without it no site or session expires.
 */
#include "skarn-lib/proxy/group/smart_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace skarn::proxy::group {

namespace {

// Stamps later than now, as after the wall clock is set back, count as age 0 rather than wrapping.
std::uint64_t saturating_age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

double seconds_between(SmartState::Instant from, SmartState::Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

// A failure stores no delay, so the two histories can differ in length, but it does renew the
// stamp and so keeps the site from expiring.
void record_site(SiteStats& site, bool success, double delay_ms, std::uint64_t now) {
  if (success) {
    if (site.delay_history.size() >= SiteStats::kHistory) site.delay_history.pop_front();
    site.delay_history.push_back(delay_ms);
  }
  if (site.success_history.size() > SiteStats::kHistory - 1) site.success_history.pop_front();
  site.success_history.push_back(success);
  site.last_attempt_secs = now;
}

template <typename Map, typename Keep>
void erase_unless(Map& map, Keep keep) {
  for (auto it = map.begin(); it != map.end();) {
    if (keep(*it)) {
      ++it;
    } else {
      it = map.erase(it);
    }
  }
}

}  // namespace

std::string smart_session_key(const session::Session& session) {
  return fmt::format("{}:{}->{}", session.network == session::Network::Udp ? "UDP" : "TCP", session.source.to_string(),
                     session.destination.to_string());
}

void SmartState::record_attempt(const GroupClock& clock, const std::string& member, const std::string& host,
                                const std::optional<std::string>& ip, bool success, double delay_ms) {
  const auto now = clock.unix_seconds();
  auto [penalty, fresh] = learned.penalty.try_emplace(member, ProxyPenalty{0.0, now});
  // Repeated failures go 0, 2, 6, 14; a success then leaves 14 x 0.2 = 2.8.
  penalty->second.value = success ? penalty->second.value * 0.2 : (penalty->second.value + 1.0) * 2.0;
  penalty->second.last_update_secs = now;

  auto& sites = learned.site_stats[member];
  auto site = sites.try_emplace(host, SiteStats{{}, {}, now}).first;
  record_site(site->second, success, delay_ms, now);
  // Hosts and IPs share one map, so when both are the same text one entry takes the outcome twice.
  if (ip) {
    auto by_ip = sites.try_emplace(*ip, SiteStats{{}, {}, now}).first;
    record_site(by_ip->second, success, delay_ms, now);
  }
}

void SmartState::record_request(const GroupClock& clock, const session::Session& session) {
  auto it = request_times.find(smart_session_key(session));
  if (it == request_times.end()) return;
  const auto now = clock.steady_now();
  // Times are added in steady-clock order, so old ones sit at the front and trimming can stop at
  // the first recent one.
  it->second.push_back(now);
  while (!it->second.empty() && it->second.front() < now - kRequestWindow) it->second.pop_front();
}

void SmartState::begin_connection(const GroupClock& clock, const session::Session& session) {
  const auto key = smart_session_key(session);
  // A repeated key starts over: all four maps are reset, so no bytes or samples carry over from an
  // earlier connection.
  session_starts.insert_or_assign(key, clock.steady_now());
  traffic_counters.insert_or_assign(key, std::pair<std::uint64_t, std::uint64_t>{0, 0});
  request_times.insert_or_assign(key, std::deque<Instant>{});
  throughput_samples.insert_or_assign(key, std::deque<std::pair<Instant, double>>{});
}

void SmartState::record_connected(const GroupClock& clock, const session::Session& session) {
  const auto key = smart_session_key(session);
  auto counters = traffic_counters.find(key);
  if (counters == traffic_counters.end()) return;
  counters->second.first += 500;
  counters->second.second += 500;
  auto start = session_starts.find(key);
  if (start == session_starts.end()) return;
  const auto now = clock.steady_now();
  const double elapsed = seconds_between(start->second, now);
  auto samples = throughput_samples.find(key);
  // With no time passed there is no rate to sample, though the bytes stay counted. After 2 s the
  // sample is 1000 / 2 = 500 bytes per second.
  if (elapsed > 0 && samples != throughput_samples.end()) {
    samples->second.emplace_back(now, 1000.0 / elapsed);
    if (samples->second.size() > kThroughputSamples) samples->second.pop_front();
  }
}

void SmartState::prune(const GroupClock& clock) {
  const auto now = clock.unix_seconds();
  for (auto& [member, sites] : learned.site_stats) {
    erase_unless(sites, [&](const auto& site) {
      return saturating_age(now, site.second.last_attempt_secs) <= kSiteLifetimeSecs;
    });
  }
  // Must follow the loop above, which can leave a member with no sites.
  erase_unless(learned.site_stats, [](const auto& member) { return !member.second.empty(); });

  const auto instant = clock.steady_now();
  // Starts go first because the other three maps keep just the keys still found here. A session
  // exactly 300 s old is dropped, unlike a site of that age.
  erase_unless(session_starts, [&](const auto& entry) { return entry.second > instant - kSessionLifetime; });
  auto started = [&](const auto& entry) { return session_starts.count(entry.first) != 0; };
  erase_unless(traffic_counters, started);
  erase_unless(request_times, started);
  erase_unless(throughput_samples, started);

  for (auto& [member, penalty] : learned.penalty) {
    const auto age = saturating_age(now, penalty.last_update_secs);
    // Zeroed here so that the final erase removes the entry.
    if (penalty.value < 0.01 || age > kPenaltyLifetimeSecs) {
      penalty.value = 0.0;
    } else if (now > penalty.last_update_secs) {
      penalty.value *= std::exp2(-static_cast<double>(age) / 10.0);
    }
    // Moving the stamp makes decay add up over calls: two prunes 5 s apart equal one after 10 s.
    // With the old stamp the same seconds would be charged again.
    penalty.last_update_secs = now;
  }
  erase_unless(learned.penalty, [](const auto& entry) { return entry.second.value > 0.01; });
}

std::optional<TrafficStats> SmartState::traffic_stats(const GroupClock& clock, const session::Session& session) const {
  const auto key = smart_session_key(session);
  auto start = session_starts.find(key);
  auto counters = traffic_counters.find(key);
  // Start and counters are required; missing samples or request times just leave their fields at
  // 0.
  if (start == session_starts.end() || counters == traffic_counters.end()) return std::nullopt;
  TrafficStats stats;
  const auto now = clock.steady_now();
  stats.connection_duration =
      std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(now - start->second));
  const double seconds = std::chrono::duration<double>(stats.connection_duration).count();
  stats.bytes_uploaded = counters->second.first;
  stats.bytes_downloaded = counters->second.second;
  const double total = static_cast<double>(stats.bytes_uploaded) + static_cast<double>(stats.bytes_downloaded);
  stats.average_throughput = seconds > 0 ? total / seconds : 0.0;
  if (auto samples = throughput_samples.find(key); samples != throughput_samples.end()) {
    for (const auto& [at, throughput] : samples->second) stats.peak_throughput = std::max(stats.peak_throughput, throughput);
  }
  if (auto requests = request_times.find(key); requests != request_times.end()) {
    stats.request_frequency = static_cast<double>(requests->second.size()) / 60.0;
  }
  const double up_share = total > 0 ? static_cast<double>(stats.bytes_uploaded) / total : 0.0;
  // Both bounds are exclusive: a 10 to 90 split is not bidirectional.
  stats.is_bidirectional = total > 0 && up_share > 0.1 && up_share < 0.9;
  return stats;
}

}  // namespace skarn::proxy::group
