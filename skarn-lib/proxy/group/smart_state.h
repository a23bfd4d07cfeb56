#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "skarn-lib/proxy/group/group_clock.h"
#include "skarn-lib/session/session.h"

// What a smart group learns: a decaying penalty per member, and per member
// and site the recent connect delays and outcomes (both kept across
// restarts), plus the traffic seen of the sessions being connected (memory
// only), which picks the weights a selection scores members with.
namespace skarn::proxy::group {

struct ProxyPenalty {
  double value = 0.0;
  std::uint64_t last_update_secs = 0;  // wall-clock seconds of the last change or decay
  bool operator==(const ProxyPenalty&) const = default;
};

struct SiteStats {
  static constexpr std::size_t kHistory = 10;
  std::deque<double> delay_history;   // ms of successful attempts, oldest first
  std::deque<bool> success_history;   // outcomes, oldest first
  std::uint64_t last_attempt_secs = 0;
  bool operator==(const SiteStats&) const = default;
};

// The learned part, as the profile cache keeps it per group.
struct SmartStateData {
  std::map<std::string, ProxyPenalty> penalty;                         // member ->
  std::map<std::string, std::map<std::string, SiteStats>> site_stats;  // member -> site key ->
  bool operator==(const SmartStateData&) const = default;
};

// Where a smart group's learning is kept between runs.
class SmartStatsStore {
 public:
  virtual ~SmartStatsStore() = default;
  virtual std::optional<SmartStateData> load(const std::string& group) = 0;
  virtual void save(const std::string& group, SmartStateData data) = 0;
};

using SmartStatsStorePtr = std::shared_ptr<SmartStatsStore>;

// What the group has seen of one session; computed, never stored.
struct TrafficStats {
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::chrono::nanoseconds connection_duration{0};
  double average_throughput = 0.0;  // bytes per second
  double peak_throughput = 0.0;
  double request_frequency = 0.0;  // requests per second over the last minute
  bool is_bidirectional = false;
};

// "TCP:192.168.1.20:52311->203.0.113.7:443".
std::string smart_session_key(const session::Session& session);

// The group's whole learning state. Not synchronised: the group locks
// around every use. Times come from the clock handed in.
class SmartState {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::uint64_t kSiteLifetimeSecs = 300;
  static constexpr std::uint64_t kPenaltyLifetimeSecs = 300;
  static constexpr std::chrono::seconds kSessionLifetime{300};
  static constexpr std::chrono::seconds kRequestWindow{60};
  static constexpr std::size_t kThroughputSamples = 10;
  // The delay a failed attempt is reported with; it is never stored.
  static constexpr double kFailureDelayMs = 9999.0;

  SmartState() = default;
  explicit SmartState(SmartStateData learned) : learned(std::move(learned)) {}

  // A success divides the member's penalty by 5, a failure doubles it plus
  // one; the site's (and the IP's) outcome and, on success, delay are kept.
  void record_attempt(const GroupClock& clock, const std::string& member, const std::string& host,
                      const std::optional<std::string>& ip, bool success, double delay_ms);
  // A request time for a session begin_connection has seen.
  void record_request(const GroupClock& clock, const session::Session& session);
  void begin_connection(const GroupClock& clock, const session::Session& session);
  // The fixed estimate of one successful connection: 500 bytes each way
  // and a throughput sample.
  void record_connected(const GroupClock& clock, const session::Session& session);
  // Drops sites and sessions older than five minutes and decays penalties
  // with a half-life of ten seconds (dropping those gone below 0.01).
  void prune(const GroupClock& clock);
  std::optional<TrafficStats> traffic_stats(const GroupClock& clock, const session::Session& session) const;

  SmartStateData learned;
  std::unordered_map<std::string, Instant> session_starts;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> traffic_counters;  // up, down
  std::unordered_map<std::string, std::deque<Instant>> request_times;
  std::unordered_map<std::string, std::deque<std::pair<Instant, double>>> throughput_samples;
};

}  // namespace skarn::proxy::group
