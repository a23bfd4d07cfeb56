#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/support/lan_proxy_session.h"
#include "kit/values/local_proxy_settings.h"

class QSocketNotifier;

namespace app {

// Lets other devices of the local network use this machine as their HTTP
// or SOCKS5 proxy (LAN sharing): a mixed listener (HTTP proxy requests and
// SOCKS5) on the HTTP port and a SOCKS5-only listener on the SOCKS port,
// on every interface, at most 256 clients at once. Each client becomes a
// LanProxySession that connects by itself, so its connections are routed
// like any other connection of the application. Only clients of the local
// network (and this machine) are served, and never towards this machine's
// own addresses. The settings window and the panel bind to the properties.
class LanProxyServer final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ isRunning NOTIFY changed)
  Q_PROPERTY(QString address READ currentLANIP NOTIFY changed)
  Q_PROPERTY(int port READ activeHTTPPort NOTIFY changed)
  Q_PROPERTY(int socksPort READ activeSOCKSPort NOTIFY changed)
  Q_PROPERTY(int sessionCount READ activeConnectionsCount NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)

 public:
  static constexpr std::size_t kMaximumSessions = 256;

  struct Options {
    // "::" listens on every IPv4 and IPv6 address; tests bind loopback.
    std::string listenAddress = "::";
    // Lifts the refusal of loopback and own-address destinations (tests).
    bool allowHostDestinations = false;
    // This machine's LAN address for display; none gives "127.0.0.1".
    std::function<std::optional<std::string>()> lanAddress;
    Duration handshakeTimeout = std::chrono::seconds(15);
    Duration halfCloseTimeout = std::chrono::seconds(60);
  };

  explicit LanProxyServer(Scheduler& scheduler, QObject* parent = nullptr);
  LanProxyServer(Scheduler& scheduler, Options options, QObject* parent = nullptr);
  ~LanProxyServer() override;

  // Runs the server while the settings allow LAN sharing, on their ports
  // (a change of either port restarts both listeners).
  void apply(const kit::LocalProxySettings& settings);
  // Port 0 picks a free port (tests); the active ports then show it.
  void start(int httpPort, int socksPort);
  void stop();
  // Refreshes the displayed LAN address (after a network path change).
  void refreshAddress();

  bool isRunning() const { return running_; }
  QString currentLANIP() const { return QString::fromStdString(lanIP_); }
  int activeHTTPPort() const { return httpPort_; }
  int activeSOCKSPort() const { return socksPort_; }
  int activeConnectionsCount() const { return static_cast<int>(sessions_.size()); }
  // The last failure ("Invalid port: 70000", "Port 7890: Address already
  // in use"); empty while healthy.
  QString statusText() const { return QString::fromStdString(statusMessage_.value_or("")); }

 signals:
  void changed();

 private:
  struct Listener {
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
  };
  // A listening socket on `port`, or the error's description.
  std::optional<std::string> listen(Listener& listener, int& port, LanProxyInitialMode mode);
  void acceptAll(Listener& listener, LanProxyInitialMode mode);
  void closeListener(Listener& listener, const char* label);
  void sessionEnded(std::uint64_t id);

  Scheduler& scheduler_;
  Options options_;
  LanProxySessionContext context_;
  bool running_ = false;
  int httpPort_ = 7890;
  int socksPort_ = 7891;
  std::string lanIP_ = "127.0.0.1";
  std::optional<std::string> statusMessage_;
  Listener http_;
  Listener socks_;
  std::uint64_t lastSessionId_ = 0;
  std::map<std::uint64_t, std::unique_ptr<LanProxySession>> sessions_;
};

}  // namespace app
