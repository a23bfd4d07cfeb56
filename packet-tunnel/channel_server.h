#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/channel/channel_socket.h"
#include "packet-tunnel/provider_host.h"

namespace corvane::tunnel {

// Serves the application channel for one provider host: every connection
// gets the current status at once and every later status and disconnect
// error; its start, stop and message frames reach the host, each message
// is answered on the connection that sent it.
class ChannelServer {
 public:
  ChannelServer(ProviderHost& host, kit::ChannelListener listener);
  ~ChannelServer();

  // Accepts until stop(); returns then.
  void run();
  void stop();

 private:
  struct Peer;
  void serve(std::shared_ptr<Peer> peer);
  void broadcast(const kit::ChannelFrame& frame);

  ProviderHost& host_;
  kit::ChannelListener listener_;
  kit::Logger log_ = kit::AppLog::logger(kit::LogCategory::tunnelRuntime);
  std::mutex mutex_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::tunnel
