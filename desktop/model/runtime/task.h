#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace app {

// A lazily started coroutine of the application model. Everything a Task
// touches runs on the main thread: it starts when it is awaited (or
// detached) and resumes whoever awaited it when it returns. Results are
// values (kit::Result<T> for operations that fail); an exception inside a
// task ends the process, since nothing here is written to throw.
template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      auto& promise = self.promise();
      if (promise.detached) {
        self.destroy();
        return std::noop_coroutine();
      }
      return promise.continuation ? promise.continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

// What every Task shares: the frame it owns, starting when awaited, and
// detaching.
template <typename Promise>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~TaskHandle() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }

  // Starts the task with nobody awaiting it; its frame frees itself at
  // the end. The views' unawaited main-thread tasks start this way.
  void detach() && {
    auto handle = std::exchange(handle_, {});
    handle.promise().detached = true;
    handle.resume();
  }

 protected:
  explicit TaskHandle(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  std::coroutine_handle<Promise> handle_;
};

}  // namespace detail

template <typename T>
struct TaskPromise : detail::PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct TaskPromise<void> : detail::PromiseBase {
  Task<void> get_return_object();
  void return_void() noexcept {}
};

template <typename T>
class [[nodiscard]] Task : public detail::TaskHandle<TaskPromise<T>> {
 public:
  using promise_type = TaskPromise<T>;
  T await_resume() { return std::move(*this->handle_.promise().value); }

 private:
  friend struct TaskPromise<T>;
  explicit Task(std::coroutine_handle<promise_type> handle) : detail::TaskHandle<promise_type>(handle) {}
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<TaskPromise<void>> {
 public:
  using promise_type = TaskPromise<void>;
  void await_resume() noexcept {}

 private:
  friend struct TaskPromise<void>;
  explicit Task(std::coroutine_handle<promise_type> handle) : detail::TaskHandle<promise_type>(handle) {}
};

template <typename T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace app
