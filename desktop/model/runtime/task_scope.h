#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <set>
#include <utility>

#include "desktop/model/runtime/task.h"

namespace app {

// Owns the tasks an object starts and never awaits: its polling loops and
// schedules, which sleep most of their lives. A task that ends frees
// itself; one still suspended when the scope goes is destroyed with it,
// frame by frame down to the sleep or reply it waits for, whose timer and
// callbacks are withdrawn as their frames go. A detached task would
// instead be left suspended for good once the scheduler that holds its
// wake-up is gone (a leak at every exit).
//
// Declare the scope after every member its tasks use, so it goes first
// and those members are still alive while the frames unwind; the
// scheduler must outlive it too. Main thread only.
class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() {
    closing_ = true;
    while (!live_.empty()) {
      auto root = *live_.begin();
      live_.erase(live_.begin());
      root.destroy();
    }
  }

  // Starts `task` now; it runs until its first suspension before this
  // returns. A task started while the scope is closing is dropped unrun.
  void start(Task<void> task) {
    if (closing_) return;
    auto root = own(std::move(task)).handle;
    root.promise().scope = this;
    live_.insert(root);
    root.resume();
  }

  // How many started tasks have not ended.
  std::size_t running() const { return live_.size(); }

 private:
  struct Root {
    struct promise_type {
      TaskScope* scope = nullptr;
      Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      struct Forget {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          self.promise().scope->live_.erase(self);
          self.destroy();
        }
        void await_resume() noexcept {}
      };
      Forget final_suspend() noexcept { return {}; }
      void return_void() noexcept {}
      void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
  };
  // The task is a parameter, so it lives in the root's frame: destroying
  // the root destroys the task, which destroys the frame it awaits, and
  // so on down.
  static Root own(Task<void> task) { co_await task; }

  std::set<std::coroutine_handle<>> live_;
  bool closing_ = false;
};

}  // namespace app
