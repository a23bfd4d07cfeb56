#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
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
#include <vector>

#include "skarn-lib/common/result.h"

// Blocking work (file system, name lookups through the C library, libssh's
// blocking calls, compression of big archives) never runs on the engine loop:
// the coroutine hops onto a small shared worker pool, runs the function, and
// hops back onto its own executor before it continues.
namespace skarn::runtime {

namespace asio = boost::asio;

// The process-wide pool for blocking work (a few threads, created on first use).
asio::thread_pool& blocking_pool();

// The error of a caller whose blocking job was dropped before it started,
// because its loop is shutting down.
SkarnError blocking_job_dropped();

// The blocking jobs of one loop (execution context). A loop torn down while
// a job still runs would be handed the job's completion after its strands
// and queues are gone (a lock on freed memory: a hang or a crash at engine
// stop), so the loop's destruction waits here until every job of its own
// that has started has queued its completion. Jobs still queued behind
// others are not waited for: the loop's destruction drops them unstarted
// (with their callers, whose frames go with the loop), and drop_queued()
// has those whose result carries an error end at once with
// blocking_job_dropped() while the loop still runs. Services shut down
// newest first, so this one works while the loop's queues and strands
// still stand.
class BlockingJobs : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static inline asio::execution_context::id id;

  // A job queued and not started yet, which the loop may take back.
  struct Queued {
    virtual ~Queued() = default;
    // Whether the job's result can carry blocking_job_dropped().
    virtual bool carries_error() const = 0;
    // Hands the caller blocking_job_dropped() on its loop (only for a job
    // that carries_error()).
    virtual void end_dropped() = 0;
    // Destroys the caller's completion unrun, on this thread: its loop is
    // being torn down.
    virtual void discard() = 0;
  };
  // Shared with the pool's closures, which may outlive the service.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::vector<std::shared_ptr<Queued>> queued;
    std::size_t running = 0;
    bool closed = false;

    // Queues `job`; false once the loop is shutting down.
    bool enqueue(std::shared_ptr<Queued> job) {
      std::lock_guard lock(mutex);
      if (closed) return false;
      queued.push_back(std::move(job));
      return true;
    }
    // A pool thread takes `job` up; false when the loop took it back.
    bool start(const Queued* job) {
      std::lock_guard lock(mutex);
      auto it = std::find_if(queued.begin(), queued.end(), [job](const auto& q) { return q.get() == job; });
      if (it == queued.end()) return false;
      queued.erase(it);
      ++running;
      return true;
    }
    // A started job has queued its completion.
    void finished() {
      std::lock_guard lock(mutex);
      if (--running == 0) idle.notify_all();
    }
  };

  explicit BlockingJobs(asio::execution_context& context)
      : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const { return state_; }

  // Every job of this loop still queued whose result carries an error ends
  // now with blocking_job_dropped() (the engine stopping: a name lookup
  // queued behind a thousand others is not worth waiting for). Jobs queued
  // later run as usual. How many ended.
  std::size_t drop_queued();

 private:
  void shutdown() override;

  std::shared_ptr<State> state_;
};

// drop_queued() of the loop of `executor`.
std::size_t drop_queued_blocking_jobs(const asio::any_io_executor& executor);

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

// One call of run_blocking: the function and the caller's completion, until
// a pool thread starts it or the loop takes it back.
template <typename F, typename Handler, typename Work, typename Stored>
struct BlockingJob final : BlockingJobs::Queued {
  BlockingJob(F f, Handler h, Work w) { parts.emplace(Parts{std::move(f), std::move(h), std::move(w)}); }

  bool carries_error() const override { return IsResult<typename Stored::value_type>::value; }
  void end_dropped() override {
    if constexpr (IsResult<typename Stored::value_type>::value) {
      Parts taken = std::move(*parts);
      parts.reset();
      Stored value;
      value.emplace(blocking_job_dropped());
      auto loop = taken.work.get_executor();
      asio::post(loop, [handler = std::move(taken.handler), value = std::move(value),
                        work = std::move(taken.work)]() mutable {
        work.reset();
        std::move(handler)(std::exception_ptr(), std::move(value));
      });
    }
  }
  void discard() override { parts.reset(); }

  struct Parts {
    F fn;
    Handler handler;
    Work work;
  };
  // Taken by whoever takes the job: a pool thread, or its loop.
  std::optional<Parts> parts;
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result. An exception thrown by `fn` is rethrown in the caller
// after the hop back, so callers at a component boundary catch it there.
// A job still queued when its loop stops may never run (see BlockingJobs).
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
        auto state =
            asio::use_service<BlockingJobs>(asio::query(work.get_executor(), asio::execution::context)).state();
        using Job = detail::BlockingJob<F, decltype(handler), decltype(work), Stored>;
        auto job = std::make_shared<Job>(std::move(fn), std::move(handler), std::move(work));
        // A loop shutting down starts nothing more: the caller goes with it.
        if (!state->enqueue(job)) return;
        asio::post(blocking_pool(), [job = std::move(job), state = std::move(state)]() mutable {
          if (!state->start(job.get())) return;  // taken back by its loop
          {
            auto fn = std::move(job->parts->fn);
            auto handler = std::move(job->parts->handler);
            auto work = std::move(job->parts->work);
            job.reset();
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
          }
          // Everything of the job's that refers to the loop is gone: from
          // here on the loop may be destroyed.
          state->finished();
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*outcome);
  }
}

}  // namespace skarn::runtime
