/*
 * Moves a recovery run along as tasks on the scheduler queue. trigger and cancel post their work
 * there, schedule keeps one timer armed, and attempt calls perform and verify, then ends the run
 * or arms the next timer. The run's state is changed only inside these tasks. They hold weak
 * pointers, so a queued task does not keep the coordinator alive and does nothing once it is gone.
 */
#include "kit/policies/network_recovery.h"

namespace kit {

std::vector<NetworkRecoveryCoordinator::Duration> NetworkRecoveryCoordinator::defaultDelays() {
  using namespace std::chrono_literals;
  return {1s, 3s, 10s};
}

std::shared_ptr<NetworkRecoveryCoordinator> NetworkRecoveryCoordinator::make(
    std::vector<Duration> delays, Duration debounce, std::shared_ptr<WorkScheduler> queue, Perform perform, Verify verify,
    Observer observer) {
  // The constructor is private, so std::make_shared cannot reach it; shared ownership must still
  // be in place before trigger or schedule calls weak_from_this.
  std::shared_ptr<NetworkRecoveryCoordinator> c(new NetworkRecoveryCoordinator());
  c->delays_ = std::move(delays);
  c->debounce_ = debounce;
  c->queue_ = std::move(queue);
  c->perform_ = std::move(perform);
  c->verify_ = std::move(verify);
  c->observer_ = std::move(observer);
  return c;
}

void NetworkRecoveryCoordinator::trigger(std::string reason, bool supersedes) {
  std::weak_ptr<NetworkRecoveryCoordinator> weak = weak_from_this();
  queue_->post([weak, reason = std::move(reason), supersedes] {
    auto self = weak.lock();
    if (!self) return;
    if (self->running_) {
      self->observer_({NetworkRecoveryEvent::Kind::coalesced, reason, 0});
      if (!supersedes) return;
      self->reason_ = reason;
      self->attempt_ = 0;
      self->schedule(self->debounce_);
      return;
    }
    self->running_ = true;
    self->reason_ = reason;
    self->attempt_ = 0;
    self->observer_({NetworkRecoveryEvent::Kind::started, reason, 0});
    self->schedule(self->debounce_);
  });
}

void NetworkRecoveryCoordinator::cancel(std::string reason) {
  std::weak_ptr<NetworkRecoveryCoordinator> weak = weak_from_this();
  queue_->post([weak, reason = std::move(reason)] {
    auto self = weak.lock();
    if (!self || !self->running_) return;
    if (self->pending_) self->queue_->cancel(*self->pending_);
    self->pending_.reset();
    self->running_ = false;
    self->observer_({NetworkRecoveryEvent::Kind::cancelled, reason, 0});
  });
}

bool NetworkRecoveryCoordinator::active() const { return running_; }

void NetworkRecoveryCoordinator::schedule(Duration delay) {
  // A superseding trigger can arrive while a timer is armed; without this cancel both timers would
  // fire and the run would make an extra attempt.
  if (pending_) queue_->cancel(*pending_);
  std::weak_ptr<NetworkRecoveryCoordinator> weak = weak_from_this();
  pending_ = queue_->post_after(delay, [weak] {
    if (auto self = weak.lock()) self->attempt();
  });
}

void NetworkRecoveryCoordinator::attempt() {
  // This timer has fired, so its token must be cleared before schedule or cancel could use it
  // again.
  pending_.reset();
  if (!running_) return;
  const std::uint32_t n = ++attempt_;
  perform_(reason_, n);
  // perform_ may have ended the run; then neither verify_ nor an event follows.
  if (!running_) return;
  if (verify_()) {
    running_ = false;
    observer_({NetworkRecoveryEvent::Kind::recovered, reason_, n});
    return;
  }
  observer_({NetworkRecoveryEvent::Kind::attemptFailed, reason_, n});
  // With delays of 1, 3 and 10 s, attempts 1 to 3 go on to delays_[0] to delays_[2] and attempt 4
  // exhausts the run. An empty list allows one attempt.
  if (n > delays_.size()) {
    running_ = false;
    observer_({NetworkRecoveryEvent::Kind::exhausted, reason_, n});
    return;
  }
  schedule(delays_[n - 1]);
}

std::vector<NetworkRecoveryHealthPolicy::ProbeGroup> NetworkRecoveryHealthPolicy::probeGroups(RoutingMode mode) {
  if (mode == RoutingMode::direct) return {};
  return {{"GLOBAL", std::string(kProbeURL)}};
}

bool NetworkRecoveryHealthPolicy::isReachable(const std::vector<ProbeGroup>& groups, const Probe& probe) {
  if (groups.empty()) return true;
  for (const auto& g : groups) {
    auto answer = probe(g.group, g.url);
    if (answer && *answer) return true;
  }
  return false;
}

}  // namespace kit
