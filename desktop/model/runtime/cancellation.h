#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace app {

// Explicit cancellation of main-thread work: a source cancels once, every
// token of it sees that, and the callbacks registered on a token run at
// that moment (a sleeping task registers one to wake up early).
// Main thread only.
class CancellationToken {
 public:
  CancellationToken() = default;

  bool cancelled() const { return state_ && state_->cancelled; }
  bool can_be_cancelled() const { return state_ != nullptr; }

  // Runs `fn` when the source cancels (at once when it already has).
  // Answers a registration to hand back to `remove`; 0 means none.
  int on_cancel(std::function<void()> fn) const {
    if (!state_) return 0;
    if (state_->cancelled) {
      fn();
      return 0;
    }
    int id = ++state_->next_id;
    state_->callbacks.emplace_back(id, std::move(fn));
    return id;
  }
  void remove(int registration) const {
    if (!state_ || registration == 0) return;
    auto& list = state_->callbacks;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first == registration) {
        list.erase(it);
        return;
      }
    }
  }

 private:
  friend class CancellationSource;
  struct State {
    bool cancelled = false;
    int next_id = 0;
    std::vector<std::pair<int, std::function<void()>>> callbacks;
  };
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class CancellationSource {
 public:
  CancellationSource() : state_(std::make_shared<CancellationToken::State>()) {}

  CancellationToken token() const { return CancellationToken(state_); }
  bool cancelled() const { return state_->cancelled; }
  void cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, fn] : callbacks) fn();
  }

 private:
  std::shared_ptr<CancellationToken::State> state_;
};

}  // namespace app
