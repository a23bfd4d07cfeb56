#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace app {

// A list of observers, as the notification centre keeps them: `observe`
// hands back a token, `remove` takes it back. Observers added or removed
// while the signal fires take effect from the next emission. Main
// thread only.
template <typename... Args>
class Signal {
 public:
  using Token = std::uint64_t;

  Token observe(std::function<void(Args...)> fn) {
    auto token = ++next_;
    observers_.emplace(token, std::move(fn));
    return token;
  }
  void remove(Token token) { observers_.erase(token); }
  void fire(Args... args) const {
    auto copy = observers_;
    for (auto& [token, fn] : copy) {
      if (observers_.count(token)) fn(args...);
    }
  }
  std::size_t size() const { return observers_.size(); }

 private:
  Token next_ = 0;
  std::map<Token, std::function<void(Args...)>> observers_;
};

}  // namespace app
