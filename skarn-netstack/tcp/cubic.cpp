/*
 * Grows and shrinks a TCP sender's congestion window as ACKs, losses and timeouts are reported,
 * with a factory choosing the algorithm. Windows are held in bytes, while the cubic curve is
 * computed in segments and seconds. A reduction in Cubic ends the current growth epoch, and the
 * next ACK at or above ssthresh starts a new one from the window of that moment. Cubic saves its
 * state before each reduction so that undo() can put it back.
 */
#include "skarn-netstack/tcp/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace skarn::netstack::tcp {

namespace {
constexpr double kC = 0.4;
constexpr double kBeta = 0.7;
constexpr size_t kInitialSegments = 10;  // RFC 6928
constexpr size_t kMaxWindow = size_t(1) << 30;
}  // namespace

Cubic::Cubic(size_t mss)
    : mss_(mss), cwnd_(kInitialSegments * mss), ssthresh_(std::numeric_limits<size_t>::max()) {}

void Cubic::set_mss(size_t mss) {
  // Only a window still equal to the initial ten segments is rescaled; one that has moved keeps
  // its byte count.
  if (cwnd_ == kInitialSegments * mss_) cwnd_ = kInitialSegments * mss;
  mss_ = mss;
}

void Cubic::on_ack(Micros now, size_t acked, Micros rtt) {
  if (cwnd_ < ssthresh_) {
    // Slow start; an ACK grows the window by what it covered, at most 2 MSS
    // per ACK so that a stretch ACK does not burst (RFC 3465, L = 2).
    cwnd_ = std::min(cwnd_ + std::min(acked, 2 * mss_), kMaxWindow);
    return;
  }
  double seg = double(mss_);
  double cwnd_seg = double(cwnd_) / seg;
  // A negative start means no epoch is running, either at first or since reduce().
  if (epoch_start_ < 0) {
    epoch_start_ = now;
    cwnd_epoch_ = cwnd_seg;
    w_est_ = cwnd_seg;
    acked_bytes_ = 0;
    if (w_max_ <= cwnd_seg) {
      k_ = 0;
      w_max_ = cwnd_seg;
    } else {
      // K is the time the curve needs to climb back to w_max_: after a loss at 200 segments the
      // window is 140, so K = cbrt(60 / 0.4), about 5.3 s.
      k_ = std::cbrt((w_max_ - cwnd_seg) / kC);
    }
  }
  // Adding the RTT aims at the curve's value one round trip ahead.
  double t = double(now - epoch_start_ + rtt) / 1e6;
  double target = kC * std::pow(t - k_, 3.0) + w_max_;
  // Limit growth to 1.5x per RTT (RFC 9438 section 4.2).
  target = std::clamp(target, cwnd_seg, 1.5 * cwnd_seg);

  // Reno-friendly region (section 4.3): alpha grows the estimate per ACKed
  // window.
  acked_bytes_ += acked;
  double alpha = w_est_ >= w_max_ ? 1.0 : 3.0 * (1.0 - kBeta) / (1.0 + kBeta);
  while (double(acked_bytes_) >= cwnd_seg * seg && cwnd_seg > 0) {
    w_est_ += alpha;
    acked_bytes_ -= size_t(cwnd_seg * seg);
  }
  double next;
  if (w_est_ > target) {
    next = w_est_;
  } else {
    // Concave/convex region: move toward the target by (target - cwnd) /
    // cwnd segments per ACKed segment.
    next = cwnd_seg + (target - cwnd_seg) / cwnd_seg * (double(acked) / seg);
  }
  size_t bytes = size_t(next * seg);
  // An ACK never shrinks the window, even when rounding down to bytes gives less.
  if (bytes > cwnd_) cwnd_ = std::min(bytes, kMaxWindow);
}

void Cubic::reduce(Micros now) {
  // There is one snapshot, so a second reduction overwrites it and undo() reaches back only to the
  // latest.
  saved_ = Saved{cwnd_, ssthresh_, w_max_, w_est_, k_, cwnd_epoch_, epoch_start_};
  double cwnd_seg = double(cwnd_) / double(mss_);
  // Fast convergence: a flow whose window did not regain its last maximum
  // releases bandwidth sooner.
  if (cwnd_seg < w_max_) {
    // With w_max_ at 100 and a loss at 80 segments, the new maximum is 80 * 0.85 = 68.
    w_max_ = cwnd_seg * (1.0 + kBeta) / 2.0;
  } else {
    w_max_ = cwnd_seg;
  }
  ssthresh_ = std::max(size_t(double(cwnd_) * kBeta), 2 * mss_);
  epoch_start_ = -1;
}

void Cubic::on_loss(Micros now) {
  reduce(now);
  // Starting at ssthresh skips slow start, whereas a timeout falls to one segment and slow-starts
  // back up.
  cwnd_ = ssthresh_;
}

void Cubic::on_timeout(Micros now) {
  reduce(now);
  cwnd_ = mss_;
}

void Cubic::undo() {
  if (!saved_) return;
  // Keeps the larger window, so growth since the reduction is not lost.
  cwnd_ = std::max(cwnd_, saved_->cwnd);
  ssthresh_ = saved_->ssthresh;
  w_max_ = saved_->w_max;
  w_est_ = saved_->w_est;
  k_ = saved_->k;
  cwnd_epoch_ = saved_->cwnd_epoch;
  epoch_start_ = saved_->epoch_start;
  saved_.reset();
}

Reno::Reno(size_t mss)
    : mss_(mss), cwnd_(kInitialSegments * mss), ssthresh_(std::numeric_limits<size_t>::max()) {}

void Reno::on_ack(Micros, size_t acked, Micros) {
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, 2 * mss_);
    return;
  }
  // Adds one MSS per full window acknowledged: at 10,000 bytes with an MSS of 1,000, ten
  // full-sized ACKs give 11,000.
  acc_ += acked;
  if (acc_ >= cwnd_) {
    acc_ -= cwnd_;
    cwnd_ += mss_;
  }
}

void Reno::undo() {
  if (saved_cwnd_ == 0) return;
  cwnd_ = std::max(cwnd_, saved_cwnd_);
  ssthresh_ = saved_ssthresh_;
  saved_cwnd_ = 0;
}

void Reno::on_loss(Micros) {
  saved_cwnd_ = cwnd_;
  saved_ssthresh_ = ssthresh_;
  ssthresh_ = std::max(cwnd_ / 2, 2 * mss_);
  cwnd_ = ssthresh_;
}

void Reno::on_timeout(Micros) {
  ssthresh_ = std::max(cwnd_ / 2, 2 * mss_);
  cwnd_ = mss_;
}

namespace {
// A constant window that ignores every event, leaving the sender without congestion control.
class Unlimited final : public CongestionController {
 public:
  size_t window() const override { return kMaxWindow; }
  void set_mss(size_t) override {}
  void on_ack(Micros, size_t, Micros) override {}
  void on_loss(Micros) override {}
  void on_timeout(Micros) override {}
  void undo() override {}
  size_t ssthresh() const override { return kMaxWindow; }
};
}  // namespace

std::unique_ptr<CongestionController> make_congestion_controller(CongestionKind kind, size_t mss) {
  switch (kind) {
    case CongestionKind::None: return std::make_unique<Unlimited>();
    case CongestionKind::Reno: return std::make_unique<Reno>(mss);
    case CongestionKind::Cubic: return std::make_unique<Cubic>(mss);
  }
  // Reached only by a value outside the enumerators.
  return std::make_unique<Cubic>(mss);
}

}  // namespace skarn::netstack::tcp
