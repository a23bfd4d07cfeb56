/*
 * Serves one proxy client: it reads a SOCKS5 or HTTP handshake, connects to the requested
 * destination and relays bytes both ways. The phases run from detect through the SOCKS5 or HTTP
 * steps to connecting and relay, and cancel() moves a session to ended. Handshake steps can be
 * repeated: need() asks for more bytes, readHandshake() adds them to buffer_, and advance() runs
 * the current step again from its start. The relay uses two Direction records, up_ towards the
 * remote and down_ towards the client, each reading a new chunk only after the last one is
 * written. No call here waits, so the methods continue through notifiers, timers and stored
 * callbacks.
 */
#include "desktop/model/support/lan_proxy_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QHostInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "desktop/model/support/lan_proxy_access.h"
#include "desktop/model/support/lan_proxy_http.h"

namespace app {
namespace {

constexpr std::size_t kSessionHandshakeRead = 4096;
constexpr std::size_t kSessionRelayChunk = 32768;
constexpr std::size_t kSessionMaxHead = 65536;

// SOCKS5 reply codes.
constexpr unsigned char kSocksSucceeded = 0, kSocksGeneralFailure = 1, kSocksNotAllowed = 2, kSocksRefused = 5,
                        kSocksCommandUnsupported = 7, kSocksAddressUnsupported = 8;

// Reads errno, so it must directly follow the failed call. An interrupted call counts as well,
// since the notifier simply fires again.
bool session_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

bool session_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow; 4 marks a byte that cannot start a
    // character.
    const std::size_t extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 4;
    // Catches a sequence cut off at the end: a lone 0xC3 wants one more byte, and 0 + 1 >= 1
    // refuses it. The added 1 lets a final ASCII byte pass.
    if (extra == 4 || i + extra >= s.size() + (extra == 0)) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

LanProxySession::LanProxySession(int clientFd, LanProxyInitialMode mode, const LanProxySessionContext& context,
                                 std::function<void(LanProxySession*)> onTerminated)
    : context_(context), mode_(mode), onTerminated_(std::move(onTerminated)), clientFd_(clientFd) {
  clientRead_ = std::make_unique<QSocketNotifier>(clientFd_, QSocketNotifier::Read);
  clientWrite_ = std::make_unique<QSocketNotifier>(clientFd_, QSocketNotifier::Write);
  // A new notifier is enabled, so both are switched off until start() has run and a step wants
  // bytes.
  clientRead_->setEnabled(false);
  clientWrite_->setEnabled(false);
  // The directions point to the descriptor members instead of copying them, because the remote one
  // is set later, in tryNextAddress().
  up_.from = &clientFd_;
  up_.to = &remoteFd_;
  up_.read = clientRead_.get();
  down_.from = &remoteFd_;
  down_.to = &clientFd_;
  down_.write = clientWrite_.get();
  connect(clientRead_.get(), &QSocketNotifier::activated, this, [this] {
    if (phase_ == Phase::relay)
      pumpRead(up_);
    else
      readHandshake();
  });
  connect(clientWrite_.get(), &QSocketNotifier::activated, this, [this] { flush(down_); });
}

LanProxySession::~LanProxySession() {
  // Dropped first, so that cancel() does not call into the owner while it is destroying this
  // session.
  onTerminated_ = nullptr;
  cancel();
  clientRead_.reset();
  clientWrite_.reset();
  remoteRead_.reset();
  remoteWrite_.reset();
  if (clientFd_ >= 0) ::close(clientFd_);
  if (remoteFd_ >= 0) ::close(remoteFd_);
}

void LanProxySession::start() {
  auto* scheduler = context_.scheduler;
  // One limit covers the whole handshake, name lookup and connecting included, until startRelay()
  // stops it. The id is forgotten first, so cancel() does not cancel a timer that has already
  // fired.
  handshakeTimer_ = scheduler->schedule(context_.handshakeTimeout, [this] {
    handshakeTimer_.reset();
    cancel();
  });
  advance();
}

// Ends the session from any phase. The phase is set before anything else, so repeated or nested
// calls return at once and the owner is told at most once, as the last step.
void LanProxySession::cancel() {
  if (phase_ == Phase::ended) return;
  phase_ = Phase::ended;
  if (handshakeTimer_) context_.scheduler->cancel(*handshakeTimer_);
  if (halfCloseTimer_) context_.scheduler->cancel(*halfCloseTimer_);
  handshakeTimer_.reset();
  halfCloseTimer_.reset();
  for (auto* n : {clientRead_.get(), clientWrite_.get(), remoteRead_.get(), remoteWrite_.get()})
    if (n) n->setEnabled(false);
  // The peers see the end now; the descriptors close with the session.
  if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
  if (remoteFd_ >= 0) ::shutdown(remoteFd_, SHUT_RDWR);
  up_.afterFlush = nullptr;
  down_.afterFlush = nullptr;
  // A pending connection or reply is dropped without being told, so its callback cannot continue a
  // session that has ended.
  connectDone_ = nullptr;
  if (auto done = std::move(onTerminated_)) done(this);
}

// ----- handshake bytes -----

bool LanProxySession::need(std::size_t n) {
  // Returns true once n bytes are buffered. Otherwise it switches reading on, or ends the session
  // if the client has finished, and the caller must return; advance() calls it again later.
  if (buffer_.size() >= n) return true;
  if (clientEnded_) {
    cancel();  // the client finished before its handshake did
    return false;
  }
  clientRead_->setEnabled(true);
  return false;
}

std::string LanProxySession::take(std::size_t n) {
  // What follows the n bytes stays buffered, so data a client sends early reaches the next step or
  // the relay.
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

void LanProxySession::readHandshake() {
  // Only need() switches reading on again. While the remote connection is being made nothing more
  // is read, which bounds buffer_.
  clientRead_->setEnabled(false);
  char chunk[kSessionHandshakeRead];
  const ssize_t n = ::recv(clientFd_, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (session_would_block()) {
      clientRead_->setEnabled(true);
      return;
    }
    cancel();
    return;
  }
  // The bytes already buffered may still complete the handshake, so the end is noted and left for
  // need() and startRelay() to act on.
  if (n == 0) clientEnded_ = true;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  advance();
}

// Steps run again from their beginning after more bytes arrive, so they must not take() anything
// before all they need is there. Other phases are left alone.
void LanProxySession::advance() {
  switch (phase_) {
    case Phase::detect:
      if (!need(1)) return;
      // SOCKS5 messages begin with the version byte 5, which no HTTP method does. On the
      // SOCKS5-only port any other first byte goes to the greeting too, and is turned away there.
      phase_ = mode_ == LanProxyInitialMode::socks5Only || buffer_[0] == 5 ? Phase::socksGreeting : Phase::httpHead;
      advance();
      return;
    case Phase::socksGreeting: socksGreeting(); return;
    case Phase::socksRequest: socksRequest(); return;
    case Phase::httpHead: httpHead(); return;
    default: return;
  }
}

// Replaces whatever down_ holds, so the previous message must have been sent in full. The callback
// runs once the socket has taken the last byte, possibly before this returns.
void LanProxySession::sendToClient(std::string bytes, std::function<void()> then) {
  down_.pending = std::move(bytes);
  down_.offset = 0;
  down_.afterFlush = std::move(then);
  flush(down_);
}

// ----- SOCKS5 -----

void LanProxySession::socksGreeting() {
  if (!need(2)) return;
  if (buffer_[0] != 5 || buffer_[1] == 0) {
    cancel();
    return;
  }
  // The second byte counts the methods that follow: 05 02 00 02 is 4 bytes long and offers methods
  // 0 and 2.
  const std::size_t length = 2 + static_cast<unsigned char>(buffer_[1]);
  if (!need(length)) return;
  const std::string greeting = take(length);
  // The search starts after the version and count. Method 0 is "no authentication", the one
  // accepted here; the reply 0xFF says that no method fits.
  const bool noAuth = greeting.find('\0', 2) != std::string::npos;
  sendToClient(std::string{5, noAuth ? '\0' : '\xff'}, [this, noAuth] {
    if (!noAuth) {
      cancel();
      return;
    }
    // The phase changes only after the reply is out. A request sent right behind the greeting is
    // already buffered, so advance() need not wait for another read.
    phase_ = Phase::socksRequest;
    advance();
  });
}

void LanProxySession::socksRequest() {
  if (!need(4)) return;
  // The request is only looked at until it is complete. The bytes are made unsigned, as a length
  // of 200 would be negative in a signed char.
  const auto b = [this](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
  if (b(0) != 5 || b(2) != 0) return sendSocksReply(kSocksGeneralFailure);
  if (b(1) != 1) return sendSocksReply(kSocksCommandUnsupported);
  std::size_t length = 0;
  switch (b(3)) {
    case 1: length = 10; break;
    case 4: length = 22; break;
    case 3:
      if (!need(5)) return;
      if (b(4) == 0) return sendSocksReply(kSocksAddressUnsupported);
      // Four leading bytes, the length byte, the name and two port bytes: "a.com" makes 4 + 1 + 5
      // + 2 = 12. The fixed lengths above are 4 + 4 + 2 and 4 + 16 + 2.
      length = b(4) + 7u;
      break;
    default: return sendSocksReply(kSocksAddressUnsupported);
  }
  if (!need(length)) return;
  const std::string request = take(length);
  const auto* r = reinterpret_cast<const unsigned char*>(request.data());
  std::string host;
  if (r[3] == 1) {
    host = std::to_string(r[4]) + "." + std::to_string(r[5]) + "." + std::to_string(r[6]) + "." + std::to_string(r[7]);
  } else if (r[3] == 4) {
    char text[46] = {};
    if (::inet_ntop(AF_INET6, r + 4, text, sizeof text)) host = text;
  } else {
    host = request.substr(5, r[4]);
    // connectRemote() hands the name to QString as UTF-8, so other bytes are refused here through
    // the empty host.
    if (!session_valid_utf8(host)) host.clear();
  }
  // The port comes high byte first: 0x01 0xBB is 256 + 187 = 443.
  const std::uint16_t port = static_cast<std::uint16_t>(r[length - 2] << 8 | r[length - 1]);
  if (host.empty() || port == 0) return sendSocksReply(kSocksGeneralFailure);
  // Set before connecting, because a refused literal address calls back before connectRemote()
  // returns, and resolved() and remoteWritable() test for this phase.
  phase_ = Phase::connecting;
  connectRemote(std::move(host), port, [this](bool ok) {
    // A refused destination is not a failed connection: code 2 says so.
    sendSocksReply(ok ? kSocksSucceeded : destinationRefused_ ? kSocksNotAllowed : kSocksRefused);
  });
}

void LanProxySession::sendSocksReply(unsigned char code) {
  sendToClient(std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}, [this, code] {
    if (code == kSocksSucceeded)
      startRelay({});
    else
      cancel();
  });
}

// ----- HTTP -----

void LanProxySession::httpHead() {
  for (;;) {
    const auto end = buffer_.find("\r\n\r\n", headScanOffset_);
    if (end != std::string::npos) {
      // The limit counts the closing empty line as well. The last read can carry a head past the
      // limit, so a complete one is checked too.
      if (end + 4 > kSessionMaxHead) {
        cancel();
        return;
      }
      // Bytes after the head, such as the start of a request body, stay in buffer_ and follow the
      // rewritten head in startRelay().
      handleHttpRequest(take(end + 4));
      return;
    }
    if (buffer_.size() >= kSessionMaxHead) {
      cancel();
      return;
    }
    // The four-byte end mark may be split between two reads, so the next search goes back three
    // bytes: with 10 bytes buffered it starts at 7.
    headScanOffset_ = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    if (!need(buffer_.size() + 1)) return;
  }
}

void LanProxySession::handleHttpRequest(std::string head) {
  const auto line = read_http_request_line(head);
  if (!line) {
    cancel();
    return;
  }
  phase_ = Phase::connecting;
  if (line->is_connect) {
    connectRemote(line->connect_target->host, line->connect_target->port, [this](bool ok) {
      if (!ok) {
        cancel();
        return;
      }
      // The relay starts only after this reply is written, since bytes from the remote use the
      // same down_ buffer and would replace it.
      sendToClient("HTTP/1.1 200 Connection Established\r\n\r\n", [this] { startRelay({}); });
    });
    return;
  }
  auto forwarded = forward_http_request(head);
  if (!forwarded) {
    cancel();
    return;
  }
  closesAfterResponse_ = forwarded->closes_after_response;
  // A lambda's captures are constant, so the head is held through a pointer that lets the callback
  // move it out.
  auto rewritten = std::make_shared<std::string>(std::move(forwarded->head));
  connectRemote(forwarded->target.host, forwarded->target.port, [this, rewritten](bool ok) {
    if (!ok) {
      cancel();
      return;
    }
    startRelay(std::move(*rewritten));
  });
}

// ----- the remote connection -----

void LanProxySession::connectRemote(std::string host, std::uint16_t port, std::function<void(bool)> done) {
  connectDone_ = std::move(done);
  remotePort_ = port;
  sockaddr_storage literal{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&literal);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&literal);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    literal.ss_family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    literal.ss_family = AF_INET6;
  }
  if (literal.ss_family != 0) {
    literalTarget_ = true;
    if (LanProxyAccess::isAllowedDestination(literal, true, context_.ownAddresses, context_.allowHostDestinations))
      candidates_.push_back(literal);
    else
      destinationRefused_ = true;
    // A refused address leaves no candidates, so this reports the failure straight away, with
    // destinationRefused_ already set for the SOCKS5 reply.
    tryNextAddress();
    return;
  }
  QHostInfo::lookupHost(QString::fromStdString(host), this, &LanProxySession::resolved);
}

void LanProxySession::resolved(const QHostInfo& info) {
  // The handshake timer may have ended the session during the lookup.
  if (phase_ != Phase::connecting) return;
  for (const QHostAddress& a : info.addresses()) {
    sockaddr_storage s{};
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    if (ok) {
      s.ss_family = AF_INET;
      // Qt gives the number in host order, while the socket address needs network order.
      reinterpret_cast<sockaddr_in&>(s).sin_addr.s_addr = htonl(v4);
    } else {
      const Q_IPV6ADDR v6 = a.toIPv6Address();
      s.ss_family = AF_INET6;
      std::memcpy(&reinterpret_cast<sockaddr_in6&>(s).sin6_addr, &v6, 16);
    }
    if (LanProxyAccess::isAllowedDestination(s, false, context_.ownAddresses, context_.allowHostDestinations))
      candidates_.push_back(s);
  }
  // Refused only when every address was: a name with one usable address
  // still connects there.
  destinationRefused_ = candidates_.empty() && !info.addresses().isEmpty();
  tryNextAddress();
}

void LanProxySession::tryNextAddress() {
  // After a failed attempt this runs inside the write notifier's own signal, so the notifiers are
  // deleted later and not on the spot.
  if (remoteFd_ >= 0) {
    remoteRead_->setEnabled(false);
    remoteRead_.release()->deleteLater();
    remoteWrite_->setEnabled(false);
    remoteWrite_.release()->deleteLater();
    ::close(remoteFd_);
    remoteFd_ = -1;
  }
  while (nextCandidate_ < candidates_.size()) {
    // The index moves on before the attempt, so an address is tried once. The port is added to a
    // copy, as the candidates carry none.
    sockaddr_storage a = candidates_[nextCandidate_++];
    socklen_t length = sizeof(sockaddr_in);
    if (a.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(a).sin_port = htons(remotePort_);
    } else {
      reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(remotePort_);
      length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // A non-blocking connect normally reports EINPROGRESS. A connection made at once takes the
    // same way, through the write notifier.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    remoteFd_ = fd;
    remoteRead_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    remoteWrite_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    remoteRead_->setEnabled(false);
    down_.read = remoteRead_.get();
    up_.write = remoteWrite_.get();
    connect(remoteRead_.get(), &QSocketNotifier::activated, this, [this] { pumpRead(down_); });
    connect(remoteWrite_.get(), &QSocketNotifier::activated, this, &LanProxySession::remoteWritable);
    return;  // the write notifier reports the outcome
  }
  connectFinished(false);
}

void LanProxySession::remoteWritable() {
  if (phase_ != Phase::connecting) {
    flush(up_);
    return;
  }
  // A socket also becomes writable when connecting failed, so the outcome has to be read from
  // SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(remoteFd_, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    tryNextAddress();
    return;
  }
  // An idle socket is nearly always writable, and the notifier would keep firing if left on.
  remoteWrite_->setEnabled(false);
  connectFinished(true);
}

void LanProxySession::connectFinished(bool ok) {
  // The callback is moved out before it runs, because it may call cancel(), which clears
  // connectDone_.
  if (auto done = std::move(connectDone_)) done(ok);
}

// ----- the relay -----

void LanProxySession::startRelay(std::string initial) {
  if (phase_ == Phase::ended) return;
  if (handshakeTimer_) context_.scheduler->cancel(*handshakeTimer_);
  handshakeTimer_.reset();
  phase_ = Phase::relay;
  // The rewritten head goes first, then what the client sent beyond its handshake, for example the
  // first bytes of its TLS session.
  up_.pending = std::move(initial) + buffer_;
  up_.offset = 0;
  up_.endOfStream = clientEnded_;
  buffer_.clear();
  // Reading from the client needs no line here: flush() switches it on once the pending bytes are
  // sent.
  remoteRead_->setEnabled(true);
  flush(up_);
}

void LanProxySession::pumpRead(Direction& d) {
  // Reading stays off until flush() has written this chunk, so a slow receiver slows the sender
  // down and memory stays bounded. It also ensures that assign() below overwrites no unsent bytes.
  d.read->setEnabled(false);
  char chunk[kSessionRelayChunk];
  const ssize_t n = ::recv(*d.from, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (session_would_block()) {
      d.read->setEnabled(true);
      return;
    }
    cancel();
    return;
  }
  if (n == 0) d.endOfStream = true;
  d.pending.assign(chunk, static_cast<std::size_t>(n));
  d.offset = 0;
  flush(d);
}

// Sends what is pending, and if the socket is full waits for the write notifier, which leads back
// here with the offset kept. Once all is sent it runs the stored callback, passes on the end of
// the stream or reads on.
void LanProxySession::flush(Direction& d) {
  if (phase_ == Phase::ended) return;
  while (d.offset < d.pending.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    const ssize_t n = ::send(*d.to, d.pending.data() + d.offset, d.pending.size() - d.offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (session_would_block()) {
        d.write->setEnabled(true);
        return;
      }
      cancel();
      return;
    }
    d.offset += static_cast<std::size_t>(n);
  }
  const bool carried = !d.pending.empty();
  d.pending.clear();
  d.offset = 0;
  d.write->setEnabled(false);
  // Moved out before the call, because the callback may itself send and store a new one, or start
  // the relay.
  if (auto then = std::move(d.afterFlush)) {
    d.afterFlush = nullptr;
    then();
    return;
  }
  if (phase_ != Phase::relay) return;
  if (carried) armHalfClose(false);
  if (phase_ != Phase::relay) return;
  if (d.endOfStream) {
    // Shutting down the write side passes the end on and leaves the other direction open. The flag
    // keeps a repeated call from counting this direction twice.
    if (!d.finished) {
      d.finished = true;
      ::shutdown(*d.to, SHUT_WR);
      finishDirection(&d == &down_);
    }
    return;
  }
  d.read->setEnabled(true);
}

void LanProxySession::finishDirection(bool towardsClient) {
  // For a plain HTTP request the end of the response is enough, even if the client keeps its side
  // open. Tunnels and upgrades wait for both ends or the half-close timer.
  if (++finishedDirections_ == 2 || (towardsClient && closesAfterResponse_)) {
    cancel();
    return;
  }
  armHalfClose(true);
}

void LanProxySession::armHalfClose(bool force) {
  // Without force a running timer is only extended. After one side ends, the other has to keep
  // carrying data: with a 60 second limit and a last chunk at 50 seconds, the session ends at 110.
  if (!force && !halfCloseTimer_) return;
  if (halfCloseTimer_) context_.scheduler->cancel(*halfCloseTimer_);
  halfCloseTimer_ = context_.scheduler->schedule(context_.halfCloseTimeout, [this] {
    halfCloseTimer_.reset();
    cancel();
  });
}

}  // namespace app
