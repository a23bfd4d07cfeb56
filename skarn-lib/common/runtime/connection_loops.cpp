#include "skarn-lib/common/runtime/connection_loops.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace skarn::runtime {

namespace {

// The loop whose thread this is, if any.
thread_local const void* running_loop = nullptr;

}  // namespace

struct ConnectionLoops::Loop {
  // One thread per loop: no locking inside the loop's reactor.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  // The thread and the hand-over to the next one. Once `stopping` is set the
  // thread is the last: no hand-over restarts the loop after a stop.
  std::mutex mutex;
  std::thread thread;
  // A thread handing over to `thread`, for that one to join.
  std::thread previous;
  bool stopping = false;
  std::optional<std::function<void()>> renewal;
};

ConnectionLoops::ConnectionLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // The loop's reactor (its epoll, wake-up and timer descriptors) is made
    // now, not by the first connection accepted into the loop: made then,
    // by a listener out of descriptors, it failed with an exception that
    // ended the engine.
    { asio::ip::tcp::socket warm(loop->context); }
    loop->thread = std::thread(&ConnectionLoops::run, loop.get(), std::function<void()>());
    loops_.push_back(std::move(loop));
  }
}

void ConnectionLoops::run(Loop* loop, std::function<void()> first) {
  pthread_setname_np(pthread_self(), "skarn-conn");
  running_loop = loop;
  {
    std::thread previous;
    {
      std::lock_guard lock(loop->mutex);
      previous = std::move(loop->previous);
    }
    // Until the previous thread has ended, its caches are not back yet.
    if (previous.joinable()) previous.join();
  }
  for (;;) {
    if (first) first();
    loop->context.run();
    std::lock_guard lock(loop->mutex);
    if (loop->stopping || !loop->renewal) return;
    first = std::move(*loop->renewal);
    loop->renewal.reset();
    loop->context.restart();
    // The next thread joins this one, taking its handle under the lock.
    loop->previous = std::move(loop->thread);
    try {
      loop->thread = std::thread(&ConnectionLoops::run, loop, first);
      return;
    } catch (const std::system_error&) {
      // No thread to be had: this one goes on, its caches kept.
      loop->thread = std::move(loop->previous);
    }
  }
}

ConnectionLoops::~ConnectionLoops() {
  const bool on_own_loop = std::any_of(loops_.begin(), loops_.end(),
                                       [](const auto& loop) { return loop.get() == running_loop; });
  if (!on_own_loop) {
    tear_down(loops_);
    return;
  }
  // The last reference went with a handler on one of the loops: its thread
  // can neither join itself nor destroy the loop it is running, so a thread
  // of its own tears them down, once this handler has returned.
  try {
    std::thread([loops = std::move(loops_)]() mutable { tear_down(loops); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the other loops end here; this one is left to
    // end with its thread, which nobody joins.
    for (auto& loop : loops_) {
      if (loop.get() != running_loop) continue;
      {
        std::lock_guard lock(loop->mutex);
        loop->stopping = true;
        if (loop->thread.joinable()) loop->thread.detach();
      }
      loop->work.reset();
      loop->context.stop();
      (void)loop.release();
    }
    std::erase(loops_, nullptr);
    tear_down(loops_);
  }
}

void ConnectionLoops::tear_down(std::vector<std::unique_ptr<Loop>>& loops) {
  for (auto& loop : loops) {
    std::lock_guard lock(loop->mutex);
    loop->stopping = true;
  }
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops) {
    // Taken after `stopping` was set: no later hand-over replaces it.
    std::thread last;
    {
      std::lock_guard lock(loop->mutex);
      last = std::move(loop->thread);
    }
    if (last.joinable()) last.join();
  }
  // Each context's destructor destroys the connections left on it, here.
  loops.clear();
}

void ConnectionLoops::stop() {
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->mutex);
    loop->stopping = true;
  }
  for (auto& loop : loops_) loop->context.stop();
}

std::size_t ConnectionLoops::renew_threads(const std::function<void()>& first) {
  std::size_t renewing = 0;
  for (auto& loop : loops_) {
    std::lock_guard lock(loop->mutex);
    if (loop->stopping || loop->renewal) continue;
    loop->renewal = first;
    ++renewing;
    // Run as a handler: the thread leaves the loop between two of them.
    asio::post(loop->context, [context = &loop->context] { context->stop(); });
  }
  return renewing;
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

std::size_t renew_connection_loop_threads(const std::function<void()>& first) {
  std::shared_ptr<ConnectionLoops> loops;
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    loops = state.loops.lock();
  }
  if (!loops) return 0;
  return loops->renew_threads(first);
}

std::optional<asio::any_io_executor> engine_loop() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return state.engine;
}

}  // namespace skarn::runtime
