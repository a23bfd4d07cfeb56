#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/core/work_queue.h"
#include "kit/values/routing_mode.h"

namespace kit {

// What a recovery run reports, in the order a run can produce them.
struct NetworkRecoveryEvent {
  enum class Kind : std::uint8_t { started, coalesced, attemptFailed, recovered, exhausted, cancelled };
  Kind kind = Kind::started;
  std::string reason;
  // The attempt (attemptFailed, recovered) or the number of attempts
  // (exhausted); 0 otherwise.
  std::uint32_t attempt = 0;

  bool operator==(const NetworkRecoveryEvent&) const = default;
};

// Turns bursts of network-change triggers into one recovery run: after a
// debounce it calls `perform` (reason, attempt) and then `verify`; an
// unhealthy result is retried after each of `delays` in turn, and a run
// ends recovered, exhausted or cancelled. Everything runs on `queue`.
//
// A trigger while a run is going is reported as coalesced; with
// `supersedes` the run starts over (debounce, attempt 1) with the new
// reason, without it the running run keeps its reason and schedule.
class NetworkRecoveryCoordinator : public std::enable_shared_from_this<NetworkRecoveryCoordinator> {
 public:
  using Perform = std::function<void(const std::string& reason, std::uint32_t attempt)>;
  using Verify = std::function<bool()>;
  using Observer = std::function<void(const NetworkRecoveryEvent&)>;
  using Duration = WorkScheduler::Duration;

  // 1 s, 3 s, 10 s after the first, second and third failed attempt: four
  // attempts in all.
  static std::vector<Duration> defaultDelays();

  static std::shared_ptr<NetworkRecoveryCoordinator> make(std::vector<Duration> delays, Duration debounce,
                                                          std::shared_ptr<WorkScheduler> queue, Perform perform,
                                                          Verify verify, Observer observer);

  // The coordinator of `owner`: its member functions are the callbacks, and
  // once the owner is gone they do nothing (verify answers false).
  template <typename Owner>
  static std::shared_ptr<NetworkRecoveryCoordinator> makeFor(
      std::weak_ptr<Owner> owner, std::vector<Duration> delays, Duration debounce, std::shared_ptr<WorkScheduler> queue,
      void (Owner::*perform)(const std::string&, std::uint32_t), bool (Owner::*verify)(),
      void (Owner::*observe)(const NetworkRecoveryEvent&)) {
    return make(
        std::move(delays), debounce, std::move(queue),
        [owner, perform](const std::string& reason, std::uint32_t attempt) {
          if (auto o = owner.lock()) (o.get()->*perform)(reason, attempt);
        },
        [owner, verify] {
          auto o = owner.lock();
          return o ? (o.get()->*verify)() : false;
        },
        [owner, observe](const NetworkRecoveryEvent& event) {
          if (auto o = owner.lock()) (o.get()->*observe)(event);
        });
  }

  void trigger(std::string reason, bool supersedes);
  void cancel(std::string reason);
  // True while a run is debouncing or between attempts (for tests).
  bool active() const;

 private:
  NetworkRecoveryCoordinator() = default;
  void schedule(Duration delay);
  void attempt();

  std::vector<Duration> delays_;
  Duration debounce_{};
  std::shared_ptr<WorkScheduler> queue_;
  Perform perform_;
  Verify verify_;
  Observer observer_;

  // Touched only on the queue.
  bool running_ = false;
  std::string reason_;
  std::uint32_t attempt_ = 0;
  std::optional<WorkScheduler::Token> pending_;
};

// Which proxy groups a recovery run probes and whether the network counts
// as healthy again.
struct NetworkRecoveryHealthPolicy {
  static constexpr std::string_view kProbeURL = "http://www.gstatic.com/generate_204";

  struct ProbeGroup {
    std::string group;
    std::string url;
    bool operator==(const ProbeGroup&) const = default;
  };
  // Direct mode has nothing to probe; global and rule mode probe "GLOBAL",
  // the group every profile has.
  static std::vector<ProbeGroup> probeGroups(RoutingMode mode);
  // No groups: healthy. Otherwise healthy when one group answers; a probe
  // that fails counts as unreachable.
  using Probe = std::function<std::optional<bool>(const std::string& group, const std::string& url)>;
  static bool isReachable(const std::vector<ProbeGroup>& groups, const Probe& probe);
};

}  // namespace kit
