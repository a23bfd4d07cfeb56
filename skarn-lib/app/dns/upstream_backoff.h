#pragma once

#include <algorithm>
#include <chrono>

// How often a nameserver that cannot be reached is tried. Without a bound
// every query tried it again at once: a server with no route, or one whose
// port is closed, was asked some 200 times a second for as long as the
// engine ran. After a failure the server rests, for longer after each
// further failure up to kLongest; while it rests queries fail at once, then
// one query at a time tries it again; an answer ends the rest.
namespace skarn::dns {

class UpstreamBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirst = std::chrono::milliseconds(500);
  static constexpr Clock::duration kLongest = std::chrono::seconds(10);

  // Whether a query may try the server at `now`. After a rest only the
  // first one does, until its outcome is known.
  bool admit(Clock::time_point now) {
    if (failures_ == 0) return true;
    if (trying_ || now < retry_at_) return false;
    trying_ = true;
    return true;
  }
  // The server could not be reached: rest longer. True for the failure that
  // starts the rests (the one that is worth a line in the log).
  bool failed(Clock::time_point now) {
    // Queries that shared one failed try (a connection they all waited for)
    // count once.
    if (failures_ > 0 && !trying_ && now < retry_at_) return false;
    rest_ = failures_ == 0 ? kFirst : std::min<Clock::duration>(rest_ * 2, kLongest);
    ++failures_;
    retry_at_ = now + rest_;
    trying_ = false;
    return failures_ == 1;
  }
  // The server answered. True when it had been resting.
  bool answered() {
    const bool was_resting = failures_ > 0;
    failures_ = 0;
    trying_ = false;
    return was_resting;
  }
  // A query that tried the server ended with neither (a time-out, a bad
  // answer): the next one may try.
  void settled() { trying_ = false; }

  bool resting() const { return failures_ > 0; }
  Clock::time_point retry_at() const { return retry_at_; }

 private:
  unsigned failures_ = 0;
  bool trying_ = false;
  Clock::duration rest_{};
  Clock::time_point retry_at_{};
};

}  // namespace skarn::dns
