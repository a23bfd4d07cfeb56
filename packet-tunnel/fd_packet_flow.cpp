#include "packet-tunnel/fd_packet_flow.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kit/core/error.h"

namespace corvane::tunnel {

FdPacketFlow::FdPacketFlow(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { run(); });
}

FdPacketFlow::~FdPacketFlow() {
  stopping_ = true;
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
  reader_.join();
  ::close(wake_fd_);
  ::close(fd_);
}

void FdPacketFlow::readPackets(ReadCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(completion);
  }
  std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof(one));
}

void FdPacketFlow::run() {
  std::vector<std::uint8_t> buffer(65536);
  while (!stopping_) {
    bool armed;
    {
      std::lock_guard lock(mutex_);
      armed = static_cast<bool>(pending_);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, static_cast<short>(armed && !closed_ ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      (void)::read(wake_fd_, &v, sizeof(v));
    }
    if (!armed || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    std::vector<Packet> packets;
    std::vector<int> protocols;
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) closed_ = true;
        break;
      }
      if (n == 0) {
        closed_ = true;
        break;
      }
      packets.emplace_back(buffer.begin(), buffer.begin() + n);
      protocols.push_back((buffer[0] >> 4) == 6 ? kProtocolIPv6 : kProtocolIPv4);
    }
    if (packets.empty()) continue;
    ReadCompletion completion;
    {
      std::lock_guard lock(mutex_);
      completion = std::move(pending_);
      pending_ = nullptr;
    }
    if (completion) completion(std::move(packets), std::move(protocols));
  }
}

bool FdPacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>&) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    for (;;) {
      ssize_t n = ::write(fd_, packets[i].data(), packets[i].size());
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (i == 0) return false;  // refused whole: the caller retries the batch
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0) continue;
      }
      break;  // the packet is lost, as a full device would lose it
    }
  }
  return true;
}

kit::Result<TunDevice> open_tun_device(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return kit::make_error("tunUnavailable", std::string("/dev/net/tun cannot be opened: ") + std::strerror(errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    int err = errno;
    ::close(fd);
    return kit::make_error("tunUnavailable", std::string("The TUN device cannot be created: ") + std::strerror(err));
  }
  TunDevice d;
  d.fd = fd;
  d.name = req.ifr_name;
  d.index = ::if_nametoindex(req.ifr_name);
  return d;
}

}  // namespace corvane::tunnel
