#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace skarn::runtime {

namespace asio = boost::asio;

// How many of a component's tasks are running, for a stop that must wait
// until every one has ended (and so released its sockets). Tasks may start
// and end on any thread; waiters are woken on their own executors.
class TaskCount {
 public:
  void started();
  // Each started task calls it once, however it ends.
  void finished();
  std::size_t running() const;
  // Completes once no task is running (at once when none is).
  asio::awaitable<void> idle() const;

 private:
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  mutable std::vector<std::function<void()>> waiters_;
};

}  // namespace skarn::runtime
