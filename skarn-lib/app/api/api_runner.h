#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "skarn-lib/app/api/api_context.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/common/runtime/joinable.h"

namespace skarn::app::api {

// The controller as an engine service, called in the order run, shutdown,
// join. One runner serves one component set: a reload builds a new one,
// after the previous one was shut down and joined; a TCP address or
// socket path both serve stays listening in between (its socket is handed from the one to
// the other), so a client connecting meanwhile waits instead of being
// refused.
//
// The server listens on TCP (`external-controller`, authenticated by the
// secret) and on a Unix socket (`external-controller-ipc`, left to the
// socket file's permissions), races both against the runner's token, and
// ends on the first failure of either: one listener failing stops the API,
// never the engine.
class ApiRunner : public std::enable_shared_from_this<ApiRunner> {
 public:
  // `token` is a child of the engine's token: cancelling either stops it.
  static std::shared_ptr<ApiRunner> create(ApiContext context, runtime::CancellationToken token);

  // Starts the server task on `executor`; returns at once.
  void run(boost::asio::any_io_executor executor);
  // Logs "Shutting down API server" and asks the task to stop; no waiting.
  void shutdown();
  // Completes once the task started by run() has ended and released its
  // sockets; at once when there is none (any more).
  boost::asio::awaitable<void> join();

  // The TCP address the server listens on when it is a numeric one (a
  // reload keeps the socket of such an address for the next server).
  std::optional<boost::asio::ip::tcp::endpoint> tcp_listen_address() const;
  // The same for the Unix socket's path.
  std::optional<std::string> ipc_listen_path() const;

  ApiRunner(ApiContext context, runtime::CancellationToken token)
      : context_(std::move(context)), token_(std::move(token)) {}

 private:
  ApiContext context_;
  runtime::CancellationToken token_;
  std::mutex mutex_;
  std::optional<runtime::Joinable> task_;
};

using ApiRunnerPtr = std::shared_ptr<ApiRunner>;

}  // namespace skarn::app::api
