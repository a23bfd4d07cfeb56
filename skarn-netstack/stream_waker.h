#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace skarn::netstack {

// The one-waiter wake-up of a stream's reader or writer. The poll task
// notifies it on the stack's loop; the stream's user may wait on another
// thread (a tun connection relayed on one of the host's connection loops),
// so notify and wait are safe from any thread. A notify before the wait is
// remembered, so no wake-up is lost; a waiter is resumed on its own
// executor, never inside notify. Notifies while nobody waits cost a lock
// and nothing else: the poll task notifies after every cycle that moved
// bytes, and only the first one after a wait crosses to the waiter's loop.
class StreamWaker {
 public:
  StreamWaker() : core_(std::make_shared<Core>()) {}
  StreamWaker(const StreamWaker&) = delete;
  StreamWaker& operator=(const StreamWaker&) = delete;

  void notify() { core_->notify(); }
  // Completes after a notify (at once when one came since the last wait),
  // or when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  struct Core {
    void notify();
    void cancelled();
    // Takes the parked waiter out under the lock and resumes it outside.
    void resume(std::unique_lock<std::mutex>& lock);

    template <typename Handler>
    void park(Handler&& handler, std::shared_ptr<Core> self) {
      std::unique_lock lock(mutex);
      if (notified) {
        // Notified between the check and the park: complete at once.
        notified = false;
        waiter_executor = boost::asio::get_associated_executor(handler);
        waiter.emplace(std::forward<Handler>(handler));
        resume(lock);
        return;
      }
      waiter_executor = boost::asio::get_associated_executor(handler);
      waiter.emplace(std::forward<Handler>(handler));
      // The type-erased handler takes over the coroutine's slot and offers
      // its own, forwarded; the slot's handler runs on the waiter's thread.
      auto slot = boost::asio::get_associated_cancellation_slot(*waiter);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Core>(self)](boost::asio::cancellation_type) {
          if (auto core = weak.lock()) core->cancelled();
        });
      }
    }

    std::mutex mutex;
    bool notified = false;
    std::optional<boost::asio::any_completion_handler<void()>> waiter;
    boost::asio::any_io_executor waiter_executor;
  };
  friend struct ParkStreamWaiter;

  std::shared_ptr<Core> core_;
};

}  // namespace skarn::netstack
