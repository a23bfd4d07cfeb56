#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/task.h"

namespace app {

// Measures `items` with at most `limit` measurements in flight: a new one
// starts each time one finishes, and `onResult` sees the results in the
// order they finish, one at a time on the main thread. When `onResult`
// answers false no further measurement starts and `stop` runs (to cancel
// those in flight); the run returns once every started measurement ended.
template <typename Item, typename R>
class BoundedRun {
 public:
  using Measure = std::function<Task<R>(Item)>;
  using OnResult = std::function<bool(const Item&, R)>;

  static Task<void> run(std::vector<Item> items, std::size_t limit, Measure measure, OnResult onResult,
                        std::function<void()> stop) {
    auto shared = std::make_shared<State>();
    shared->measure = std::move(measure);
    std::size_t next = 0;
    bool stopped = false;
    while (next < items.size() && shared->running < limit) start(shared, items[next++]);
    while (shared->running > 0 || !shared->done.empty()) {
      if (shared->done.empty()) {
        OneShot<bool> wake;
        shared->wake = wake;
        auto wait = wake.wait();
        co_await wait;
        continue;
      }
      auto [item, result] = std::move(shared->done.front());
      shared->done.pop_front();
      if (stopped) continue;
      if (!onResult(item, std::move(result))) {
        stopped = true;
        if (stop) stop();
        continue;
      }
      if (next < items.size()) start(shared, items[next++]);
    }
  }

 private:
  struct State {
    Measure measure;
    std::size_t running = 0;
    std::deque<std::pair<Item, R>> done;
    std::optional<OneShot<bool>> wake;
  };

  static void start(const std::shared_ptr<State>& shared, Item item) {
    ++shared->running;
    child(shared, std::move(item)).detach();
  }

  static Task<void> child(std::shared_ptr<State> shared, Item item) {
    auto result = co_await shared->measure(item);
    --shared->running;
    shared->done.emplace_back(std::move(item), std::move(result));
    if (auto wake = std::exchange(shared->wake, std::nullopt)) wake->complete(true);
  }
};

}  // namespace app
