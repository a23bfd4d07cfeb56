#include "desktop/model/runtime/run_detached.h"

#include <QThreadPool>

namespace app {

void start_on_pool(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

std::atomic<std::size_t>& pool_work_in_flight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace app
