#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/config/internal/listener.h"

// The listeners that inbound providers deliver. Each delivery is reconciled
// with what runs for that provider: listeners whose identity (name, listen
// address, port, allow-lan, firewall mark) stays keep running and, for the
// kinds with user lists, take over the new users in place; new identities
// are started; vanished ones are stopped.
namespace skarn::app::inbound {

// The users of a running listener, replaceable while it serves. The
// listener reads a snapshot for every new connection, so a connection sees
// either the old or the new list, never a mixture.
class InboundUserList {
 public:
  explicit InboundUserList(std::vector<config::InboundUser> users = {});
  std::shared_ptr<const std::vector<config::InboundUser>> snapshot() const;
  uint64_t version() const;
  void replace(std::vector<config::InboundUser> users);
  // Called with every new list after replace() (a listener that rebuilds
  // its tables itself); set once, before the list is shared.
  void on_replace(std::function<void(const std::vector<config::InboundUser>&)> hook) { hook_ = std::move(hook); }

 private:
  std::function<void(const std::vector<config::InboundUser>&)> hook_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const std::vector<config::InboundUser>> users_;
  uint64_t version_ = 0;
};

// A listener built from its definition: the body that serves until it ends
// (or is cancelled), and its user list for the kinds that have one.
struct BuiltListener {
  std::function<boost::asio::awaitable<void>()> serve;
  std::shared_ptr<InboundUserList> users;
};
// The inbound manager's handler builder; it reports its own failures.
using BuildListener = std::function<Result<BuiltListener>(const config::InboundOpts&)>;

// Runs one provider listener until it ends, the engine's token fires
// ("Provider inbound {} closed") or `abort` fires (no line). A listener
// that ends by itself logs "Provider inbound {} exited".
boost::asio::awaitable<void> run_provider_listener(std::string name, std::function<boost::asio::awaitable<void>()> serve,
                                                   runtime::CancellationToken engine,
                                                   runtime::CancellationToken abort);

class ProviderListeners {
 public:
  ProviderListeners(boost::asio::any_io_executor executor, runtime::CancellationToken engine, BuildListener build);

  // Reconciles the provider's running listeners with a delivery; returns
  // once the registry is updated and new listeners are spawned. Deliveries
  // never interleave.
  boost::asio::awaitable<void> apply_provider_users(std::string provider, std::vector<config::InboundOpts> listeners);

  // Names of the listeners registered for a provider, in no fixed order.
  boost::asio::awaitable<std::vector<std::string>> listener_names(std::string provider);

 private:
  struct Running {
    config::InboundOpts definition;
    runtime::CancellationToken abort;
    std::shared_ptr<InboundUserList> users;
  };
  using Lock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::asio::awaitable<void> lock();
  void unlock();

  boost::asio::any_io_executor executor_;
  runtime::CancellationToken engine_;
  BuildListener build_;
  Lock lock_;
  std::map<std::string, std::vector<Running>> registry_;
};

}  // namespace skarn::app::inbound
