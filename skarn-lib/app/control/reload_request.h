#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/config/load_config.h"

// What the engine's reload task receives: a configuration source and, for a
// sender that waits (the controller's PUT /configs), the way to hear back.
namespace skarn::app::control {

// The reload task's side of one waiting sender. signal() reports that the
// reload finished; a ReloadDone that goes away unsignalled (the load failed,
// the task ended) tells the waiter that the reload did not complete. An
// empty one (a sender that does not wait) does nothing.
class ReloadDone {
 public:
  using Channel = runtime::ConcurrentChannel<bool>;

  ReloadDone() = default;
  ReloadDone(ReloadDone&&) noexcept = default;
  ReloadDone& operator=(ReloadDone&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~ReloadDone() { drop(); }

  // The completion sender and the waiter's end.
  static std::pair<ReloadDone, std::shared_ptr<Channel>> make(boost::asio::any_io_executor executor) {
    auto channel = std::make_shared<Channel>(executor, 1);
    ReloadDone done;
    done.channel_ = channel;
    return {std::move(done), channel};
  }

  void signal() {
    if (channel_) runtime::try_send(*channel_, true);
    channel_.reset();
  }

  // The waiter's side: true once signalled, false when the sender went away.
  static boost::asio::awaitable<bool> wait(Channel& channel) {
    auto value = co_await runtime::receive<bool>(channel);
    co_return value.value_or(false);
  }

 private:
  void drop() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<Channel> channel_;
};

struct ReloadRequest {
  config::ConfigSource source;
  ReloadDone done;

  // A request nobody waits for (a signal, the host's reload call).
  static ReloadRequest unawaited(config::ConfigSource source) { return ReloadRequest{std::move(source), {}}; }
};

// The queue of reload requests into a run (capacity 1); host threads send.
using ReloadQueue = runtime::ConcurrentChannel<ReloadRequest>;

}  // namespace skarn::app::control
