#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace skarn::runtime {

namespace asio = boost::asio;

namespace run_on_detail {
// co_spawn hands its result over default-constructed; results (Result<T>)
// need not be.
template <typename T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}
}  // namespace run_on_detail

// Runs `work` on `loop` and resumes the caller on its own executor with the
// result. A cancellation of the caller (a race with `||`) is handed to the
// work on `loop`'s thread; a cancellation that arrives after the work ended
// is dropped. The caller's frame stays suspended meanwhile, so `work` may
// refer to its locals. `work` must not throw.
template <typename T>
asio::awaitable<T> run_on(asio::any_io_executor loop, asio::awaitable<T> work) {
  // Shared with the forwarding below, which may still be queued on `loop`
  // when the work has ended here.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto caller_slot = state.slot();
  if (caller_slot.is_connected()) {
    std::weak_ptr<asio::cancellation_signal> weak = signal;
    caller_slot.assign([loop, weak](asio::cancellation_type type) {
      asio::post(loop, [weak, type] {
        if (auto s = weak.lock()) s->emit(type);
      });
    });
  }
  auto token = asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(loop, std::move(work), token);
    if (caller_slot.is_connected()) caller_slot.clear();
  } else {
    auto held = run_on_detail::held(std::move(work));
    std::optional<T> result = co_await asio::co_spawn(loop, std::move(held), token);
    if (caller_slot.is_connected()) caller_slot.clear();
    co_return std::move(*result);
  }
}

}  // namespace skarn::runtime
