/*
 * Implements two datagram sockets that a QUIC endpoint can run over. One wraps an inner socket,
 * scrambling what goes out and unscrambling what comes in. The other changes its local socket and
 * the server port over time: a send checks whether a hop is due, one reader coroutine per local
 * socket feeds a shared queue, and receive empties that queue whichever socket the data came in
 * on. No locks are taken, so calls on one object must not overlap each other or its readers.
 */
#include "skarn-lib/proxy/hysteria2/hysteria2_sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <random>

#include "skarn-lib/common/encoding/blake2b.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::hysteria2 {

namespace {
constexpr std::string_view kHysteriaSocketLog = "skarn::proxy::hysteria2";
constexpr std::size_t kHysteriaSaltLength = 8;
// Arrivals beyond this many waiting datagrams are dropped, which bounds memory when receive falls
// behind.
constexpr std::size_t kHysteriaHopQueue = 512;
}  // namespace

ErrorCode SalamanderSocket::try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) {
  auto scrambled = salamander_.obfuscate(datagram);
  return inner_->try_send(scrambled, to);
}

// Only the last segment of a run may be shorter. With segment 1200, a run of 2500 bytes splits
// into 1200, 1200 and 100, which become 1208, 1208 and 108 and go out with segment 1208. A zero
// segment, or a run that fits in one, is sent as a single datagram.
ErrorCode SalamanderSocket::try_send_run(std::span<const uint8_t> run, std::size_t segment, const Udp::endpoint& to,
                                         std::size_t& sent) {
  sent = 0;
  if (run.empty()) return {};
  if (segment == 0 || run.size() <= segment) {
    auto ec = try_send(run, to);
    if (!ec) sent = 1;
    return ec;
  }
  scrambled_.clear();
  for (std::size_t at = 0; at < run.size(); at += segment) {
    auto scrambled = salamander_.obfuscate(run.subspan(at, std::min(segment, run.size() - at)));
    scrambled_.insert(scrambled_.end(), scrambled.begin(), scrambled.end());
  }
  return inner_->try_send_run(scrambled_, segment + kHysteriaSaltLength, to, sent);
}

// Returns without error only once the batch holds a datagram; if everything received was dropped,
// it reads the inner socket again.
asio::awaitable<ErrorCode> SalamanderSocket::receive_batch(quic::ReceiveBatch& batch) {
  batch.clear();
  while (batch.empty()) {
    if (received_next_ >= received_.size()) {
      received_next_ = 0;
      if (auto ec = co_await inner_->receive_batch(received_)) co_return ec;
    }
    for (; received_next_ < received_.size(); ++received_next_) {
      const auto packet = received_.datagram(received_next_);
      const auto& from = received_.sender(received_next_);
      if (packet.size() <= kHysteriaSaltLength) {
        log::debug(kHysteriaSocketLog, "invalid salamander packet: len={}, stride={}, addr={}", packet.size(),
                   packet.size(), session::SocketAddr(from).to_string());
        continue;
      }
      auto plain = salamander_.deobfuscate(packet);
      if (!plain) continue;
      // The rest waits for the next call once the caller's batch is full.
      auto slot = batch.take_slot(from);
      // Breaking here leaves received_next_ where it is, so the next call unscrambles this same
      // packet again and nothing is lost.
      if (!slot) break;
      std::memcpy(batch.slot(*slot).data(), plain->data(), plain->size());
      batch.add(*slot, plain->size());
    }
  }
  co_return ErrorCode{};
}

// Reads the inner socket directly and ignores received_, so datagrams held there come out only
// through receive_batch. The scrambled packet lands in the caller's buffer first, which therefore
// needs room for the salt too.
asio::awaitable<IoResult> SalamanderSocket::receive(asio::mutable_buffer buffer, Udp::endpoint& from) {
  for (;;) {
    auto r = co_await inner_->receive(buffer, from);
    if (!r.ok()) co_return r;
    if (r.n <= kHysteriaSaltLength) {
      log::debug(kHysteriaSocketLog, "invalid salamander packet: len={}, stride={}, addr={}", r.n, r.n,
                 session::SocketAddr(from).to_string());
      continue;
    }
    auto* data = static_cast<uint8_t*>(buffer.data());
    auto plain = salamander_.deobfuscate(std::span<const uint8_t>(data, r.n));
    if (!plain) continue;
    std::memcpy(data, plain->data(), plain->size());
    co_return IoResult{{}, plain->size()};
  }
}

UdpHop::UdpHop(const asio::any_io_executor& executor, PortHopping ports, uint16_t reported_port,
               std::chrono::milliseconds interval)
    : executor_(executor), ports_(std::move(ports)), reported_port_(reported_port),
      interval_(interval), last_hop_(std::chrono::steady_clock::now()), port_(reported_port),
      signal_(executor) {
  // The timer never expires by itself; it serves as a wake-up that cancel() triggers for a waiting
  // receive.
  signal_.expires_at(asio::steady_timer::time_point::max());
}

UdpHop::~UdpHop() { close(); }

Result<std::shared_ptr<UdpHop>> UdpHop::create(const asio::any_io_executor& executor,
                                               PortHopping ports, uint16_t reported_port,
                                               const Udp::endpoint& server,
                                               std::chrono::milliseconds interval) {
  std::shared_ptr<UdpHop> hop(new UdpHop(executor, std::move(ports), reported_port, interval));
  // Must precede bind_socket, which picks the address family from it.
  hop->server_protocol_ = server.protocol();
  SKARN_TRY(hop->current_, hop->bind_socket());
  // The reader takes weak_from_this, so it can start only once a shared_ptr owns the object.
  hop->start_reader(hop->current_);
  return hop;
}

Result<std::shared_ptr<quic::UdpPacketSocket>> UdpHop::bind_socket() {
  // Of the server's family, so an IPv6 server is reachable after a hop.
  auto any = server_protocol_ == Udp::v6() ? Udp::endpoint(Udp::v6(), 0) : Udp::endpoint(Udp::v4(), 0);
  return quic::UdpPacketSocket::bind(executor_, any);
}

void UdpHop::start_reader(std::shared_ptr<quic::UdpPacketSocket> socket) {
  asio::co_spawn(executor_, read_into_queue(weak_from_this(), std::move(socket)), asio::detached);
}

// Holds only a weak reference while it waits, so a pending read does not keep the hop object
// alive.
asio::awaitable<void> UdpHop::read_into_queue(std::weak_ptr<UdpHop> weak,
                                              std::shared_ptr<quic::UdpPacketSocket> socket) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    Udp::endpoint from;
    auto r = co_await socket->receive(asio::buffer(buf), from);
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    if (r.ec == asio::error::connection_refused) continue;
    if (!r.ok()) co_return;  // the socket was dropped by a later hop
    if (self->queue_.size() < kHysteriaHopQueue) {
      // A reply from whichever port was drawn is relabelled, so QUIC sees one unchanging peer
      // address.
      from.port(self->reported_port_);
      self->queue_.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(r.n)), from);
      self->signal_.cancel();
    }
  }
}

// Runs only from try_send, so an idle connection does not hop, and a long pause leads to one hop,
// not several. With a 30 s interval and steady sending, a socket replaced at 30 s is closed at
// about 60 s.
void UdpHop::hop_if_due() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_hop_ < interval_) return;
  // Set before binding, so a failed bind keeps the current socket and port and is retried only
  // after another full interval.
  last_hop_ = now;
  log::trace(kHysteriaSocketLog, "port hopping");
  auto fresh = bind_socket();
  if (!fresh) {
    log::error(kHysteriaSocketLog, "port hopping err {}", fresh.error().display());
    return;
  }
  // The socket before the previous one has had a whole interval of grace.
  if (previous_) previous_->close();
  static thread_local std::mt19937 rng{std::random_device{}()};
  port_ = ports_.draw(rng);
  previous_ = std::move(current_);
  current_ = std::move(fresh).value();
  ++hops_;
  start_reader(current_);
}

ErrorCode UdpHop::try_send(std::span<const uint8_t> datagram, const Udp::endpoint& to) {
  if (closed_) return asio::error::bad_descriptor;
  hop_if_due();
  // The port in the caller's address is ignored; only the host is used.
  Udp::endpoint target(to.address(), port_);
  return current_->try_send(datagram, target);
}

asio::awaitable<ErrorCode> UdpHop::wait_writable() {
  // The copy keeps this socket alive if a hop replaces current_ during the wait.
  auto socket = current_;
  co_return co_await socket->wait_writable();
}

// Datagrams already queued are still delivered after close; the abort error comes once the queue
// is empty. One longer than the buffer is cut to fit.
asio::awaitable<IoResult> UdpHop::receive(asio::mutable_buffer buffer, Udp::endpoint& from) {
  auto keep = shared_from_this();
  while (queue_.empty()) {
    if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
    co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto [data, source] = std::move(queue_.front());
  queue_.pop_front();
  std::size_t n = std::min(buffer.size(), data.size());
  std::memcpy(buffer.data(), data.data(), n);
  from = source;
  co_return IoResult{{}, n};
}

Udp::endpoint UdpHop::local_endpoint() const { return current_->local_endpoint(); }

void UdpHop::close() {
  if (closed_) return;
  // Set before the cancel, so a woken receive sees it and stops waiting. The null checks cover a
  // create whose first bind failed.
  closed_ = true;
  if (current_) current_->close();
  if (previous_) previous_->close();
  signal_.cancel();
}

}  // namespace skarn::proxy::hysteria2
