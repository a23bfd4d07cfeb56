#pragma once

#include <algorithm>
#include <chrono>

// How often a nameserver that cannot be reached is tried. Without a bound
// every query tried it again at once: a server with no route, or one whose
// port is closed, was asked some 200 times a second for as long as the
// engine ran. After a failure the server rests, for longer after each
// further failure up to kLongest; while it rests queries fail at once. Then
// it is in doubt: one query at a time tries it again and the others wait
// for that try; an answer ends the doubt.
//
// Only a failure to answer counts: a refused or unreachable server, or a
// query whose own deadline passed with no answer from the server meanwhile.
// A server that answers late is never in doubt for it (a cold proxied
// nameserver, a satellite uplink or a busy router answers in seconds), so
// its queries all wait for their answers.
namespace skarn::dns {

class UpstreamBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirst = std::chrono::milliseconds(500);
  static constexpr Clock::duration kLongest = std::chrono::seconds(10);

  enum class Admission {
    Go,     // ask the server
    Probe,  // ask the server in doubt, as the one query that tries it
    Wait,   // another query tries the server in doubt: ask again once it has ended
    Rest,   // the server rests: fail at once
  };

  // Whether a query may ask the server at `now`. In doubt only one query
  // tries it, until its outcome is booked (failed, answered or settled).
  Admission admit(Clock::time_point now) {
    if (failures_ == 0) return Admission::Go;
    if (now < retry_at_) return Admission::Rest;
    if (trying_) return Admission::Wait;
    trying_ = true;
    return Admission::Probe;
  }
  // The server failed to answer a query (`probe`: the one that tried it in
  // doubt): rest longer. True for the failure that starts the rests (the
  // one that is worth a line in the log).
  bool failed(Clock::time_point now, bool probe) {
    // Queries sent before the rests began, or that shared the first failed
    // try (a connection they all waited for), tell nothing new.
    if (failures_ > 0 && !probe) return false;
    rest_ = failures_ == 0 ? kFirst : std::min<Clock::duration>(rest_ * 2, kLongest);
    ++failures_;
    retry_at_ = now + rest_;
    trying_ = false;
    return failures_ == 1;
  }
  // The server answered. True when it had been resting or in doubt.
  bool answered(Clock::time_point now = Clock::now()) {
    answered_at_ = now;
    const bool was_resting = failures_ > 0;
    failures_ = 0;
    trying_ = false;
    return was_resting;
  }
  // The probe ended with neither (a bad answer, a reset, a time-out while
  // the server answered others): the next query may try.
  void settled() { trying_ = false; }

  bool resting() const { return failures_ > 0; }
  Clock::time_point answered_at() const { return answered_at_; }
  Clock::time_point retry_at() const { return retry_at_; }

 private:
  unsigned failures_ = 0;
  bool trying_ = false;
  Clock::duration rest_{};
  Clock::time_point retry_at_{};
  Clock::time_point answered_at_{};
};

}  // namespace skarn::dns
