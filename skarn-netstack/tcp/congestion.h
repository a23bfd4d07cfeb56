#pragma once

#include <cstddef>
#include <memory>

#include "skarn-netstack/tcp/time.h"

namespace skarn::netstack::tcp {

enum class CongestionKind { None, Reno, Cubic };

// Sender congestion window in bytes; the socket tells it what happened.
class CongestionController {
 public:
  virtual ~CongestionController() = default;
  virtual size_t window() const = 0;
  virtual void set_mss(size_t mss) = 0;
  // `acked` new bytes acknowledged at `now`; `rtt` the smoothed RTT.
  virtual void on_ack(Micros now, size_t acked, Micros rtt) = 0;
  // Fast retransmit: a loss seen by duplicate ACKs or SACK.
  virtual void on_loss(Micros now) = 0;
  // The retransmission timer expired.
  virtual void on_timeout(Micros now) = 0;
  // The last reduction was for a loss that did not happen (the original
  // segment arrived after all): restore the state from before it.
  virtual void undo() = 0;
  virtual size_t ssthresh() const = 0;
};

std::unique_ptr<CongestionController> make_congestion_controller(CongestionKind kind, size_t mss);

}  // namespace skarn::netstack::tcp
