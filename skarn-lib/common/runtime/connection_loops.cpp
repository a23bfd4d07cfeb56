#include "skarn-lib/common/runtime/connection_loops.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <mutex>

namespace skarn::runtime {

struct ConnectionLoops::Loop {
  // One thread per loop: no locking inside the loop's reactor.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

ConnectionLoops::ConnectionLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    auto* context = &loop->context;
    // The loop's reactor (its epoll, wake-up and timer descriptors) is made
    // now, not by the first connection accepted into the loop: made then,
    // by a listener out of descriptors, it failed with an exception that
    // ended the engine.
    { asio::ip::tcp::socket warm(*context); }
    loop->thread = std::thread([context] {
      pthread_setname_np(pthread_self(), "skarn-conn");
      context->run();
    });
    loops_.push_back(std::move(loop));
  }
}

ConnectionLoops::~ConnectionLoops() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Each context's destructor destroys the connections left on it, here.
  loops_.clear();
}

void ConnectionLoops::stop() {
  for (auto& loop : loops_) loop->context.stop();
}

asio::any_io_executor ConnectionLoops::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->context.get_executor();
}

std::vector<asio::any_io_executor> ConnectionLoops::all() const {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(loops_.size());
  for (const auto& loop : loops_) executors.push_back(loop->context.get_executor());
  return executors;
}

namespace {

// Weak: the host owns the loops and destroys them while its engine loop
// still stands.
struct Installed {
  std::mutex mutex;
  std::weak_ptr<ConnectionLoops> loops;
  std::optional<asio::any_io_executor> engine;
  bool present = false;
};

Installed& installed() {
  static Installed state;
  return state;
}

}  // namespace

InstalledConnectionLoops::InstalledConnectionLoops(std::shared_ptr<ConnectionLoops> loops,
                                                   asio::any_io_executor engine) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (state.present) return;
  state.loops = std::move(loops);
  state.engine = std::move(engine);
  state.present = true;
  installed_ = true;
}

InstalledConnectionLoops::~InstalledConnectionLoops() {
  if (!installed_) return;
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  state.loops.reset();
  state.engine.reset();
  state.present = false;
}

std::optional<asio::any_io_executor> next_connection_loop() {
  std::shared_ptr<ConnectionLoops> loops;
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    loops = state.loops.lock();
  }
  if (!loops) return std::nullopt;
  return loops->next();
}

std::vector<asio::any_io_executor> connection_loops() {
  std::shared_ptr<ConnectionLoops> loops;
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    loops = state.loops.lock();
  }
  if (!loops) return {};
  return loops->all();
}

std::optional<asio::any_io_executor> engine_loop() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return state.engine;
}

}  // namespace skarn::runtime
