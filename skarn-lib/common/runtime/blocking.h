#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <utility>

// Blocking work (file system, name lookups through the C library, libssh's
// blocking calls, compression of big archives) never runs on the engine loop:
// the coroutine hops onto a small shared worker pool, runs the function, and
// hops back onto its own executor before it continues.
namespace skarn::runtime {

namespace asio = boost::asio;

// The process-wide pool for blocking work (a few threads, created on first use).
asio::thread_pool& blocking_pool();

// The blocking jobs in flight for one loop (execution context). A loop torn
// down while a job still runs would be handed the job's completion after its
// strands and queues are gone (a lock on freed memory: a hang or a crash at
// engine stop), so the loop's destruction waits here until every job of its
// own has queued its completion. Services shut down newest first, so this
// one waits while the loop's queues and strands still stand.
class BlockingJobs : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline asio::execution_context::id id;

  explicit BlockingJobs(asio::execution_context& context) : asio::execution_context::service(context) {}

  void started() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  void finished() {
    std::lock_guard lock(mutex_);
    if (--in_flight_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_flight_ = 0;
};

// One job's place in its loop's BlockingJobs: given back when the job's
// closure is destroyed, after it ran (its completion is queued by then) or
// when the pool dropped it unrun at exit.
class BlockingJobTicket {
 public:
  explicit BlockingJobTicket(BlockingJobs& jobs) : jobs_(&jobs) { jobs.started(); }
  BlockingJobTicket(BlockingJobTicket&& other) noexcept : jobs_(std::exchange(other.jobs_, nullptr)) {}
  BlockingJobTicket& operator=(BlockingJobTicket&&) = delete;
  ~BlockingJobTicket() {
    if (jobs_) jobs_->finished();
  }

 private:
  BlockingJobs* jobs_;
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result. An exception thrown by `fn` is rethrown in the caller
// after the hop back, so callers at a component boundary catch it there.
//
// The pool thread lets go of everything that refers to the caller's loop
// (its work guard included) before it hands the result back, so the loop may
// be torn down as soon as the caller has resumed.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  // Optional, so results need not be default-constructible (Result<T>).
  using Stored = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                               void(std::exception_ptr, Stored)>(
      [](auto handler, F fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        BlockingJobTicket ticket(
            asio::use_service<BlockingJobs>(asio::query(work.get_executor(), asio::execution::context)));
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler), work = std::move(work),
                                     ticket = std::move(ticket)]() mutable {
          std::exception_ptr error;
          Stored value;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              value.emplace();
            } else {
              value.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto loop = work.get_executor();
          // Everything the completion needs moves into it, the work guard
          // included: the guard keeps the loop from running dry until the
          // completion is queued and is released on the loop itself. The
          // completion also waits until post() has returned here (it may
          // still be waking the loop), so nothing of this thread touches the
          // loop once the caller has resumed: a tool's loop may be destroyed
          // right then.
          auto posted = std::make_shared<std::atomic<bool>>(false);
          asio::post(loop, [handler = std::move(handler), error = std::move(error), value = std::move(value),
                            work = std::move(work), posted]() mutable {
            while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
            work.reset();
            std::move(handler)(error, std::move(value));
          });
          posted->store(true, std::memory_order_release);
          // The ticket goes back with this closure, after the post: from
          // then on the loop may be destroyed.
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome);
  }
}

}  // namespace skarn::runtime
