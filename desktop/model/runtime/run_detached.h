#pragma once

#include <atomic>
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
// How many runDetached calls have work on the pool or a result not yet
// posted back; a test waits for 0 before its scheduler goes away.
std::atomic<std::size_t>& pool_work_in_flight();

// Runs `fn` on a pool thread and resumes the awaiting task on the main
// thread with its result. `fn` must not touch the model.
template <typename Fn, typename R = std::invoke_result_t<Fn>>
Task<R> runDetached(Scheduler& scheduler, Fn fn) {
  OneShot<R> done;
  auto work = [fn = std::move(fn), done, &scheduler]() mutable {
    auto result = std::make_shared<std::optional<R>>(fn());
    scheduler.post([done, result] { done.complete(std::move(**result)); });
    --pool_work_in_flight();
  };
  ++pool_work_in_flight();
  start_on_pool(std::move(work));
  auto wait = done.wait();
  co_return co_await wait;
}

}  // namespace app
