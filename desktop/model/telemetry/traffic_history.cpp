/*
 * Keeps a short, time-ordered buffer of rates: an append settles what may stay before it stores
 * the newest entry, and a dated read filters by age again, since its moment may differ from that
 * of the last append.
 */
#include "desktop/model/telemetry/traffic_history.h"

#include <algorithm>

namespace app {
namespace {

// Seconds since 1970, rounded down (before 1970 too).
std::int64_t whole_second(kit::Date date) {
  const auto ms = kit::unix_ms(date);
  // Plain division would round towards zero and put -1 ms in second 0; this gives -(1000 / 1000) =
  // -1.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::int64_t age_ms(kit::Date sample, kit::Date moment) { return kit::unix_ms(moment) - kit::unix_ms(sample); }

}  // namespace

void TrafficHistory::append(double download, double upload, kit::Date at) {
  if (!samples_.empty() && at < samples_.back().date) samples_.clear();
  std::erase_if(samples_, [at](const Sample& s) { return age_ms(s.date, at) > kWindowMilliseconds; });
  Sample sample{at, download, upload};
  if (!samples_.empty() && whole_second(samples_.back().date) == whole_second(at)) {
    samples_.back() = sample;
  } else {
    samples_.push_back(sample);
  }
}

std::vector<TrafficHistory::Sample> TrafficHistory::samples(kit::Date moment) const {
  std::vector<Sample> out;
  for (const auto& s : samples_) {
    const auto age = age_ms(s.date, moment);
    if (age >= 0 && age <= kWindowMilliseconds) out.push_back(s);
  }
  return out;
}

}  // namespace app
