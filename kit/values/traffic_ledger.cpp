/*
 * Adds traffic samples into per-day totals, merges ledgers and sums ranges of days. Days are keyed
 * by dayKey's zero-padded text, which sorts by date, so erasing the first map entry drops the
 * oldest day. add takes a finished key while summary builds its own, so both need the same
 * calendar offset to meet.
 */
#include "kit/values/traffic_ledger.h"

#include <cstdio>

namespace kit {

TrafficDay& TrafficDay::operator+=(const TrafficDay& o) {
  total += o.total;
  for (const auto& [k, v] : o.apps) apps[k] += v;
  for (const auto& [k, v] : o.nodes) nodes[k] += v;
  return *this;
}

std::string TrafficStatisticsLedger::dayKey(Date date, TrafficCalendar calendar) {
  using namespace std::chrono;
  // With an offset of 120 minutes, 23:30 UTC counts toward the next day, at 01:30 local time.
  auto local = date + minutes(calendar.utcOffsetMinutes);
  year_month_day ymd{floor<std::chrono::days>(local)};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

void TrafficStatisticsLedger::add(const TrafficSample& sample, const std::string& day) {
  auto& d = days[day];
  d.total += sample.volume;
  // Traffic without a key still counts in the total, so the total can exceed the sum over apps.
  if (!sample.appKey.empty()) d.apps[sample.appKey] += sample.volume;
  if (!sample.node.empty()) d.nodes[sample.node] += sample.volume;
  while (days.size() > kRetainedDays) days.erase(days.begin());
}

TrafficStatisticsLedger TrafficStatisticsLedger::merging(const TrafficStatisticsLedger& other) const {
  TrafficStatisticsLedger out = *this;
  for (const auto& [key, day] : other.days) out.days[key] += day;
  while (out.days.size() > kRetainedDays) out.days.erase(out.days.begin());
  return out;
}

TrafficDay TrafficStatisticsLedger::summary(int lastDays, Date endingAt, TrafficCalendar calendar) const {
  TrafficDay out;
  for (int i = 0; i < lastDays; ++i) {
    auto key = dayKey(endingAt - std::chrono::days(i), calendar);
    if (auto it = days.find(key); it != days.end()) out += it->second;
  }
  return out;
}

}  // namespace kit
