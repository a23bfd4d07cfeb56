// The reachability probe: a plain TCP connect, nothing sent, timed on the
// monotonic clock and bounded by its deadline.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/selection/proxy_latency_model.h"

namespace app {
namespace {

// Tries each address of the host until one connects or the deadline passes.
std::optional<std::uint32_t> connect_within(const std::string& host, std::uint16_t port, std::uint32_t deadlineMs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(deadlineMs);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<std::uint32_t> out;
  for (addrinfo* a = found; a && !out && Clock::now() < deadline; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      rc = left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 ? 0 : -1;
      if (rc == 0) {
        int error = 0;
        socklen_t len = sizeof error;
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? 0 : -1;
      }
    }
    if (rc == 0) {
      auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      out = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(elapsed / 1'000'000));
    }
    close(fd);
  }
  freeaddrinfo(found);
  return out;
}

}  // namespace

Task<std::optional<std::uint32_t>> probe_tcp_latency(Scheduler& scheduler, std::string host, std::uint16_t port,
                                                     std::uint32_t deadlineMs) {
  auto work = [host = std::move(host), port, deadlineMs] { return connect_within(host, port, deadlineMs); };
  co_return co_await runDetached(scheduler, std::move(work));
}

}  // namespace app
