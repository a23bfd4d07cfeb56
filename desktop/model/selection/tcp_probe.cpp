// The reachability probe: a plain TCP connect, nothing sent, timed on the
// monotonic clock and bounded by its deadline. While the packet tunnel
// carries the system's traffic the probe's socket is tied to the physical
// uplink, so the figure is the node's own and not the tunnel's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/selection/proxy_latency_model.h"

namespace app {
namespace {

// A packet tunnel's interface has no link-layer header (WireGuard's
// neither): the kind of interface an uplink never is.
bool is_tunnel_interface(std::string_view name) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
  const bool tunnel = ioctl(fd, SIOCGIFHWADDR, &request) == 0 && request.ifr_hwaddr.sa_family == ARPHRD_NONE;
  close(fd);
  return tunnel;
}

// Ties the socket to the device; without the right to (an older kernel
// asks for it), binds it to the device's own address of the family, which
// the system's source routing mostly keeps on that device.
void keep_on_device(int fd, int family, const std::string& device) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) == 0) return;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != family || device != a->ifa_name) continue;
    sockaddr_storage local{};
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&local, a->ifa_addr, size);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    } else {
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), size) == 0) break;
  }
  freeifaddrs(list);
}

}  // namespace

std::optional<std::string> uplink_from_route_table(std::string_view table,
                                                   const std::function<bool(std::string_view)>& isTunnel) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the heading
  std::optional<std::string> best;
  long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, mask;
    unsigned flags = 0;
    long refs = 0, use = 0, metric = 0;
    if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric >> mask)) {
      continue;
    }
    constexpr unsigned kRouteUp = 0x1;
    if (destination != "00000000" || mask != "00000000" || !(flags & kRouteUp)) continue;
    if (isTunnel(name)) continue;
    if (!best || metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

std::optional<std::string> physical_uplink_interface() {
  // The calling thread's own network view.
  std::ifstream in("/proc/thread-self/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return uplink_from_route_table(text.str(), is_tunnel_interface);
}

TcpProbeResult tcp_connect_latency(const std::string& host, std::uint16_t port, std::uint32_t deadlineMs,
                                   const std::optional<std::string>& device) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(deadlineMs);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  TcpProbeResult out;
  // A refusal only when every address tried turned the connection down: one
  // that stayed silent makes the whole probe a time-out.
  bool anyTried = false, allRefused = true;
  for (addrinfo* a = found; a && !out.milliseconds && Clock::now() < deadline; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (device) keep_on_device(fd, a->ai_family, *device);
    anyTried = true;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && error == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && poll(&p, 1, static_cast<int>(left)) == 1) {
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      } else {
        error = ETIMEDOUT;
      }
    }
    if (error == 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      out.milliseconds = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(elapsed / 1'000'000));
    } else if (error != ECONNREFUSED) {
      allRefused = false;
    }
    close(fd);
  }
  freeaddrinfo(found);
  out.refused = !out.milliseconds && anyTried && allRefused;
  return out;
}

Task<TcpProbeResult> probe_tcp_latency(Scheduler& scheduler, std::string host, std::uint16_t port,
                                       std::uint32_t deadlineMs, bool excludeVirtual) {
  auto work = [host = std::move(host), port, deadlineMs, excludeVirtual] {
    // No uplink known (no default route besides the tunnel's): the probe
    // goes where the system routes it.
    const auto device = excludeVirtual ? physical_uplink_interface() : std::nullopt;
    return tcp_connect_latency(host, port, deadlineMs, device);
  };
  co_return co_await runDetached(scheduler, std::move(work));
}

}  // namespace app
