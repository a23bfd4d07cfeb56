/*
 * Sends a small plain-HTTP GET over a non-blocking socket and returns the status code of the
 * answer, or an error with a code naming the stage that failed. A request parses the address,
 * resolves the host, registers its socket with the session, then connects, sends and reads, with
 * each wait measured against one deadline. The session's mutex guards the set of running sockets,
 * the cancelled ones, the invalidated flag and the request count, so another thread can interrupt
 * a request while it waits. Once a socket is registered, each way out goes through finish(), which
 * unregisters and closes it.
 */
#include "desktop/model/lifecycle/quality_probe_session.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace app {
namespace {

struct ProbeURL {
  std::string host;
  std::string port = "80";
  std::string target;  // path and query
};

std::optional<ProbeURL> parse_probe_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  // Without a slash the position is npos, so the whole rest is the authority and the target
  // becomes "/".
  auto authority = rest.substr(0, slash);
  ProbeURL out;
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty()) return std::nullopt;
  // An IPv6 address has colons of its own, so brackets mark where it ends: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    out.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      out.port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
  } else {
    out.host = authority;
  }
  if (out.host.empty() || out.port.empty()) return std::nullopt;
  // The target is copied into the request line as it is, where a space or line break would end it
  // early.
  for (char c : out.target) {
    if (c == '\r' || c == '\n' || c == ' ') return std::nullopt;
  }
  return out;
}

kit::Error probe_error(std::string code, std::string description) {
  return kit::make_error(std::move(code), std::move(description));
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, because poll() takes a negative timeout as waiting without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::shared_ptr<QualityProbeSession> QualityProbeSession::shared(bool reset) {
  static std::mutex lock;
  static std::shared_ptr<QualityProbeSession> session;
  std::lock_guard guard(lock);
  // Callers still holding the old session keep a valid object, but its get() now answers
  // "cancelled".
  if (reset && session) {
    session->invalidateAndCancel();
    session.reset();
  }
  if (!session) session = std::make_shared<QualityProbeSession>();
  return session;
}

// Interrupts the requests under way but leaves the session usable for new ones. The sockets are
// only shut down, which wakes a waiting poll(); closing them stays with the get() that opened
// them.
void QualityProbeSession::cancelRunning() {
  std::lock_guard guard(mutex_);
  for (int fd : running_) {
    cancelled_.insert(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
}

void QualityProbeSession::invalidateAndCancel() {
  std::lock_guard guard(mutex_);
  invalidated_ = true;
  for (int fd : running_) {
    cancelled_.insert(fd);
    ::shutdown(fd, SHUT_RDWR);
  }
}

std::uint64_t QualityProbeSession::requestsSent() const {
  std::lock_guard guard(mutex_);
  return sent_;
}

kit::Result<int> QualityProbeSession::get(const std::string& url, std::chrono::milliseconds timeout) {
  auto parsed = parse_probe_url(url);
  if (!parsed) return probe_error("badURL", "The probe address is not a plain-HTTP URL.");
  const auto deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(parsed->host.c_str(), parsed->port.c_str(), &hints, &found) != 0 || !found) {
    return probe_error("dnsLookupFailed", "The probe host could not be resolved.");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return probe_error("notConnectedToInternet", std::strerror(errno));
  {
    std::lock_guard guard(mutex_);
    // The flag is tested and the socket registered under one lock, so an invalidation either is
    // seen here or finds the socket in the running set.
    if (invalidated_) {
      ::close(fd);
      return probe_error("cancelled", "The probe session was replaced.");
    }
    running_.insert(fd);
    ++sent_;
  }
  // A request the session interrupted (shut down by a cancel) fails as
  // cancelled, whatever the socket then reports.
  auto was_cancelled = [&] {
    std::lock_guard guard(mutex_);
    return cancelled_.count(fd) > 0;
  };
  // Unregistering and closing happen under the same lock, since the system may reuse a closed
  // number at once and a cancel could otherwise shut down an unrelated socket.
  auto finish = [&](kit::Result<int> result) -> kit::Result<int> {
    std::lock_guard guard(mutex_);
    running_.erase(fd);
    if (cancelled_.erase(fd) > 0) result = probe_error("cancelled", "The probe was cancelled.");
    ::close(fd);
    return result;
  };
  auto wait_for = [&](short events) -> std::optional<kit::Error> {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // Tested before the poll result, because a shut-down socket also reports as ready.
    if (was_cancelled()) return probe_error("cancelled", "The probe was cancelled.");
    if (ready == 0) return probe_error("timedOut", "The probe timed out.");
    if (ready < 0) return probe_error("networkConnectionLost", std::strerror(errno));
    return std::nullopt;
  };

  if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      const bool unreachable = errno == ENETUNREACH || errno == EHOSTUNREACH;
      return finish(probe_error(unreachable ? "notConnectedToInternet" : "cannotConnectToHost", std::strerror(errno)));
    }
    if (auto failed = wait_for(POLLOUT)) return finish(*failed);
    // A writable socket only means the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return finish(probe_error("cannotConnectToHost", std::strerror(error)));
  }

  const std::string request = "GET " + parsed->target + " HTTP/1.1\r\nHost: " + parsed->host +
                              "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  while (written < request.size()) {
    // May send only part of the request, hence the offset. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE.
    const auto n = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto failed = wait_for(POLLOUT)) return finish(*failed);
      continue;
    }
    return finish(probe_error("networkConnectionLost", "The probe connection was lost."));
  }

  // Only the status line matters; the body is discarded.
  std::string head;
  // The size limit stops the reading when a server sends no line break.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    if (auto failed = wait_for(POLLIN)) return finish(*failed);
    char buffer[512];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      head.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return finish(probe_error(head.empty() ? "networkConnectionLost" : "badServerResponse",
                              "The probe connection ended before an answer."));
  }
  // "HTTP/1.x NNN ..."
  if (head.compare(0, 5, "HTTP/") != 0) return finish(probe_error("badServerResponse", "The answer is not HTTP."));
  const auto space = head.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 204" it is at 8, and 8 + 4 just fits the
  // length of 12.
  if (space == std::string::npos || space + 4 > head.size()) {
    return finish(probe_error("badServerResponse", "The answer has no status."));
  }
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (head[i] < '0' || head[i] > '9') return finish(probe_error("badServerResponse", "The answer has no status."));
    // The digits 2, 0, 4 build up as 2, 20, 204.
    status = status * 10 + (head[i] - '0');
  }
  return finish(status);
}

}  // namespace app
