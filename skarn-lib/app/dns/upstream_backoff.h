#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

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

  UpstreamBackoff() = default;
  // A server whose silence says nothing before a time-out (UDP: nothing
  // tells a datagram socket that is not connected of a refused or lost
  // query) is in doubt once queries have waited on it `doubt_after` with
  // no answer meanwhile: until it answers or a failure makes it rest, one
  // query at a time tries it, as after a rest.
  explicit UpstreamBackoff(Clock::duration doubt_after) : doubt_after_(doubt_after) {}

  // Whether a query may try the server at `now`. After a rest, or while in
  // doubt, only the first one does, until its outcome is known. Every
  // query admitted tells `ended` when it ends.
  bool admit(Clock::time_point now) {
    if (failures_ > 0) {
      if (trying_ || now < retry_at_) return false;
      trying_ = true;
    } else if (in_doubt(now)) {
      if (trying_) return false;
      trying_ = true;
    }
    if (in_flight_++ == 0) waiting_since_ = now;
    return true;
  }
  void ended() { --in_flight_; }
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
  bool answered(Clock::time_point now = Clock::now()) {
    answered_at_ = now;
    const bool was_resting = failures_ > 0;
    failures_ = 0;
    trying_ = false;
    return was_resting;
  }
  // A query that tried the server ended with neither (a time-out, a bad
  // answer): the next one may try.
  void settled() { trying_ = false; }

  bool resting() const { return failures_ > 0; }
  Clock::time_point answered_at() const { return answered_at_; }
  bool in_doubt(Clock::time_point now) const {
    return doubt_after_ && in_flight_ > 0 && now - std::max(waiting_since_, answered_at_) >= *doubt_after_;
  }
  Clock::time_point retry_at() const { return retry_at_; }

 private:
  unsigned failures_ = 0;
  bool trying_ = false;
  Clock::duration rest_{};
  Clock::time_point retry_at_{};
  std::optional<Clock::duration> doubt_after_;
  // Queries admitted and not ended, since when some have been waiting, and
  // when the server last answered.
  std::size_t in_flight_ = 0;
  Clock::time_point waiting_since_{};
  Clock::time_point answered_at_{};
};

}  // namespace skarn::dns
