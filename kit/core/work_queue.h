#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

// Where timed work runs: a serial queue in the providers, a manual clock
// in tests. Work posted to one scheduler never runs concurrently with other
// work of the same scheduler.
class WorkScheduler {
 public:
  using Work = std::function<void()>;
  using Token = std::uint64_t;
  using Duration = std::chrono::nanoseconds;

  virtual ~WorkScheduler() = default;
  virtual void post(Work work) { post_after(Duration::zero(), std::move(work)); }
  // Runs `work` once `delay` has passed; the token cancels it.
  virtual Token post_after(Duration delay, Work work) = 0;
  // True when the work had not started yet and never will.
  virtual bool cancel(Token token) = 0;
};

// One worker thread running posted work in order of due time (posting
// order for equal times). The destructor runs nothing further and joins.
class SerialQueue final : public WorkScheduler {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  using WorkScheduler::post;
  Token post_after(Duration delay, Work work) override;
  bool cancel(Token token) override;
  // Runs `work` on the queue and waits for it (never call from the queue).
  void sync(Work work);
  const std::string& label() const { return label_; }
  bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Shared with the worker thread, so that a queue released from inside
  // its own work can let the thread end on its own.
  struct Core {
    std::mutex mutex;
    std::condition_variable wake;
    // (due time, sequence) -> work.
    std::map<std::pair<std::chrono::steady_clock::time_point, Token>, Work> items;
    Token next = 1;
    bool stopping = false;
  };
  static void run(std::shared_ptr<Core> core);

  std::string label_;
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::thread thread_;
};

// Work that may run at once: each item on a thread of its own (probe
// requests of a provider are few and may block for seconds). The
// destructor waits for running items.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(std::string label) : label_(std::move(label)) {}
  ~ConcurrentQueue();
  void post(std::function<void()> work);

 private:
  std::string label_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

// A virtual clock for tests: work runs only inside advance(), on the
// calling thread, in due order.
class ManualScheduler final : public WorkScheduler {
 public:
  using WorkScheduler::post;
  Token post_after(Duration delay, Work work) override;
  bool cancel(Token token) override;
  // Moves the clock forward by `by`, running everything that falls due.
  void advance(Duration by);
  // Runs what is due now.
  void run_due() { advance(Duration::zero()); }
  Duration now() const { return now_; }
  std::size_t pending() const { return items_.size(); }

 private:
  Duration now_{0};
  Token next_ = 1;
  std::map<std::pair<Duration, Token>, Work> items_;
};

}  // namespace kit
