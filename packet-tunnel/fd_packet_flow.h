#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "kit/core/error.h"
#include "packet-tunnel/packet_flow.h"

namespace corvane::tunnel {

// A packet flow over a descriptor that carries one IP packet per read and
// write: a TUN device opened with IFF_NO_PI, or a SOCK_SEQPACKET socket
// whose peer plays the system. One reader thread serves armed reads.
class FdPacketFlow final : public PacketFlow {
 public:
  static constexpr std::size_t kReadBatch = 64;

  // Takes ownership of `fd`.
  explicit FdPacketFlow(int fd);
  ~FdPacketFlow() override;

  void readPackets(ReadCompletion completion) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;
  // True once the peer closed the socket (packet-socket mode).
  bool closed() const { return closed_.load(); }

 private:
  void run();

  int fd_;
  int wake_fd_;
  std::mutex mutex_;
  ReadCompletion pending_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// Opens a TUN device (IFF_TUN | IFF_NO_PI) named `name` ("" lets the
// kernel choose); the fd and the name the kernel gave.
struct TunDevice {
  int fd = -1;
  std::string name;
  unsigned index = 0;
};
kit::Result<TunDevice> open_tun_device(const std::string& name);

}  // namespace corvane::tunnel
