#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "skarn-lib/app/control/control_loop.h"

namespace skarn::app::control {

// Why a host-side request got no answer.
enum class RequestFailure {
  QueueRefused,  // the queue was full or closed: the command was never taken
  NoAnswer,      // no answer before the deadline, or the engine dropped the command
};

template <typename T>
using RequestOutcome = std::variant<T, RequestFailure>;

// The host-thread side of one control call: builds the command around a
// fresh reply (`make(reply_sender)` returns the EngineControlCommand), sends
// it without waiting, and blocks this thread (never the engine loop) until
// the answer or the deadline.
template <typename T, typename Make>
RequestOutcome<T> request(ControlQueue& queue, Make&& make, std::chrono::milliseconds timeout) {
  auto [reply, answer] = runtime::OneShot<T>::make();
  if (!queue.try_send(std::forward<Make>(make)(std::move(reply)))) return RequestFailure::QueueRefused;
  std::optional<T> value = answer.wait_for(timeout);
  if (!value) return RequestFailure::NoAnswer;
  return std::move(*value);
}

}  // namespace skarn::app::control
