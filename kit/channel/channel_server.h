#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>

#include "kit/channel/channel_frame.h"
#include "kit/channel/channel_socket.h"
#include "kit/core/app_log.h"

namespace kit {

// What a channel server serves: a provider behind the system's service
// (status, start, stop and messages).
class ChannelHost {
 public:
  using StatusObserver = std::function<void(const ChannelStatus&)>;
  using ErrorObserver = std::function<void(const std::optional<Error>&)>;
  using MessageCompletion = std::function<void(std::optional<Bytes>)>;
  virtual ~ChannelHost() = default;

  virtual void start(const ChannelStart& start) = 0;
  // The reason's raw value (0 none, 1 user initiated, 2 provider failed).
  virtual void stop(std::uint32_t reason) = 0;
  virtual void message(Bytes request, MessageCompletion completion) = 0;
  virtual ChannelStatus status() const = 0;
  virtual std::optional<Error> lastDisconnectError() const = 0;
  // Observers are called on the thread of the change, in order.
  virtual void observe(StatusObserver status, ErrorObserver error) = 0;
  virtual void clear_observers() = 0;
};

// The status side of a channel host: the status with its connected date,
// the last disconnect error, and the observers told about every change.
class ChannelStatusBoard : public ChannelHost {
 public:
  explicit ChannelStatusBoard(Logger logger) : log_(logger) {}
  ChannelStatus status() const override;
  std::optional<Error> lastDisconnectError() const override;
  void observe(StatusObserver status, ErrorObserver error) override;
  void clear_observers() override;
  // True once the status is `wanted` (tests and the command line).
  bool wait_for(ProviderStatus wanted, std::chrono::milliseconds timeout) const;

 protected:
  void set_status(ProviderStatus status);
  // Keeps `error` as the last disconnect error and tells the observers.
  void report_error(const std::optional<Error>& error);

  Logger log_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ChannelStatus status_{ProviderStatus::disconnected, std::nullopt};
  std::optional<Error> last_error_;
  std::vector<std::pair<StatusObserver, ErrorObserver>> observers_;
};

// Serves the application channel for one host: every connection
// gets the current status at once and every later status and disconnect
// error; its start, stop and message frames reach the host, each message
// is answered on the connection that sent it.
class ChannelServer {
 public:
  ChannelServer(ChannelHost& host, ChannelListener listener, Logger logger);
  ~ChannelServer();

  // Accepts until stop(); returns then.
  void run();
  void stop();

 private:
  struct Peer;
  void serve(std::shared_ptr<Peer> peer);
  void broadcast(const ChannelFrame& frame);

  ChannelHost& host_;
  ChannelListener listener_;
  Logger log_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
};

// A provider program ends with its tunnel's failure: once `host` reports
// disconnected with a last disconnect error (a start that failed, a tunnel
// that failed while up), `server` stops, so the program (and its crash
// guard) ends instead of running on idle. Call it after the server was
// made: the server, the earlier observer, has told its peers the status
// and the error by then. A stop the user asked for leaves it running.
void stop_server_after_failure(ChannelHost& host, ChannelServer& server);

}  // namespace kit
