/*
 * Accepts LAN proxy clients on one or two listening sockets and gives each admitted connection to
 * its own LanProxySession. Everything is driven by the Qt event loop: a read notifier on a
 * listening socket calls acceptAll(), and the session stored there under a fresh id works by
 * itself until it reports its end. apply() maps the settings to start() and stop(), and a start in
 * which either listener fails is undone as a whole. The changed() signal tells the bound
 * properties to read the state again, so fields are set before it is emitted.
 */
#include "desktop/model/support/lan_proxy_server.h"

#include "desktop/model/support/lan_proxy_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMetaObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "desktop/model/support/lan_proxy_access.h"
#include "kit/core/app_log.h"
#include "kit/policies/lan_address_resolver.h"

namespace app {
namespace {

const kit::Logger& lan_proxy_log() {
  static const kit::Logger logger(kit::LogCategory::appRuntime);
  return logger;
}

}  // namespace

LanProxyServer::LanProxyServer(Scheduler& scheduler, QObject* parent) : LanProxyServer(scheduler, Options{}, parent) {}

LanProxyServer::LanProxyServer(Scheduler& scheduler, Options options, QObject* parent)
    : QObject(parent), scheduler_(scheduler), options_(std::move(options)) {
  // The other methods call this function without testing it, so an empty one has to be replaced
  // here, before the first call below.
  if (!options_.lanAddress) options_.lanAddress = [] { return kit::LANAddressResolver().primaryIPv4Address(); };
  context_.scheduler = &scheduler_;
  context_.allowHostDestinations = options_.allowHostDestinations;
  context_.handshakeTimeout = options_.handshakeTimeout;
  context_.halfCloseTimeout = options_.halfCloseTimeout;
  lanIP_ = options_.lanAddress().value_or("127.0.0.1");
}

// Unlike stop(), this writes no log lines for the listeners and emits no changed(), as the object
// is on its way out.
LanProxyServer::~LanProxyServer() {
  closeListener(http_, nullptr);
  closeListener(socks_, nullptr);
  auto sessions = std::move(sessions_);
  sessions.clear();  // a session's destructor does not call back
}

void LanProxyServer::refreshAddress() {
  const std::string before = lanIP_;
  lanIP_ = options_.lanAddress().value_or("127.0.0.1");
  if (lanIP_ != before) {
    lan_proxy_log().info("stage=pathUpdate lan_ip_changed from=" + before + " to=" + lanIP_);
    emit changed();
  }
}

void LanProxyServer::apply(const kit::LocalProxySettings& settings) {
  lanIP_ = options_.lanAddress().value_or("127.0.0.1");
  if (settings.allowLAN) {
    // start() returns at once while the server runs, so stop() has to come first. It also ends the
    // current sessions, which means a port change disconnects the clients.
    if (running_ && (httpPort_ != settings.mixedPort || socksPort_ != settings.socksPort)) {
      stop();
      start(settings.mixedPort, settings.socksPort);
    } else if (!running_) {
      // A start that failed leaves running_ false, so the next apply() with LAN sharing allowed
      // tries again.
      start(settings.mixedPort, settings.socksPort);
    }
  } else if (running_) {
    stop();
  }
  emit changed();
}

// Returns nothing on success. The listener is filled in last, so a failure leaves it closed. The
// texts for a bad port or address begin with "Invalid", a word start() looks for to tell them from
// the system's errors.
std::optional<std::string> LanProxyServer::listen(Listener& listener, int& port, LanProxyInitialMode mode) {
  if (port < 0 || port > 65535) return LanProxyError::invalidPort(port).description();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Both pointers look at the same storage, and the family that parses decides which layout and
  // length are used.
  if (::inet_pton(AF_INET, options_.listenAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, options_.listenAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return "Invalid listen address: " + options_.listenAddress;
  }
  // Non-blocking mode lets the loop in acceptAll() end with EAGAIN instead of stalling the event
  // loop. Close-on-exec keeps the socket out of programs this process starts.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // One socket for both families on "::".
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is taken before close(), which may overwrite errno.
    const std::string error = std::strerror(errno);
    ::close(fd);
    return error;
  }
  // The system chose the port, so it is read back into the caller's variable. The length tells
  // getsockname() the size of the buffer and must cover the whole storage again.
  if (port == 0) {
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  listener.fd = fd;
  listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  // The handler keeps a reference to the listener, so it must be a member such as http_ or socks_
  // and not a local.
  connect(listener.notifier.get(), &QSocketNotifier::activated, this,
          [this, &listener, mode] { acceptAll(listener, mode); });
  return std::nullopt;
}

void LanProxyServer::start(int httpPort, int socksPort) {
  if (running_) return;
  lanIP_ = options_.lanAddress().value_or("127.0.0.1");
  // Read afresh at each start and before a listener opens, so that the first session already has
  // the list.
  context_.ownAddresses = LanProxyAccess::ownAddresses();
  int http = httpPort;
  // A listener the system refused: the log names it, its port and why.
  auto refused = [](const char* type, int port, const std::string& error) {
    lan_proxy_log().error(std::string("stage=listenerFailed type=") + type + " port=" + std::to_string(port) +
                          " error=" + error);
  };
  auto failure = listen(http_, http, LanProxyInitialMode::mixed);
  if (failure && !failure->starts_with("Invalid")) refused("Mixed/HTTP", httpPort, *failure);
  if (!failure) {
    httpPort_ = http;
    lan_proxy_log().info("stage=listenerReady type=Mixed/HTTP port=" + std::to_string(http));
    // With equal ports one listener is enough, because the mixed one recognises SOCKS5 by the
    // first byte. A second bind to the same port would fail.
    if (socksPort != httpPort) {
      int socks = socksPort;
      failure = listen(socks_, socks, LanProxyInitialMode::socks5Only);
      if (!failure) {
        socksPort_ = socks;
        lan_proxy_log().info("stage=listenerReady type=SOCKS5 port=" + std::to_string(socks));
      } else {
        if (!failure->starts_with("Invalid")) refused("SOCKS5", socksPort, *failure);
        failure = "Port " + std::to_string(socksPort) + ": " + *failure;
      }
    }
  } else if (!failure->starts_with("Invalid")) {
    failure = "Port " + std::to_string(httpPort) + ": " + *failure;
  }
  if (failure) {
    lan_proxy_log().error("stage=start failed error=" + *failure);
    // The message is set before stop(), whose changed() makes the properties read it. That signal
    // is sent only if running_ was true.
    statusMessage_ = *failure;
    running_ = true;  // so that stop() closes a listener already open
    stop();
    return;
  }
  running_ = true;
  statusMessage_.reset();
  lan_proxy_log().info("stage=start lan_ip=" + lanIP_ + " http_port=" + std::to_string(httpPort_) +
                       " socks_port=" + std::to_string(socksPort_));
  emit changed();
}

void LanProxyServer::closeListener(Listener& listener, const char* label) {
  // A closed listener is skipped, so closing twice does no harm, nor does closing one that never
  // opened.
  if (listener.fd < 0) return;
  // The notifier goes before the descriptor: the system may reuse the number, and the notifier
  // must not watch a stranger's file.
  listener.notifier.reset();
  ::close(listener.fd);
  listener.fd = -1;
  if (label) lan_proxy_log().info(std::string("stage=listenerCancelled type=") + label);
}

void LanProxyServer::stop() {
  closeListener(http_, "Mixed/HTTP");
  closeListener(socks_, "SOCKS5");
  // Cancelling calls back into sessionEnded, which only queues the release.
  for (auto& [id, session] : sessions_) session->cancel();
  // The sessions are destroyed here. The releases queued by cancel() later find their ids gone and
  // do nothing.
  sessions_.clear();
  const bool was = running_;
  running_ = false;
  lan_proxy_log().info("stage=stop completed");
  if (was) emit changed();
}

// Takes connections until accept4() has no more. Peers are checked before the limit, so a refused
// one is not reported as throttled.
void LanProxyServer::acceptAll(Listener& listener, LanProxyInitialMode mode) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: all taken; EMFILE and the like: the next readiness retries
    }
    if (!LanProxyAccess::isAllowedPeer(peer)) {
      lan_proxy_log().warning("stage=connectionRefused peer=" + LanProxyAccess::text(peer));
      ::close(fd);
      continue;
    }
    // An ended session still counts until its queued release has run. Clients beyond the limit are
    // accepted and closed at once, so they do not wait in the backlog.
    if (sessions_.size() >= kMaximumSessions) {
      lan_proxy_log().error("stage=connectionThrottled active=" + std::to_string(sessions_.size()) +
                            " max=" + std::to_string(kMaximumSessions));
      ::close(fd);
      continue;
    }
    // Ids only grow, so a late release for an old session cannot hit a newer one.
    const std::uint64_t id = ++lastSessionId_;
    auto session =
        std::make_unique<LanProxySession>(fd, mode, context_, [this, id](LanProxySession*) { sessionEnded(id); });
    // The map takes over the pointer in the next step, so a plain one is kept for start().
    auto* raw = session.get();
    sessions_.emplace(id, std::move(session));
    emit changed();
    raw->start();
  }
}

void LanProxyServer::sessionEnded(std::uint64_t id) {
  // The session is still inside its own handler: release it afterwards.
  QMetaObject::invokeMethod(
      this,
      [this, id] {
        // Nothing is erased if stop() already removed the session, and then no second change is
        // signalled.
        if (sessions_.erase(id) > 0) emit changed();
      },
      Qt::QueuedConnection);
}

}  // namespace app
