#pragma once

#include <sys/socket.h>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/runtime/scheduler.h"

class QSocketNotifier;
class QHostInfo;

namespace app {

enum class LanProxyInitialMode { mixed, socks5Only };

// What every session of one server shares: its clock, where a session may
// connect, and the session's timings.
struct LanProxySessionContext {
  Scheduler* scheduler = nullptr;
  std::vector<std::string> ownAddresses;
  bool allowHostDestinations = false;
  Duration handshakeTimeout = std::chrono::seconds(15);
  Duration halfCloseTimeout = std::chrono::seconds(60);
};

// One LAN client: reads its SOCKS5 or HTTP proxy handshake, connects to
// the host it asked for and relays bytes both ways until both sides have
// finished. Each direction holds at most one chunk (32 KiB) in flight: a
// slow reader stops the other side's reads rather than filling memory. A
// client must reach the relay within the handshake timeout; once one
// direction has finished, the session ends after the half-close timeout
// without traffic. Everything runs on the thread of the Qt event loop.
class LanProxySession final : public QObject {
  Q_OBJECT

 public:
  // Takes the accepted, non-blocking client socket. `onTerminated` runs
  // exactly once, when the session ends (inside one of its own handlers:
  // the owner releases it later, not from the callback).
  LanProxySession(int clientFd, LanProxyInitialMode mode, const LanProxySessionContext& context,
                  std::function<void(LanProxySession*)> onTerminated);
  ~LanProxySession() override;

  void start();
  // Ends the session: both connections shut, timers cancelled. Idempotent.
  void cancel();
  bool isCancelled() const { return phase_ == Phase::ended; }

 private:
  enum class Phase { detect, socksGreeting, socksRequest, httpHead, connecting, relay, ended };
  // One relay direction: bytes read from `from` wait in `pending` until
  // `to` has taken them.
  struct Direction {
    int* from = nullptr;
    int* to = nullptr;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
    std::string pending;
    std::size_t offset = 0;
    bool endOfStream = false;
    bool finished = false;
    // Runs once `pending` has gone out (the handshake's replies).
    std::function<void()> afterFlush;
  };

  void advance();
  // Whether `n` handshake bytes are buffered; otherwise asks for more (or
  // ends the session when the client has finished sending).
  bool need(std::size_t n);
  std::string take(std::size_t n);
  void readHandshake();

  void socksGreeting();
  void socksRequest();
  void sendSocksReply(unsigned char code);
  void httpHead();
  void handleHttpRequest(std::string head);

  void sendToClient(std::string bytes, std::function<void()> then);
  void connectRemote(std::string host, std::uint16_t port, std::function<void(bool)> done);
  void resolved(const QHostInfo& info);
  void tryNextAddress();
  void remoteWritable();
  void connectFinished(bool ok);

  void startRelay(std::string initial);
  void pumpRead(Direction& d);
  void flush(Direction& d);
  void finishDirection(bool towardsClient);
  void armHalfClose(bool force);

  LanProxySessionContext context_;
  LanProxyInitialMode mode_;
  std::function<void(LanProxySession*)> onTerminated_;
  Phase phase_ = Phase::detect;

  int clientFd_ = -1;
  int remoteFd_ = -1;
  std::unique_ptr<QSocketNotifier> clientRead_, clientWrite_, remoteRead_, remoteWrite_;
  Direction up_;    // client to remote
  Direction down_;  // remote to client

  std::string buffer_;  // handshake bytes not yet consumed
  bool clientEnded_ = false;
  std::size_t headScanOffset_ = 0;
  bool closesAfterResponse_ = false;
  int finishedDirections_ = 0;

  std::uint16_t remotePort_ = 0;
  bool literalTarget_ = false;
  bool destinationRefused_ = false;
  std::vector<sockaddr_storage> candidates_;
  std::size_t nextCandidate_ = 0;
  std::function<void(bool)> connectDone_;

  std::optional<Scheduler::TimerId> handshakeTimer_;
  std::optional<Scheduler::TimerId> halfCloseTimer_;
};

}  // namespace app
