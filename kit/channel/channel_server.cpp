/*
 * Keeps a provider's status and last error and serves them to the applications connected to the
 * channel. A change enters through set_status or report_error, which store it under the board's
 * mutex and then call the observers; the server's observers broadcast it to every listed peer. In
 * the other direction run accepts connections and gives each a thread in serve, which turns
 * incoming frames into host calls. The server's own mutex guards the peer and thread lists.
 * Tearing down means clearing the observers, ending the accept, shutting the peers down and then
 * joining their threads.
 */
#include "kit/channel/channel_server.h"

#include <algorithm>

namespace kit {

ChannelStatus ChannelStatusBoard::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<Error> ChannelStatusBoard::lastDisconnectError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void ChannelStatusBoard::observe(StatusObserver status, ErrorObserver error) {
  std::lock_guard lock(mutex_);
  observers_.emplace_back(std::move(status), std::move(error));
}

void ChannelStatusBoard::clear_observers() {
  std::lock_guard lock(mutex_);
  observers_.clear();
}

// Returns at once if the status already matches, and false when the timeout passes first. It sees
// only the status in force when it wakes, so a brief one can go unnoticed.
bool ChannelStatusBoard::wait_for(ProviderStatus wanted, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return status_.status == wanted; });
}

void ChannelStatusBoard::set_status(ProviderStatus status) {
  ChannelStatus now;
  // Observers are copied under the lock and called after it is released: they may call back into
  // status() or lastDisconnectError(), which take the same non-recursive mutex and would deadlock.
  std::vector<std::pair<StatusObserver, ErrorObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    if (status_.status == status) return;
    status_.status = status;
    // The date marks the first connect of a session. Going connected, reasserting, connected keeps
    // the original date; any status other than those two clears it, so the next connect gets a new
    // one.
    if (status == ProviderStatus::connected && !status_.connectedDate) status_.connectedDate = now_date();
    if (status != ProviderStatus::connected && status != ProviderStatus::reasserting) status_.connectedDate.reset();
    now = status_;
    observers = observers_;
  }
  log_.info("stage=tunnelStatus status=" + std::string(provider_status_name(status)));
  for (auto& [on_status, on_error] : observers)
    if (on_status) on_status(now);
  // Last: a waiter woken here finds the change logged and told.
  changed_.notify_all();
}

void ChannelStatusBoard::report_error(const std::optional<Error>& error) {
  std::vector<std::pair<StatusObserver, ErrorObserver>> observers;
  {
    std::lock_guard lock(mutex_);
    last_error_ = error;
    observers = observers_;
  }
  // An empty error only clears the stored one, as before a new start or after a clean stop;
  // observers hear about real errors alone.
  if (!error) return;
  for (auto& [on_status, on_error] : observers)
    if (on_error) on_error(error);
}

struct ChannelServer::Peer {
  explicit Peer(ChannelConnection c) : connection(std::move(c)) {}
  ChannelConnection connection;
};

ChannelServer::ChannelServer(ChannelHost& host, ChannelListener listener, Logger logger)
    : host_(host), listener_(std::move(listener)), log_(logger) {
  host_.observe([this](const ChannelStatus& status) { broadcast(status_frame(status)); },
                [this](const std::optional<Error>& error) {
                  broadcast(disconnect_error_frame(0, ChannelDisconnectError{error}));
                });
}

ChannelServer::~ChannelServer() {
  // Observers go first because they hold this server's address. This empties the host's whole
  // list, including an observer added by stop_server_after_failure.
  host_.clear_observers();
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : peers_) p->connection.shutdown();
    // The threads are joined after the lock is released, since each one needs this mutex at the
    // end of serve to take its peer off the list.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ChannelServer::stop() { listener_.close(); }

// The check runs when the status changes, so the host must report the error before it sets
// disconnected; the other way round the server would not stop. Both references are kept in the
// observer and must outlive it.
void stop_server_after_failure(ChannelHost& host, ChannelServer& server) {
  host.observe(
      [&host, &server](const ChannelStatus& status) {
        if (status.status == ProviderStatus::disconnected && host.lastDisconnectError()) server.stop();
      },
      nullptr);
}

void ChannelServer::broadcast(const ChannelFrame& frame) {
  // Sending from a copy keeps a slow peer from holding the mutex, and the shared pointers keep a
  // peer alive if its thread ends meanwhile.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mutex_);
    peers = peers_;
  }
  for (auto& p : peers) (void)p->connection.send(frame);
}

void ChannelServer::run() {
  log_.info("stage=channel listening path=" + listener_.path().string());
  for (;;) {
    auto connection = listener_.accept();
    if (!connection.ok()) {
      if (connection.error().code != "channelClosed") log_.error("stage=channel acceptFailed error=" + connection.error().description);
      return;
    }
    auto peer = std::make_shared<Peer>(std::move(*connection));
    log_.info("stage=channel connected pid=" + std::to_string(peer->connection.peer_pid()));
    std::lock_guard lock(mutex_);
    // The peer is listed before its thread starts, so the removal at the end of serve finds it.
    peers_.push_back(peer);
    threads_.emplace_back([this, peer] { serve(peer); });
  }
}

void ChannelServer::serve(std::shared_ptr<Peer> peer) {
  (void)peer->connection.send(status_frame(host_.status()));
  for (;;) {
    auto frame = peer->connection.receive();
    if (!frame.ok()) {
      if (frame.error().code != "channelClosed") log_.error("stage=channel readFailed error=" + frame.error().description);
      break;
    }
    if (!frame->has_value()) continue;
    const auto& f = **frame;
    switch (f.type) {
      case ChannelFrameType::start: {
        auto start = ChannelPayloadCodec::decodeStart(f.payload);
        if (!start.ok()) {
          log_.error("stage=channel badStart error=" + start.error().description);
          // This leaves the switch only; the connection stays open and goes on reading.
          break;
        }
        std::thread([this, start = std::move(*start)] { host_.start(start); }).detach();
        break;
      }
      case ChannelFrameType::stop: {
        auto stop = ChannelPayloadCodec::decodeStop(f.payload);
        // A stop whose payload cannot be read still stops the tunnel, with reason 0.
        const std::uint32_t reason = stop.ok() ? stop->reason : 0;
        std::thread([this, reason] { host_.stop(reason); }).detach();
        break;
      }
      case ChannelFrameType::message: {
        // The host may answer long after the peer has gone. The weak pointer drops such a reply
        // instead of keeping the connection open, and the id is copied because the frame lasts
        // only for this turn of the loop.
        std::weak_ptr<Peer> weak = peer;
        const std::uint32_t id = f.id;
        host_.message(f.payload, [weak, id](std::optional<Bytes> bytes) {
          if (auto p = weak.lock()) (void)p->connection.send(reply_frame(id, ChannelReply{std::move(bytes)}));
        });
        break;
      }
      case ChannelFrameType::disconnectError:
        (void)peer->connection.send(disconnect_error_frame(f.id, {host_.lastDisconnectError()}));
        break;
      default: log_.error("stage=channel unexpectedFrame type=" + std::to_string(static_cast<int>(f.type))); break;
    }
  }
  std::lock_guard lock(mutex_);
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

}  // namespace kit
