/*
 * Empties the list under its lock, which is released before the first co_await, then stops the
 * tasks and waits for them.
 */
#include "skarn-lib/proxy/abort_tasks.h"

namespace skarn::proxy {

asio::awaitable<void> abort_registered_tasks(std::shared_ptr<TaskList> list) {
  std::vector<RegisteredTask> tasks;
  {
    std::lock_guard lock(list->mutex);
    tasks.swap(list->tasks);
  }
  // Every token is cancelled before the first wait, so the tasks wind down side by side.
  for (auto& t : tasks) t.stop.cancel();
  for (auto& t : tasks) {
    if (!t.done.is_cancelled()) co_await t.done.cancelled();
  }
}

}  // namespace skarn::proxy
