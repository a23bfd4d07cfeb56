/*
 * Drives timers and posted work from a clock that moves only when a caller advances it. Timers sit
 * in a map ordered by due time and id, with due_of_ as the way back from an id to its key, so both
 * maps must change together. Only the posted queue has a lock: another thread may hand work in
 * through post, while timers and clock belong to the driving thread.
 */
#include "desktop/model/runtime/virtual_scheduler.h"

namespace app {

Scheduler::TimerId VirtualScheduler::schedule(Duration delay, std::function<void()> fn) {
  if (delay < Duration::zero()) delay = Duration::zero();
  auto id = ++next_id_;
  auto due = now_ + delay;
  timers_.emplace(std::make_pair(due, id), std::move(fn));
  due_of_.emplace(id, due);
  return id;
}

void VirtualScheduler::cancel(TimerId id) {
  auto it = due_of_.find(id);
  if (it == due_of_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  due_of_.erase(it);
}

void VirtualScheduler::post(std::function<void()> fn) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(fn));
  }
  posted_cv_.notify_all();
}

bool VirtualScheduler::run_one_posted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(posted_mutex_);
    if (posted_.empty()) return false;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  // Runs after the lock is released, because the work may itself call post.
  fn();
  return true;
}

void VirtualScheduler::run_pending() {
  while (run_one_posted()) {
  }
}

void VirtualScheduler::advance(Duration delta) {
  auto target = now_ + delta;
  run_pending();
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // The timer leaves both maps before it runs, so its callback can cancel its own id harmlessly.
    // A zero-delay timer it schedules still runs within this advance.
    auto node = timers_.extract(timers_.begin());
    due_of_.erase(node.key().second);
    now_ = node.key().first;
    node.mapped()();
    run_pending();
  }
  now_ = target;
  run_pending();
}

bool VirtualScheduler::run_until_idle(Duration limit) {
  auto end = now_ + limit;
  run_pending();
  while (!timers_.empty()) {
    auto due = timers_.begin()->first.first;
    if (due > end) return false;
    advance(due - now_);
  }
  return true;
}

bool VirtualScheduler::wait_for_posted(std::chrono::milliseconds real_limit) {
  {
    std::unique_lock lock(posted_mutex_);
    if (!posted_cv_.wait_for(lock, real_limit, [this] { return !posted_.empty(); })) return false;
  }
  run_pending();
  return true;
}

}  // namespace app
