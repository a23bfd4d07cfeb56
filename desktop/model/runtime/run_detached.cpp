#include "desktop/model/runtime/run_detached.h"

#include <QThreadPool>

namespace app {

void start_on_pool(std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); }

}  // namespace app
