/*
 * Accepts connections from a listener, gives each one a thread that turns its frames into host
 * calls, and sends the host's status and error changes to the connected peers. The constructor
 * registers the observers, run() blocks in accept until stop() closes the listener, and the
 * destructor ends and joins the serving threads. mutex_ guards the peer and thread lists, which
 * run(), serve(), broadcast() and the destructor share.
 */
#include "packet-tunnel/channel_server.h"

#include <algorithm>

namespace corvane::tunnel {

struct ChannelServer::Peer {
  explicit Peer(kit::ChannelConnection c) : connection(std::move(c)) {}
  kit::ChannelConnection connection;
};

ChannelServer::ChannelServer(ProviderHost& host, kit::ChannelListener listener)
    : host_(host), listener_(std::move(listener)) {
  // Errors pushed from here carry id 0, while the answer to a query in serve() repeats the id of
  // that query.
  host_.observe([this](const kit::ChannelStatus& status) { broadcast(kit::status_frame(status)); },
                [this](const std::optional<kit::Error>& error) {
                  broadcast(kit::disconnect_error_frame(0, kit::ChannelDisconnectError{error}));
                });
}

ChannelServer::~ChannelServer() {
  // The observers capture this, so they are cleared before anything else is taken down.
  host_.clear_observers();
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& p : peers_) p->connection.shutdown();
    // The threads are moved out and joined without the lock, because serve() takes mutex_ to
    // remove its peer as it ends; joining under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ChannelServer::stop() { listener_.close(); }

void ChannelServer::broadcast(const kit::ChannelFrame& frame) {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mutex_);
    // Copying the list keeps each peer alive during its send, and a slow send does not block
    // accepting or removing peers.
    peers = peers_;
  }
  for (auto& p : peers) (void)p->connection.send(frame);
}

void ChannelServer::run() {
  log_.info("stage=channel listening path=" + listener_.path().string());
  for (;;) {
    auto connection = listener_.accept();
    if (!connection.ok()) {
      // A closed listener is the normal end after stop() and is not logged; another accept error
      // is logged and also ends the loop.
      if (connection.error().code != "channelClosed") log_.error("stage=channel acceptFailed error=" + connection.error().description);
      return;
    }
    auto peer = std::make_shared<Peer>(std::move(*connection));
    log_.info("stage=channel connected pid=" + std::to_string(peer->connection.peer_pid()));
    std::lock_guard lock(mutex_);
    peers_.push_back(peer);
    threads_.emplace_back([this, peer] { serve(peer); });
  }
}

void ChannelServer::serve(std::shared_ptr<Peer> peer) {
  (void)peer->connection.send(kit::status_frame(host_.status()));
  for (;;) {
    auto frame = peer->connection.receive();
    if (!frame.ok()) {
      if (frame.error().code != "channelClosed") log_.error("stage=channel readFailed error=" + frame.error().description);
      break;
    }
    if (!frame->has_value()) continue;
    const auto& f = **frame;
    switch (f.type) {
      case kit::ChannelFrameType::start: {
        auto start = kit::ChannelPayloadCodec::decodeStart(f.payload);
        if (!start.ok()) {
          log_.error("stage=channel badStart error=" + start.error().description);
          break;
        }
        std::thread([this, start = std::move(*start)] { host_.start(start); }).detach();
        break;
      }
      case kit::ChannelFrameType::stop: {
        auto stop = kit::ChannelPayloadCodec::decodeStop(f.payload);
        // A stop whose payload does not decode still stops the host, with reason 0.
        const std::uint32_t reason = stop.ok() ? stop->reason : 0;
        std::thread([this, reason] { host_.stop(reason); }).detach();
        break;
      }
      case kit::ChannelFrameType::message: {
        // The answer may come after the connection has ended: the weak pointer then finds no peer
        // and the answer is dropped. The id is copied because f refers to a frame that lasts only
        // for this pass of the loop.
        std::weak_ptr<Peer> weak = peer;
        const std::uint32_t id = f.id;
        host_.message(f.payload, [weak, id](std::optional<kit::Bytes> bytes) {
          if (auto p = weak.lock()) (void)p->connection.send(kit::reply_frame(id, kit::ChannelReply{std::move(bytes)}));
        });
        break;
      }
      case kit::ChannelFrameType::disconnectError:
        (void)peer->connection.send(kit::disconnect_error_frame(f.id, {host_.lastDisconnectError()}));
        break;
      default: log_.error("stage=channel unexpectedFrame type=" + std::to_string(static_cast<int>(f.type))); break;
    }
  }
  std::lock_guard lock(mutex_);
  peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
}

}  // namespace corvane::tunnel
