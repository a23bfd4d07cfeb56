#pragma once

#include <vector>

#include "kit/values/date.h"

namespace app {

// The last half minute of live transfer rates the live graphs draw: one
// sample per whole second (the last reading of a second wins), none older
// than 30 s at the latest append, dates never going back (a clock that
// went back starts the history anew). Kept in memory only.
class TrafficHistory {
 public:
  static constexpr std::int64_t kWindowMilliseconds = 30'000;

  struct Sample {
    kit::Date date{};
    double download = 0;  // bytes per second
    double upload = 0;
    bool operator==(const Sample&) const = default;
  };

  void append(double download, double upload, kit::Date at);
  // The samples between 0 and 30 s old at `moment`, both bounds included,
  // oldest first.
  std::vector<Sample> samples(kit::Date moment) const;
  const std::vector<Sample>& samples() const { return samples_; }
  void clear() { samples_.clear(); }

 private:
  std::vector<Sample> samples_;
};

}  // namespace app
