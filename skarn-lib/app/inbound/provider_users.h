#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/app/inbound/inbound_endpoint.h"
#include "skarn-lib/app/inbound/inbound_factories.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/runtime/task_count.h"
#include "skarn-lib/config/internal/listener.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"

// The listeners that inbound providers deliver. Each delivery is reconciled
// with what runs for that provider: listeners whose identity (name, listen
// address, port, allow-lan, firewall mark) stays keep running and, for the
// kinds with user lists, take over the new users in place (set_users); new
// identities are started; vanished ones are stopped.
namespace skarn::app::inbound {

class ProviderListeners {
 public:
  // `build` reports nothing itself: a listener it refuses is logged here
  // with its error and left out.
  ProviderListeners(boost::asio::any_io_executor executor, runtime::CancellationToken engine, InboundBuilder build);

  // Reconciles the provider's running listeners with a delivery; returns
  // once the registry is updated and new listeners are spawned. Deliveries
  // never interleave.
  boost::asio::awaitable<void> apply_provider_users(std::string provider, std::vector<config::InboundOpts> listeners);

  // Names of the listeners registered for a provider, in no fixed order.
  boost::asio::awaitable<std::vector<std::string>> listener_names(std::string provider);

  // Every registered listener, provider by provider (in name order), each
  // active while its task holds it; waits for a delivery in progress.
  boost::asio::awaitable<std::vector<InboundEndpoint>> endpoints();

  // Completes once every provider listener started so far has ended and
  // released its sockets (at once when none runs).
  boost::asio::awaitable<void> wait_stopped() const;

 private:
  struct Running {
    config::InboundOpts definition;
    runtime::CancellationToken abort;
    // The listener while its task holds it; its kind's answer is kept, so a
    // listener that failed still counts as one whose users are replaced.
    std::weak_ptr<proxy::inbound::InboundHandler> listener;
    bool users_replaceable = false;
    // Set when the listener's task has ended.
    std::shared_ptr<std::atomic<bool>> ended;
  };
  using Lock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Runs one provider listener, counted in `serving`, until its listen
  // operations end, the engine's token fires ("Provider inbound {} closed")
  // or `abort` fires (no line). A listener that ends by itself logs
  // "Provider inbound {} exited".
  static boost::asio::awaitable<void> run_listener(std::string name, proxy::inbound::InboundHandlerPtr listener,
                                                   runtime::CancellationToken engine,
                                                   runtime::CancellationToken abort,
                                                   std::shared_ptr<runtime::TaskCount> serving,
                                                   std::shared_ptr<std::atomic<bool>> ended);
  boost::asio::awaitable<void> lock();
  void unlock();

  boost::asio::any_io_executor executor_;
  runtime::CancellationToken engine_;
  InboundBuilder build_;
  std::shared_ptr<runtime::TaskCount> serving_;
  Lock lock_;
  std::map<std::string, std::vector<Running>> registry_;
};

}  // namespace skarn::app::inbound
