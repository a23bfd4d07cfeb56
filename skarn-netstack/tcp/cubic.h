#pragma once

#include <optional>

#include "skarn-netstack/tcp/congestion.h"

namespace skarn::netstack::tcp {

// CUBIC (RFC 9438): slow start up to ssthresh, then the cubic window
// W(t) = C (t - K)^3 + W_max with the Reno-friendly estimate as a floor;
// multiplicative decrease by beta 0.7 with fast convergence.
class Cubic final : public CongestionController {
 public:
  explicit Cubic(size_t mss);

  size_t window() const override { return cwnd_; }
  void set_mss(size_t mss) override;
  void on_ack(Micros now, size_t acked, Micros rtt) override;
  void on_loss(Micros now) override;
  void on_timeout(Micros now) override;
  void undo() override;
  size_t ssthresh() const override { return ssthresh_; }

 private:
  void reduce(Micros now);
  struct Saved {
    size_t cwnd, ssthresh;
    double w_max, w_est, k, cwnd_epoch;
    Micros epoch_start;
  };
  std::optional<Saved> saved_;

  size_t mss_;
  size_t cwnd_;
  size_t ssthresh_;
  double w_max_ = 0;       // segments
  double w_est_ = 0;       // segments, Reno-friendly estimate
  double k_ = 0;           // seconds
  double cwnd_epoch_ = 0;  // segments at the start of the epoch
  Micros epoch_start_ = -1;
  size_t acked_bytes_ = 0;  // for w_est growth
};

// Plain Reno/NewReno window for comparison and tests.
class Reno final : public CongestionController {
 public:
  explicit Reno(size_t mss);
  size_t window() const override { return cwnd_; }
  void set_mss(size_t mss) override { mss_ = mss; }
  void on_ack(Micros now, size_t acked, Micros rtt) override;
  void on_loss(Micros now) override;
  void on_timeout(Micros now) override;
  void undo() override;
  size_t ssthresh() const override { return ssthresh_; }

 private:
  size_t mss_;
  size_t cwnd_;
  size_t ssthresh_;
  size_t acc_ = 0;
  size_t saved_cwnd_ = 0, saved_ssthresh_ = 0;
};

}  // namespace skarn::netstack::tcp
