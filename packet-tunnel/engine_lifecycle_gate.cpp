/*
 * Lets one engine generation at a time hold the process by moving phase_ from idle to running to
 * stopping and back, under lock_. admit opens a generation, attachCompletion adds the group that
 * tells when its engine has ended, and requestStop hands out a handle that scheduleJoin waits on
 * before retiring the generation. Calls name their generation, so a late one from an old run
 * leaves a newer run alone. Engine shutdown, waits and memory trimming happen outside lock_.
 */
#include "packet-tunnel/engine_lifecycle_gate.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "skarn-ffi/include/skarn.h"

namespace corvane::tunnel {
namespace {

using Kind = kit::EngineLifecyclePhase::Kind;

// The second field of statm counts resident pages: 3000 pages of 4096 bytes give 12288000. Returns
// 0 when the file cannot be read.
std::int64_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::string number(std::uint64_t v) { return std::to_string(v); }

}  // namespace

EngineLifecycleGate::Actions EngineLifecycleGate::real_actions() {
  Actions a;
  a.shutdownEngine = [] { (void)skarn_shutdown(); };
  a.relieveMemory = [] {
    const auto before = resident_bytes();
    ::malloc_trim(0);
    // Other threads may allocate during the trim; growth from 50 MB to 52 MB is reported as 0, not
    // as a negative release.
    return std::max<std::int64_t>(0, before - resident_bytes());
  };
  // _exit skips exit handlers and static destructors, so an engine thread that hangs cannot hold
  // the exit up.
  a.exitProcess = [](int status) { ::_exit(status); };
  a.delays = std::make_shared<kit::SerialQueue>("com.corvane.engine-join");
  return a;
}

EngineLifecycleGate::EngineLifecycleGate(Actions actions) : actions_(std::move(actions)) {}

EngineLifecycleGate& EngineLifecycleGate::shared() {
  // Never deleted, because detached join threads and the delayed relaunch use the gate through a
  // raw pointer, even while the process exits.
  static EngineLifecycleGate* gate = new EngineLifecycleGate(real_actions());
  return *gate;
}

kit::EngineLifecyclePhase EngineLifecycleGate::phase() const {
  std::lock_guard lock(lock_);
  return phase_;
}

void EngineLifecycleGate::set_generation_counter(std::uint64_t value) {
  std::lock_guard lock(lock_);
  generation_counter_ = value;
}

// Each pass either takes the idle slot or clears the generation in the way. The lock is free
// between passes, so another caller can win the slot; after four passes the answer is busy. The
// timeout applies to each wait, not to the whole call.
EngineLifecycleGate::Admission EngineLifecycleGate::admit(std::chrono::milliseconds timeout) {
  for (int pass = 1; pass <= 4; ++pass) {
    std::unique_lock lock(lock_);
    if (phase_.kind == Kind::idle) {
      std::uint64_t next = generation_counter_ + 1;
      // Zero stands for no generation, so the counter wraps from its largest value to 1.
      if (next == 0) next = 1;
      phase_ = kit::EngineLifecyclePhase::running(next);
      generation_counter_ = next;
      engine_completion_.reset();
      lock.unlock();
      log_.info("stage=engineLifecycle admitted generation=" + number(next));
      return {Admission::Kind::admitted, next};
    }
    const std::uint64_t g = phase_.generation;
    // This copy keeps the group alive once the lock is released, when a join may retire the
    // generation and reset the member.
    std::shared_ptr<CompletionGroup> completion = engine_completion_;
    if (phase_.kind == Kind::running) {
      log_.error("stage=engineLifecycle residualRunningEngineDetected liveGeneration=" + number(g));
      // Set before unlocking, so that a concurrent requestStop or admit finds the stop already
      // under way and does not shut the engine down a second time.
      phase_ = kit::EngineLifecyclePhase::stopping(g);
      lock.unlock();
      actions_.shutdownEngine();
    } else {
      lock.unlock();
    }
    if (completion) {
      log_.info("stage=engineLifecycle awaitingStop generation=" + number(g));
      if (!completion->wait_for(timeout)) {
        log_.error("stage=engineLifecycle handoffTimedOut generation=" + number(g));
        // The phase stays stopping, so a later join or admission can still retire this generation.
        return {Admission::Kind::handoffTimedOut, g};
      }
    }
    retire(g);
  }
  return {Admission::Kind::busy, 0};
}

void EngineLifecycleGate::attachCompletion(std::shared_ptr<CompletionGroup> group, std::uint64_t generation) {
  std::lock_guard lock(lock_);
  // A group that arrives after its generation was stopped or replaced is dropped.
  if (phase_.kind != Kind::idle && phase_.generation == generation) engine_completion_ = std::move(group);
}

// Frees the slot without a shutdown, a wait or a memory trim, unlike retire.
void EngineLifecycleGate::abandon(std::uint64_t generation) {
  {
    std::lock_guard lock(lock_);
    if (phase_.kind == Kind::idle || phase_.generation != generation) return;
    phase_ = kit::EngineLifecyclePhase::idle();
    engine_completion_.reset();
  }
  log_.info("stage=engineLifecycle abandoned generation=" + number(generation));
}

// Only the call that moves the generation from running to stopping gets a handle, and the engine
// shutdown is left to its holder. A second stop of generation 7 gets nullopt.
std::optional<EngineLifecycleGate::StopHandle> EngineLifecycleGate::requestStop(std::optional<std::uint64_t> generation) {
  std::unique_lock lock(lock_);
  const std::uint64_t live = phase_.live_generation();
  if (!generation) {
    lock.unlock();
    log_.info("stage=engineLifecycle stopIgnored requested=0 live=" + number(live));
    return std::nullopt;
  }
  const std::uint64_t g = *generation;
  if (phase_.kind == Kind::running && phase_.generation == g) {
    if (engine_completion_) {
      phase_ = kit::EngineLifecyclePhase::stopping(g);
      return StopHandle{g, engine_completion_};
    }
    // With no group attached there is nothing to join, so the slot is free at once.
    phase_ = kit::EngineLifecyclePhase::idle();
    lock.unlock();
    log_.info("stage=engineLifecycle stopBeforeEngineStarted generation=" + number(g));
    return std::nullopt;
  }
  if (phase_.kind == Kind::stopping && phase_.generation == g) {
    lock.unlock();
    log_.info("stage=engineLifecycle stopAlreadyInFlight generation=" + number(g));
    return std::nullopt;
  }
  lock.unlock();
  log_.info("stage=engineLifecycle stopIgnored requested=" + number(g) + " live=" + number(live));
  return std::nullopt;
}

void EngineLifecycleGate::scheduleJoin(StopHandle handle) {
  // Entered before the thread exists; otherwise wait_for_joins could return before the join had
  // begun.
  joins_->enter();
  // The thread keeps the group alive: a waiter may let the gate go as soon
  // as the group empties.
  std::thread([this, handle = std::move(handle), joins = joins_] {
    join(handle);
    joins->leave();
  }).detach();
}

void EngineLifecycleGate::wait_for_joins() { joins_->wait(); }

void EngineLifecycleGate::join(StopHandle handle) {
  const auto begin = std::chrono::steady_clock::now();
  // Waits without a limit, unlike admit.
  if (handle.completion) handle.completion->wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  char duration[32];
  std::snprintf(duration, sizeof(duration), "%.1f", seconds);
  log_.info("stage=stopCore joined generation=" + number(handle.generation) + " durationSeconds=" + duration);
  retire(handle.generation);
}

void EngineLifecycleGate::retire(std::uint64_t generation) {
  {
    std::lock_guard lock(lock_);
    // A join and an admission may both retire the same generation; the first does the work and the
    // second returns here.
    if (phase_.kind != Kind::stopping || phase_.generation != generation) return;
    phase_ = kit::EngineLifecyclePhase::idle();
    engine_completion_.reset();
  }
  const auto released = actions_.relieveMemory();
  log_.info("stage=engineLifecycle retired generation=" + number(generation) + " releasedBytes=" + std::to_string(released));
}

// Also accepts a running generation, for an engine that ended without a stop request.
void EngineLifecycleGate::retiredUnexpectedly(std::uint64_t generation) {
  {
    std::lock_guard lock(lock_);
    if (phase_.kind == Kind::idle || phase_.generation != generation) return;
    phase_ = kit::EngineLifecyclePhase::idle();
    engine_completion_.reset();
  }
  const auto released = actions_.relieveMemory();
  log_.error("stage=engineLifecycle retiredUnexpectedly generation=" + number(generation) +
             " releasedBytes=" + std::to_string(released));
}

void EngineLifecycleGate::scheduleRelaunch(const std::string& reason) {
  log_.error("stage=engineLifecycle relaunchScheduled reason=" + reason + " delayMilliseconds=" +
             std::to_string(kRelaunchDelay.count()));
  // The reason is copied because the task runs after this call has returned.
  actions_.delays->post_after(kRelaunchDelay, [this, reason] { relaunch(reason); });
}

void EngineLifecycleGate::relaunch(const std::string& reason) {
  log_.error("stage=engineLifecycle relaunching reason=" + reason);
  // Only ends the process; starting a fresh one is left to whatever supervises it.
  actions_.exitProcess(0);
}

}  // namespace corvane::tunnel
