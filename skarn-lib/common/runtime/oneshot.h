#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// A one-answer reply slot between the engine loop (sender) and a waiting
// thread or task (receiver). The receiver waits with a deadline; a sender
// that goes away without answering wakes it with nothing. Answering a
// receiver that stopped waiting is not an error: the answer is dropped.
namespace skarn::runtime {

template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool sender_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Answers once; later calls are ignored.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
        state_->sender_gone = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

    // Blocks the calling thread (never the engine loop) until an answer, the
    // sender's end, or the deadline.
    std::optional<T> wait_for(std::chrono::milliseconds timeout) {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait_for(lock, timeout, [&] { return state_->sender_gone; });
      if (!state_->value) return std::nullopt;
      return std::move(state_->value);
    }
    // The answer if it has arrived.
    std::optional<T> try_take() {
      std::lock_guard lock(state_->mutex);
      if (!state_->value) return std::nullopt;
      std::optional<T> v = std::move(state_->value);
      state_->value.reset();
      return v;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace skarn::runtime
