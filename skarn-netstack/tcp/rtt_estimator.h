#pragma once

#include <algorithm>

#include "skarn-netstack/tcp/time.h"

namespace skarn::netstack::tcp {

// Retransmission time-out after RFC 6298: SRTT and RTTVAR from samples,
// RTO = SRTT + max(G, 4 RTTVAR), doubled on every expiry. The lower bound
// is 200 ms rather than the RFC's 1 s, as common stacks do on fast paths.
class RttEstimator {
 public:
  static constexpr Micros kInitialRto = 1 * kSeconds;
  static constexpr Micros kMinRto = 200 * kMillis;
  static constexpr Micros kMaxRto = 60 * kSeconds;
  static constexpr Micros kGranularity = 1 * kMillis;

  void sample(Micros rtt) {
    rtt = std::max<Micros>(rtt, 1);
    if (!has_sample_) {
      srtt_ = rtt;
      rttvar_ = rtt / 2;
      has_sample_ = true;
    } else {
      Micros delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;
      srtt_ = (7 * srtt_ + rtt) / 8;
    }
    min_rtt_ = min_rtt_ == 0 ? rtt : std::min(min_rtt_, rtt);
    backoff_ = 0;
  }
  void on_timeout() {
    if (backoff_ < 16) ++backoff_;
  }
  void reset_backoff() { backoff_ = 0; }

  Micros rto() const {
    Micros base = has_sample_ ? srtt_ + std::max(kGranularity, 4 * rttvar_) : kInitialRto;
    base = std::clamp(base, kMinRto, kMaxRto);
    return std::min(base << backoff_, kMaxRto);
  }
  bool has_sample() const { return has_sample_; }
  Micros srtt() const { return srtt_; }
  Micros min_rtt() const { return min_rtt_; }
  int backoff() const { return backoff_; }

 private:
  bool has_sample_ = false;
  Micros srtt_ = 0;
  Micros rttvar_ = 0;
  Micros min_rtt_ = 0;
  int backoff_ = 0;
};

}  // namespace skarn::netstack::tcp
