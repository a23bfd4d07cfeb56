#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/proxy/group/member_records.h"
#include "skarn-lib/proxy/group/smart_state.h"

// How a smart group scores a member for one session: a delay estimate
// learned per site and per destination IP, the member's URL-test record, an
// alive penalty and its decaying penalty, weighted by a set chosen from the
// session's traffic pattern or, without a confident guess, its port.
// Lower is better.
namespace skarn::proxy::group {

enum class TrafficPattern : std::uint8_t {
  WebBrowsing,
  VideoStreaming,
  FileDownload,
  FileUpload,
  Gaming,
  VoiceCall,
  VideoCall,
  Messaging,
  Unknown,
};

std::string_view traffic_pattern_name(TrafficPattern pattern);

struct PatternGuess {
  TrafficPattern pattern = TrafficPattern::Unknown;
  double confidence = 0.0;  // the winning pattern's score; may exceed 1
};

// Unknown with confidence 0 below 1024 bytes; otherwise the best-scoring
// pattern, a tie going to the one scored later.
PatternGuess analyze_traffic_pattern(const TrafficStats& stats, const session::SocksAddr& destination);

struct TuningWeights {
  double delay = 1.0;
  double loss = 1000.0;
  double rtt = 1.0;
  double alive_penalty = 5000.0;
  bool operator==(const TuningWeights&) const = default;
};

TuningWeights pattern_weights(TrafficPattern pattern);
// UDP; TCP to file-transfer and shell ports; TCP to the web ports; else
// the defaults.
TuningWeights port_weights(const session::Session& session);
// The pattern's set (its delay weight scaled by the session's volume) when
// the guess is confident (above 0.6), else the port's.
TuningWeights choose_weights(const std::optional<TrafficStats>& stats, const session::Session& session,
                             const std::string& group);

enum class DelayTrend : std::int8_t { Improving = -1, Stable = 0, Degrading = 1 };
std::string_view delay_trend_name(DelayTrend trend);

struct HistoryValues {
  double average_delay = 9999.0;  // recency- and delay-weighted mean, times (2 - success rate)
  double success_rate = 0.0;
  DelayTrend trend = DelayTrend::Stable;
  double stability = 0.0;  // population standard deviation of the delays
};

HistoryValues history_values(const SiteStats& site, std::uint64_t now_secs);

struct MemberMetrics {
  double delay_ms = 9999.0;  // newest test delay while alive
  double loss = 1.0;         // share of failed tests in the history
  double rtt_ms = 9999.0;    // mean test delay, failures included
  bool alive = true;
};

MemberMetrics member_metrics(const MemberRecords* records, const std::string& member);

struct ScoreInputs {
  MemberMetrics metrics;
  TuningWeights weights;
  double bandwidth = 0.0;
  const SiteStats* site = nullptr;  // the member's history for the host
  const SiteStats* ip = nullptr;    // and for the destination IP
  double penalty = 0.0;
  std::uint64_t now_secs = 0;
};

// Logs each step at debug level under the group's and member's names.
double smart_score(const ScoreInputs& in, const std::string& group, const std::string& member);

}  // namespace skarn::proxy::group
