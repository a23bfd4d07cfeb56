#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "kit/values/date.h"

namespace kit {

struct TrafficVolume {
  std::uint64_t uploadBytes = 0;
  std::uint64_t downloadBytes = 0;

  std::uint64_t total() const { return uploadBytes + downloadBytes; }
  TrafficVolume& operator+=(const TrafficVolume& o) {
    uploadBytes += o.uploadBytes;
    downloadBytes += o.downloadBytes;
    return *this;
  }
  bool operator==(const TrafficVolume&) const = default;
};

// One day's traffic: the total, per application and per node.
struct TrafficDay {
  TrafficVolume total;
  std::map<std::string, TrafficVolume> apps;
  std::map<std::string, TrafficVolume> nodes;

  TrafficDay& operator+=(const TrafficDay& o);
  bool operator==(const TrafficDay&) const = default;
};

// What one telemetry sample adds: bytes, the application's grouping key and
// the node that carried them.
struct TrafficSample {
  TrafficVolume volume;
  std::string appKey;
  std::string node;
  bool operator==(const TrafficSample&) const = default;
};

// Days are counted in a fixed offset from UTC (the user's zone at the time
// of counting), which keeps keys stable and tests deterministic.
struct TrafficCalendar {
  std::int32_t utcOffsetMinutes = 0;
  bool operator==(const TrafficCalendar&) const = default;
};

// Traffic per day ("YYYY-MM-DD"), at most kRetainedDays days.
struct TrafficStatisticsLedger {
  static constexpr std::size_t kRetainedDays = 120;

  std::map<std::string, TrafficDay> days;

  static std::string dayKey(Date date, TrafficCalendar calendar);
  void add(const TrafficSample& sample, const std::string& day);
  TrafficStatisticsLedger merging(const TrafficStatisticsLedger& other) const;
  // The sum of the `lastDays` days that end with the day of `endingAt`.
  TrafficDay summary(int lastDays, Date endingAt, TrafficCalendar calendar) const;

  bool operator==(const TrafficStatisticsLedger&) const = default;
};

}  // namespace kit
