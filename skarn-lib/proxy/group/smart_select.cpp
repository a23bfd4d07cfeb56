/*
 * Turns what is known about a session and a group member into one comparable number. The session's
 * byte counts, rates, host and port are first matched against eight traffic profiles to pick
 * tuning weights, with network and port deciding when no profile stands out. The member's test
 * records become metrics, and the scoring step joins both with the learned site and IP histories.
 * Nothing here keeps state or reads a clock: the current time arrives with the inputs, so equal
 * inputs give equal scores.
 */
#include "skarn-lib/proxy/group/smart_select.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::group {

namespace {

constexpr const char* kSmartSelectLog = "skarn::proxy::group::smart";

// Matches a word anywhere in the host, not just whole labels, so "com" also hits telecom.test. The
// words are lower case, so the host must be lowered first.
bool has_any(const std::string& host, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return host.find(word) != std::string::npos; });
}

bool ends_with(const std::string& text, std::string_view tail) {
  // The length test must come first: for a shorter text the unsigned subtraction would wrap to a
  // huge offset and compare would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

double ms_of(std::chrono::nanoseconds delay) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay);
  return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>((delay - secs).count()) / 1'000'000.0;
}

}  // namespace

std::string_view traffic_pattern_name(TrafficPattern pattern) {
  switch (pattern) {
    case TrafficPattern::WebBrowsing: return "WebBrowsing";
    case TrafficPattern::VideoStreaming: return "VideoStreaming";
    case TrafficPattern::FileDownload: return "FileDownload";
    case TrafficPattern::FileUpload: return "FileUpload";
    case TrafficPattern::Gaming: return "Gaming";
    case TrafficPattern::VoiceCall: return "VoiceCall";
    case TrafficPattern::VideoCall: return "VideoCall";
    case TrafficPattern::Messaging: return "Messaging";
    case TrafficPattern::Unknown: break;
  }
  return "Unknown";
}

PatternGuess analyze_traffic_pattern(const TrafficStats& stats, const session::SocksAddr& destination) {
  const double up = static_cast<double>(stats.bytes_uploaded);
  const double down = static_cast<double>(stats.bytes_downloaded);
  const double total = up + down;
  // Too few bytes to judge, and the early return also keeps total above zero for the shares below.
  // One record_connected adds 1000 bytes, which still ends here.
  if (total < 1024) return {};
  std::string host = destination.host();
  const std::string shown = host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Whole seconds, cut downwards, so 300.9 s counts as 300 and the ranges below leave no gap. A
  // negative duration would wrap; traffic_stats clamps it to zero.
  const auto d = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(stats.connection_duration).count());
  const double down_share = down / total;
  const double up_share = up / total;
  const double up_down = down == 0 ? std::numeric_limits<double>::infinity() : up / down;
  const double avg = stats.average_throughput;
  const double peak = stats.peak_throughput;
  const auto port = destination.port();
  const bool bidi = stats.is_bidirectional;

  // Each profile adds up separate hints and the sums are compared as they are. Full marks here
  // come to 0.2 + 0.3 + 0.3 + 0.25 + 0.15 = 1.2, so a score is not a probability.
  double video = 0;
  if (has_any(host, {"youtube", "netflix", "twitch", "video", "stream", "hls"})) video += 0.2;
  if (down_share > 0.88) video += 0.3;
  if (d >= 61 && d <= 300) video += 0.1;
  else if (d >= 301 && d <= 1800) video += 0.25;
  else if (d >= 1801) video += 0.3;
  if (avg > 500'000 && avg < 100'000'000) video += 0.25;
  // Rewards a steady rate. Without samples peak is 0, and the test for it keeps a missing peak
  // from passing as steady.
  if (avg > 0 && peak > 0 && peak / avg < 4) video += 0.15;

  double download = 0;
  if (has_any(host, {"cdn", "download", "files", "github", "releases"})) download += 0.2;
  if (down_share > 0.94) download += 0.4;
  if (avg > 5'000'000) download += 0.3;
  if (stats.bytes_downloaded >= 10'000'000 && stats.bytes_downloaded <= 100'000'000) download += 0.2;
  else if (stats.bytes_downloaded > 100'000'000) download += 0.3;

  double upload = 0;
  if (has_any(host, {"upload", "cloud", "drive", "storage", "backup"})) upload += 0.2;
  if (up_share > 0.75) upload += 0.4;
  if (avg > 2'000'000) upload += 0.3;
  if (stats.bytes_uploaded > 20'000'000) upload += 0.3;

  double gaming = 0;
  if (has_any(host, {"game", "steam", "riot", "blizzard", "xbox", "playstation"})) gaming += 0.3;
  if ((port >= 27000 && port <= 28000) || (port >= 3478 && port <= 3480) || (port >= 7777 && port <= 7784)) gaming += 0.2;
  // traffic_stats divides the request count by 60, so this takes more than 1200 recorded requests.
  if (stats.request_frequency > 20) gaming += 0.3;
  if (avg < 1'000'000 && bidi) gaming += 0.3;
  if (d > 600) gaming += 0.2;

  double voice = 0;
  if (has_any(host, {"skype", "zoom", "teams", "discord", "webex", "voip"})) voice += 0.3;
  if (up_down > 0.4 && up_down < 2.5) voice += 0.4;
  if (avg > 16'000 && avg < 320'000) voice += 0.3;
  if (d >= 60 && d <= 3600) voice += 0.3;
  else if (d > 3600) voice += 0.2;

  double video_call = 0;
  if (has_any(host, {"zoom", "teams", "meet", "webex", "facetime", "hangouts"})) video_call += 0.3;
  if (up_down > 0.2 && up_down < 5) video_call += 0.3;
  if (avg > 200'000 && avg < 15'000'000) video_call += 0.4;
  if (d > 120) video_call += 0.3;

  double web = 0;
  if (port == 443 || port == 80) web += 0.4;
  if (has_any(host, {"www", "com", "org", "net"}) || ends_with(host, ".io")) web += 0.1;
  if (down_share > 0.65 && down_share < 0.93) web += 0.3;
  if (avg > 50'000 && avg < 8'000'000) web += 0.2;
  if (d < 1800) web += 0.1;

  double messaging = 0;
  if (has_any(host, {"whatsapp", "telegram", "signal", "messenger", "slack", "discord"})) messaging += 0.3;
  if (avg < 100'000) messaging += 0.4;
  if (bidi && total < 5'000'000) messaging += 0.3;
  if (d > 300) messaging += 0.3;

  // The row order is the tie rule, so moving a row changes which pattern wins on equal scores.
  const std::array<std::pair<TrafficPattern, double>, 8> scored = {{
      {TrafficPattern::VideoStreaming, video},
      {TrafficPattern::FileDownload, download},
      {TrafficPattern::FileUpload, upload},
      {TrafficPattern::Gaming, gaming},
      {TrafficPattern::VoiceCall, voice},
      {TrafficPattern::VideoCall, video_call},
      {TrafficPattern::WebBrowsing, web},
      {TrafficPattern::Messaging, messaging},
  }};
  PatternGuess best{scored.front().first, scored.front().second};
  for (const auto& [pattern, score] : scored) {
    // The >= lets a later row replace an equal one. If all scores are 0, Messaging comes out with
    // confidence 0, which choose_weights turns down.
    if (score >= best.confidence) best = {pattern, score};
  }
  log::debug(kSmartSelectLog, "Traffic pattern analysis for {}: {} (confidence: {:.2f})", shown,
             traffic_pattern_name(best.pattern), best.confidence);
  return best;
}

// Delay and rtt weights multiply milliseconds, while the loss weight multiplies a share from 0 to
// 1. For WebBrowsing 10% loss costs 200, as much as about 333 ms of estimated delay at 0.6.
TuningWeights pattern_weights(TrafficPattern pattern) {
  switch (pattern) {
    case TrafficPattern::WebBrowsing: return {0.6, 2000, 0.5, 6000};
    case TrafficPattern::VideoStreaming: return {0.5, 4000, 0.4, 10000};
    case TrafficPattern::FileDownload: return {1.5, 500, 1.0, 3000};
    case TrafficPattern::FileUpload: return {1.2, 800, 0.8, 4000};
    case TrafficPattern::Gaming: return {0.1, 8000, 0.1, 20000};
    case TrafficPattern::VoiceCall: return {0.2, 6000, 0.2, 15000};
    case TrafficPattern::VideoCall: return {0.4, 5000, 0.3, 12000};
    case TrafficPattern::Messaging: return {0.8, 1500, 0.4, 5000};
    case TrafficPattern::Unknown: break;
  }
  return {};
}

TuningWeights port_weights(const session::Session& session) {
  // The network is checked before the port, so UDP to 443 gets this set and not the web one.
  if (session.network == session::Network::Udp) return {0.3, 3000, 0.3, 15000};
  switch (session.destination.port()) {
    case 21:
    case 22:
    case 115:
    case 989:
    case 990: return {1.2, 1000, 1.2, 5000};
    case 80:
    case 443: return {0.7, 2000, 0.7, 8000};
    default: return {};
  }
}

TuningWeights choose_weights(const std::optional<TrafficStats>& stats, const session::Session& session,
                             const std::string& group) {
  if (!stats) return port_weights(session);
  log::debug(kSmartSelectLog, "{}, using traffic pattern analysis for session {}", group, smart_session_key(session));
  const auto guess = analyze_traffic_pattern(*stats, session.destination);
  // Exactly 0.6 is not enough, and the port sets are returned without the volume factor.
  if (guess.confidence <= 0.6) return port_weights(session);
  auto weights = pattern_weights(guess.pattern);
  const auto total = stats->bytes_uploaded + stats->bytes_downloaded;
  // Larger transfers make delay count for more: 2,010,000 bytes give 1.2, so VideoStreaming's 0.5
  // becomes 0.6.
  const double size_factor = total <= 1'000'000 ? 1.0 : total <= 100'000'000 ? 1.2 : total <= 1'000'000'000 ? 1.5 : 2.0;
  weights.delay *= size_factor;
  return weights;
}

std::string_view delay_trend_name(DelayTrend trend) {
  switch (trend) {
    case DelayTrend::Improving: return "improving";
    case DelayTrend::Degrading: return "degrading";
    case DelayTrend::Stable: break;
  }
  return "stable";
}

// With no successful delay on record the average stays 9999 and the trend Stable, but the success
// rate is still filled in.
HistoryValues history_values(const SiteStats& site, std::uint64_t now_secs) {
  HistoryValues out;
  if (!site.success_history.empty()) {
    const auto good = std::count(site.success_history.begin(), site.success_history.end(), true);
    out.success_rate = static_cast<double>(good) / static_cast<double>(site.success_history.size());
  }
  const auto& delays = site.delay_history;
  if (delays.empty()) return out;

  const std::uint64_t age = now_secs > site.last_attempt_secs ? now_secs - site.last_attempt_secs : 0;
  const double recency = std::exp(-0.1 * static_cast<double>(age));
  double weighted = 0;
  double weights = 0;
  for (double x : delays) {
    // Slow delays weigh less: for 100 and 1000 ms the weights are about 0.905 and 0.368 at age 0,
    // giving an average near 360 instead of 550.
    const double w = recency * std::exp(-0.001 * x);
    weighted += x * w;
    weights += w;
  }
  // Ages from about 7500 s underflow recency to 0 and leave no weight, so the guard avoids 0 / 0.
  // A success rate of 0.5 multiplies the mean by 1.5.
  out.average_delay = (weights > 0 ? weighted / weights : 9999.0) * (2.0 - out.success_rate);

  const double n = static_cast<double>(delays.size());
  if (delays.size() >= 3) {
    double sum_i = 0, sum_x = 0, sum_ix = 0, sum_ii = 0;
    for (std::size_t i = 0; i < delays.size(); ++i) {
      const double fi = static_cast<double>(i);
      sum_i += fi;
      sum_x += delays[i];
      sum_ix += fi * delays[i];
      sum_ii += fi * fi;
    }
    // Least-squares slope in ms per stored delay, by position and not by time. For 100, 200, 300
    // it is (3 x 800 - 600 x 3) / (3 x 5 - 3 x 3) = 100, so Degrading. The divisor is above zero
    // for two or more delays.
    const double slope = (n * sum_ix - sum_x * sum_i) / (n * sum_ii - sum_i * sum_i);
    if (slope < -0.5) out.trend = DelayTrend::Improving;
    else if (slope > 0.5) out.trend = DelayTrend::Degrading;
  }
  double mean = 0;
  for (double x : delays) mean += x;
  mean /= n;
  double variance = 0;
  for (double x : delays) variance += (x - mean) * (x - mean);
  out.stability = std::sqrt(variance / n);
  return out;
}

// Without records the defaults stand: alive, full loss and 9999 ms, which puts an untested member
// far behind one with quick tests.
MemberMetrics member_metrics(const MemberRecords* records, const std::string& member) {
  MemberMetrics metrics;
  if (!records) return metrics;
  const auto [alive, last] = records->last_delay(member);
  if (alive && last) metrics.delay_ms = ms_of(*last);
  const auto history = records->delays(member);
  if (!history.empty()) {
    // A zero delay marks a failed test. It counts as lost and stays in the mean: 100 ms and 0 give
    // loss 0.5 and rtt 50.
    const auto lost = std::count(history.begin(), history.end(), std::chrono::nanoseconds(0));
    metrics.loss = static_cast<double>(lost) / static_cast<double>(history.size());
    double sum = 0;
    for (auto delay : history) sum += ms_of(delay);
    metrics.rtt_ms = sum / static_cast<double>(history.size());
  }
  metrics.alive = alive;
  return metrics;
}

double smart_score(const ScoreInputs& in, const std::string& group, const std::string& member) {
  const auto& m = in.metrics;
  const auto& w = in.weights;
  log::debug(kSmartSelectLog, "{} proxy {} metrics - delay: {:.1f}ms, loss: {:.1f}%, rtt: {:.1f}ms, alive: {}", group,
             member, m.delay_ms, m.loss * 100, m.rtt_ms, m.alive);
  log::debug(kSmartSelectLog,
             "{} using tuning weights - delay: {:.2f}, loss: {:.1f}, rtt: {:.2f}, alive_penalty: {:.1f}, bandwidth: {:.2f}",
             group, w.delay, w.loss, w.rtt, w.alive_penalty, in.bandwidth);
  // Without a history the tested delay stands in and stability is left at the caller's 0.
  // Otherwise a degrading trend raises the estimate by 10%, an improving one cuts it by 10%, and
  // half the standard deviation is handed back through stability.
  auto estimate = [&](const SiteStats* stats, const char* kind, double& stability) {
    if (!stats) return m.delay_ms;
    const auto values = history_values(*stats, in.now_secs);
    log::debug(kSmartSelectLog, "{} proxy {} {} history - avg delay: {:.1f}ms, success rate: {:.1f}%, trend: {}, stability: {:.2f}",
               group, member, kind, values.average_delay, values.success_rate * 100, delay_trend_name(values.trend),
               values.stability);
    stability = 0.5 * values.stability;
    const double trend = values.trend == DelayTrend::Degrading ? 1.1 : values.trend == DelayTrend::Improving ? 0.9 : 1.0;
    return values.average_delay * (2.0 - values.success_rate) * trend;
  };
  double site_stability = 0;
  double ip_stability = 0;
  const double es = estimate(in.site, "site", site_stability);
  const double ei = estimate(in.ip, "IP", ip_stability);
  log::debug(kSmartSelectLog, "{} proxy {} current penalty score: {:.1f}", group, member, in.penalty);
  // Site and IP estimates are averaged, so a member known on one side gets a blend of learned and
  // tested delay. With default weights, 100 ms delay and rtt, no loss, no history and penalty 2, a
  // live member scores 100 + 100 + 2 = 202 and a dead one 5202.
  double score = w.delay * (0.5 * (es + ei)) + w.loss * m.loss + w.rtt * m.rtt_ms + (site_stability + ip_stability) +
                 (m.alive ? 0.0 : w.alive_penalty) + in.penalty;
  // Adds a tenth of the tested delay per unit of bandwidth: 2.0 at 100 ms adds 20. Zero leaves the
  // score alone.
  if (in.bandwidth > 0) score = in.bandwidth * (m.delay_ms * 0.1) + score;
  log::debug(kSmartSelectLog, "{} proxy {} final score: {:.1f}", group, member, score);
  return score;
}

}  // namespace skarn::proxy::group
