#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace skarn::runtime {

namespace asio = boost::asio;

namespace detail {
struct TokenState;
}

// A cancellation token with children. The engine owns one; every component
// that runs tasks holds a child, so cancelling the engine's token stops them
// all, while cancelling a child leaves the parent and its siblings alone.
// Copies share one state. cancel() may be called from any thread; callbacks
// run on the cancelling thread, so they only post work or flip flags.
class CancellationToken {
 public:
  CancellationToken();

  // A new token that is cancelled when this one is (at once if it already is).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once on cancellation (at once, inline, when already
  // cancelled). The callback is dropped when the returned registration is
  // destroyed first; destroying it while the callback runs on another
  // thread waits until the callback has returned and been destroyed, so
  // nothing it captured outlives the registration's owner.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    std::weak_ptr<detail::TokenState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // Completes when the token is cancelled (on the awaiting coroutine's
  // executor). Usable with awaitable operators: `co_await (work() || token.cancelled())`.
  asio::awaitable<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace skarn::runtime
