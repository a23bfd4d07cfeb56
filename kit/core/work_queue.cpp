#include "kit/core/work_queue.h"

#include <future>

namespace kit {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    items_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (on_queue()) thread_.detach();  // the last owner let go from inside its own work
    else thread_.join();
  }
}

WorkScheduler::Token SerialQueue::post_after(Duration delay, Work work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return 0;
  const Token token = next_++;
  const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  items_.emplace(std::pair{due, token}, std::move(work));
  wake_.notify_all();
  return token;
}

bool SerialQueue::cancel(Token token) {
  std::lock_guard lock(mutex_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first.second == token) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

void SerialQueue::sync(Work work) {
  std::promise<void> done;
  post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (items_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = items_.begin();
    if (first->first.first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, first->first.first);
      continue;
    }
    Work work = std::move(first->second);
    items_.erase(first);
    lock.unlock();
    work();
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
    ++running_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard lock(mutex_);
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
  while (!items_.empty() && items_.begin()->first.first <= target) {
    auto first = items_.begin();
    now_ = std::max(now_, first->first.first);
    Work work = std::move(first->second);
    items_.erase(first);
    work();
  }
  now_ = target;
}

}  // namespace kit
