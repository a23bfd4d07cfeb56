#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kit/core/app_log.h"
#include "kit/core/work_queue.h"
#include "kit/values/engine_lifecycle_phase.h"
#include "packet-tunnel/completion_group.h"

namespace corvane::tunnel {

// The process-wide referee of engine runs: numbers them with generations,
// admits a new one only after the previous one ended, turns stop requests
// into at most one engine shutdown per generation, joins stopped engines
// off the caller's thread and, when a previous engine does not hand over
// in time, ends the process so a fresh one is started.
class EngineLifecycleGate {
 public:
  struct StopHandle {
    std::uint64_t generation = 0;
    std::shared_ptr<CompletionGroup> completion;
  };

  struct Admission {
    enum class Kind { admitted, handoffTimedOut, busy };
    Kind kind = Kind::busy;
    std::uint64_t generation = 0;  // the new one, or the one stuck stopping
  };

  // What the gate does to the world, replaceable in tests.
  struct Actions {
    std::function<void()> shutdownEngine;      // the engine's shutdown call
    std::function<std::int64_t()> relieveMemory;  // bytes given back
    std::function<void(int)> exitProcess;      // ends the process at once
    std::shared_ptr<kit::WorkScheduler> delays;  // runs the delayed relaunch
  };
  static Actions real_actions();

  static constexpr std::chrono::milliseconds kRelaunchDelay{1000};

  explicit EngineLifecycleGate(Actions actions);
  static EngineLifecycleGate& shared();

  Admission admit(std::chrono::milliseconds timeout);
  void attachCompletion(std::shared_ptr<CompletionGroup> group, std::uint64_t generation);
  void abandon(std::uint64_t generation);
  std::optional<StopHandle> requestStop(std::optional<std::uint64_t> generation);
  // Joins on a thread of its own and returns at once.
  void scheduleJoin(StopHandle handle);
  void retiredUnexpectedly(std::uint64_t generation);
  void scheduleRelaunch(const std::string& reason);

  kit::EngineLifecyclePhase phase() const;
  // For tests: the counter that the next admission adds one to.
  void set_generation_counter(std::uint64_t value);
  // Waits until every scheduled join has finished (tests and process exit).
  void wait_for_joins();

 private:
  void join(StopHandle handle);
  void retire(std::uint64_t generation);
  void relaunch(const std::string& reason);

  Actions actions_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::tunnelCore);
  mutable std::mutex lock_;
  kit::EngineLifecyclePhase phase_;
  std::uint64_t generation_counter_ = 0;
  std::shared_ptr<CompletionGroup> engine_completion_;
  std::shared_ptr<CompletionGroup> joins_ = CompletionGroup::make();
};

}  // namespace corvane::tunnel
