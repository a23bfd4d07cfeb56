#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "skarn-lib/common/runtime/cancellation_token.h"

namespace skarn::proxy {

namespace asio = boost::asio;

// A background task an outbound started: its token stops it, `done` fires
// when it has ended.
struct RegisteredTask {
  runtime::CancellationToken stop;
  runtime::CancellationToken done;
};

// The list of an outbound's running background tasks.
struct TaskList {
  std::mutex mutex;
  std::vector<RegisteredTask> tasks;
};

// Moves every task out of the list (so tasks registered meanwhile stay),
// stops them all, then waits for each to end, in order.
asio::awaitable<void> abort_registered_tasks(std::shared_ptr<TaskList> list);

}  // namespace skarn::proxy
