#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"

namespace app {

// Hands blocking work (file system, key store) to a pool thread.
void start_on_pool(std::function<void()> work);

// Runs `fn` on a pool thread and resumes the awaiting task on the main
// thread with its result. `fn` must not touch the model.
template <typename Fn, typename R = std::invoke_result_t<Fn>>
Task<R> runDetached(Scheduler& scheduler, Fn fn) {
  OneShot<R> done;
  auto work = [fn = std::move(fn), done, &scheduler]() mutable {
    auto result = std::make_shared<std::optional<R>>(fn());
    scheduler.post([done, result] { done.complete(std::move(**result)); });
  };
  start_on_pool(std::move(work));
  auto wait = done.wait();
  co_return co_await wait;
}

}  // namespace app
