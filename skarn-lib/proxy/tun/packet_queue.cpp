/*
 * Hands packets from producer threads to one consumer coroutine through a deque guarded by one
 * mutex, which also covers the byte count and the flags. A producer notifies the waker only while
 * waiting_ is set, and clearing the flag there limits each announced wait to one notification. The
 * consumer looks at the state again after waking, so a wake-up by itself promises no packet.
 */
#include "skarn-lib/proxy/tun/packet_queue.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::proxy::tun {

PacketQueue::Push PacketQueue::try_push(Packet packet) {
  std::lock_guard lock(mutex_);
  if (closed_) return Push::Closed;
  // The subtraction cannot wrap because bytes_ stays within byte_capacity_, whereas a sum could
  // overflow with the SIZE_MAX default. With a limit of 1000 and 600 held, a buffer of 401 is
  // refused and one of 400 fits.
  if (packets_.size() >= capacity_ || packet.capacity() > byte_capacity_ - bytes_) return Push::Full;
  bytes_ += packet.capacity();
  packets_.push_back(std::move(packet));
  wake_locked();
  return Push::Ok;
}

std::size_t PacketQueue::try_push_all(std::span<Packet> packets) {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  std::size_t n = 0;
  for (auto& packet : packets) {
    if (packets_.size() >= capacity_ || packet.capacity() > byte_capacity_ - bytes_) break;
    bytes_ += packet.capacity();
    packets_.push_back(std::move(packet));
    ++n;
  }
  if (n > 0) wake_locked();
  return n;
}

void PacketQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_locked();
}

bool PacketQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PacketQueue::size() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

void PacketQueue::wake_locked() {
  if (!waiting_) return;
  waiting_ = false;
  // A notify before the consumer has parked is remembered: its wait then
  // completes at once.
  waker_.notify();
}

Packet PacketQueue::pop_locked() {
  Packet p = std::move(packets_.front());
  packets_.pop_front();
  // Moving a vector keeps its buffer, so this takes off the same capacity the push added.
  bytes_ -= p.capacity();
  return p;
}

std::size_t PacketQueue::drain(std::vector<Packet>& out, std::size_t max) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  while (n < max && !packets_.empty()) {
    out.push_back(pop_locked());
    ++n;
  }
  return n;
}

void PacketQueue::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  wake_locked();
}

asio::awaitable<void> PacketQueue::wait() {
  // Keeps the queue alive while the coroutine is suspended; the queue must therefore be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    const bool ready = !packets_.empty() || closed_ || woken_;
    woken_ = false;
    if (ready) co_return;
    waiting_ = true;
  }
  co_await waker_.wait();
  std::lock_guard lock(mutex_);
  waiting_ = false;
  woken_ = false;
}

asio::awaitable<std::optional<Packet>> PacketQueue::next() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!packets_.empty()) co_return pop_locked();
      if (closed_) co_return std::nullopt;
      // Set under the same lock as the emptiness check, so a push cannot slip in between
      // unnoticed.
      waiting_ = true;
    }
    co_await waker_.wait();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(mutex_);
      waiting_ = false;
      co_return std::nullopt;
    }
  }
}

}  // namespace skarn::proxy::tun
