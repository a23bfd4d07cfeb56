/*
 * Runs posted work in three ways: in due order on one worker thread, at once on a thread per item,
 * or on the caller's thread under a manual clock. The two timed schedulers keep their items in a
 * map keyed by due time and token. The first entry is thus the next to run, and rising tokens keep
 * posting order among equal times.
 */
#include "kit/core/work_queue.h"

#include <future>

namespace kit {

// The thread starts here and uses core_ at once, so thread_ must stay declared after core_. It
// gets its own share of Core and never touches the queue object.
SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_(&SerialQueue::run, core_) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->items.clear();
  }
  core_->wake.notify_all();
  if (thread_.joinable()) {
    if (on_queue()) thread_.detach();  // the last owner let go from inside its own work
    else thread_.join();
  }
}

WorkScheduler::Token SerialQueue::post_after(Duration delay, Work work) {
  std::lock_guard lock(core_->mutex);
  // Tokens start at 1, so the 0 returned for refused work matches nothing in cancel().
  if (core_->stopping) return 0;
  const Token token = core_->next++;
  const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  core_->items.emplace(std::pair{due, token}, std::move(work));
  core_->wake.notify_all();
  return token;
}

bool SerialQueue::cancel(Token token) {
  std::lock_guard lock(core_->mutex);
  for (auto it = core_->items.begin(); it != core_->items.end(); ++it) {
    if (it->first.second == token) {
      core_->items.erase(it);
      return true;
    }
  }
  return false;
}

void SerialQueue::sync(Work work) {
  std::promise<void> done;
  // Capturing locals by reference works because this call does not return until the work has run
  // and set the promise.
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::run(std::shared_ptr<Core> core) {
  std::unique_lock lock(core->mutex);
  while (!core->stopping) {
    if (core->items.empty()) {
      core->wake.wait(lock);
      continue;
    }
    auto first = core->items.begin();
    // The deadline is copied: the wait reads it again after each wake-up,
    // and a cancel() while the lock is released erases the item holding it.
    if (const auto due = first->first.first; due > std::chrono::steady_clock::now()) {
      // The loop looks at the first item again after each wake-up, as an earlier one may have been
      // posted or this one cancelled.
      core->wake.wait_until(lock, due);
      continue;
    }
    Work work = std::move(first->second);
    core->items.erase(first);
    // Work runs unlocked so that it can post or cancel on this queue itself. Its item is already
    // erased, so cancel() returns false from here on.
    lock.unlock();
    work();
    work = nullptr;  // release what the work held before the queue may go
    lock.lock();
  }
}

ConcurrentQueue::~ConcurrentQueue() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void ConcurrentQueue::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread starts; otherwise the destructor could see zero and return while
    // this item is still to run.
    ++running_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard lock(mutex_);
    // Notified with the mutex held, so the destructor cannot return and destroy idle_ during the
    // call.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

WorkScheduler::Token ManualScheduler::post_after(Duration delay, Work work) {
  const Token token = next_++;
  items_.emplace(std::pair{now_ + delay, token}, std::move(work));
  return token;
}

bool ManualScheduler::cancel(Token token) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first.second == token) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualScheduler::advance(Duration by) {
  const Duration target = now_ + by;
  // The first item is looked up afresh each time, so work posted along the way also runs if it
  // falls due. In advance(10) from 0, an item at 4 that posts with delay 5 has the new one run at
  // 9; with delay 7 it waits at 11.
  while (!items_.empty() && items_.begin()->first.first <= target) {
    auto first = items_.begin();
    // The clock stands at the item's due time while it runs, and max keeps an overdue item from
    // turning it back.
    now_ = std::max(now_, first->first.first);
    Work work = std::move(first->second);
    items_.erase(first);
    work();
  }
  now_ = target;
}

}  // namespace kit
