#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "skarn-netstack/wakeup.h"

namespace skarn::netstack {

// A FIFO between parts of one stack on the single-threaded engine loop.
// Bounded when `capacity` is non-zero. The consumer's Wakeup is notified on
// every push and when the sending side closes; an optional space Wakeup is
// notified when a full queue gets room again (or room for `room` values,
// see set_space_listener). Storage is a growable ring,
// so steady traffic allocates nothing.
template <typename T>
class AsyncQueue {
 public:
  enum class Push { Ok, Full, Closed };

  explicit AsyncQueue(size_t capacity = 0) : capacity_(capacity) { ring_.resize(16); }

  void set_consumer(Wakeup* w) { consumer_ = w; }
  // `w` is notified when a pop leaves room for `room` values after the
  // queue held more (a waiting producer then has room for a batch).
  void set_space_listener(Wakeup* w, size_t room = 1) {
    space_ = w;
    space_room_ = room;
  }

  Push try_push(T&& value) {
    if (sender_closed_ || receiver_closed_) return Push::Closed;
    if (capacity_ && count_ >= capacity_) return Push::Full;
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()].emplace(std::move(value));
    ++count_;
    if (consumer_) consumer_->notify();
    return Push::Ok;
  }
  std::optional<T> try_pop() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(std::move(ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (space_ && capacity_ && count_ + space_room_ == capacity_) space_->notify();
    return v;
  }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return capacity_ && count_ >= capacity_; }
  size_t capacity() const { return capacity_; }

  // The sender is gone: the consumer drains what is left, then sees the end.
  void close_sender() {
    sender_closed_ = true;
    if (consumer_) consumer_->notify();
  }
  // The receiver is gone: pushes fail and what is queued is dropped.
  void close_receiver() {
    receiver_closed_ = true;
    consumer_ = nullptr;
    while (try_pop()) {
    }
  }
  bool sender_closed() const { return sender_closed_; }
  bool receiver_closed() const { return receiver_closed_; }
  bool ended() const { return sender_closed_ && count_ == 0; }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }

  size_t capacity_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  Wakeup* consumer_ = nullptr;
  Wakeup* space_ = nullptr;
  size_t space_room_ = 1;
};

}  // namespace skarn::netstack
