#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace app {

// A one-shot answer box: several parties may try to complete it (a reply,
// a time limit, a cancellation) and the first one wins; every later
// attempt finds it done and does nothing. One task awaits it. Main thread
// only.
template <typename T>
class OneShot {
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
  };

 public:
  OneShot() : state_(std::make_shared<State>()) {}

  // Completes the box unless it is already done; resumes the waiting task
  // at once. Answers whether this call won.
  bool complete(T value) const {
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    if (auto waiter = std::exchange(state_->waiter, {})) waiter.resume();
    return true;
  }
  bool done() const { return state_->value.has_value(); }

  // A waiter whose frame is destroyed while it waits (its task's owner
  // went) withdraws itself, so a later completion resumes nothing.
  struct Awaiter {
    std::shared_ptr<typename OneShot::State> state;
    std::coroutine_handle<> suspended = {};
    Awaiter(std::shared_ptr<typename OneShot::State> s) : state(std::move(s)) {}
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (suspended && state->waiter == suspended) state->waiter = {};
    }
    bool await_ready() const noexcept { return state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      suspended = h;
      state->waiter = h;
    }
    T await_resume() { return std::move(*state->value); }
  };
  // Bind it to a local first: `auto wait = box.wait(); auto v = co_await wait;`.
  Awaiter wait() const { return Awaiter(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace app
