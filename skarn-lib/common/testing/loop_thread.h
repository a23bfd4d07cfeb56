#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace skarn::testing {

// An event loop running on a thread of its own from construction until
// destruction, as a host's second loop: work posted to `io` runs there.
// Destruction stops the loop, whatever is still queued, and joins.
struct LoopThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};

  LoopThread() = default;
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace skarn::testing
