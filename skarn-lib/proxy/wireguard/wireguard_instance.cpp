/*
 * Runs one WireGuard tunnel between a datagram socket and a device that takes and produces IP
 * packets. Four coroutines share the Loops state on one strand: one receives and decrypts, one
 * sends what is queued, one drives the protocol's timers and one runs the device. Datagrams go
 * through take(), which filters the decrypted packets before the device gets them; the device's
 * own packets come back through forward(), which seals them into the send queue. Only the failure
 * text, under a mutex, and the atomic session count are meant for other threads. The receive
 * loop's end shuts the other loops down.
 */
#include "skarn-lib/proxy/wireguard/wireguard_instance.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/wireguard/noise_messages.h"
#include "skarn-lib/proxy/wireguard/udp_peer_socket.h"
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"
#include "skarn-netstack/endpoint.h"
#include "skarn-netstack/packet/describe.h"

namespace skarn::proxy::wireguard {
namespace {

constexpr const char* kTunnelLog = "skarn::proxy::wireguard::tunnel";
// No UDP datagram is longer, since its length field has 16 bits.
constexpr size_t kTunnelBuffer = 65535;
// Messages waiting for the endpoint; beyond them packets are dropped.
constexpr size_t kTunnelChannelSize = 1024;
// A transport message around an IP packet: header, padding, tag.
constexpr size_t kMessageOverhead = 16 + 15 + 16;
// Sent messages' buffers kept for the next ones: a burst's worth.
constexpr size_t kSpareMessages = 256;
// Datagrams taken from the socket in one system call.
constexpr size_t kReceiveBatch = 64;
// The smallest receive slot: room for any handshake message and a packet
// of the common 1500-byte paths even when our own MTU is set lower.
constexpr size_t kMinDatagramSlot = 2048;

// Reads a big-endian 16-bit number, so 0x01 0x2c gives 300. The caller checks that both bytes
// exist.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

// Compares the whole bytes of the prefix first, then the remaining bits under a mask. Host bits
// set in the configured address don't matter, because both sides are masked. A prefix of 0 matches
// every address of the same family.
bool AllowedNetwork::contains(const IpAddr& ip) const {
  if (ip.v6 != address.v6) return false;
  // The cap keeps the byte index inside the address even when the prefix is too long for its
  // family.
  const size_t bits = std::min<size_t>(prefix, ip.size() * 8);
  for (size_t i = 0; i < bits / 8; ++i) {
    if (ip.bytes[i] != address.bytes[i]) return false;
  }
  if (bits % 8) {
    const uint8_t mask = uint8_t(0xff << (8 - bits % 8));
    if ((ip.bytes[bits / 8] & mask) != (address.bytes[bits / 8] & mask)) return false;
  }
  return true;
}

// One bad entry fails the whole list. Without a slash the entry is a single host, with prefix 32
// or 128.
Result<std::vector<AllowedNetwork>> parse_allowed_ips(const std::vector<std::string>& texts) {
  std::vector<AllowedNetwork> out;
  for (const auto& text : texts) {
    const auto slash = text.find('/');
    AllowedNetwork n;
    bool ok = IpAddr::parse(text.substr(0, slash), n.address);
    if (ok) {
      const int max = n.address.v6 ? 128 : 32;
      int prefix = max;
      if (slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        ok = !digits.empty() && digits.size() <= 3 &&
             digits.find_first_not_of("0123456789") == std::string::npos && (prefix = std::stoi(digits)) <= max;
      }
      n.prefix = uint8_t(prefix);
    }
    if (!ok) return io_error(IoKind::InvalidInput, "invalid allowed ip: invalid IP address syntax");
    out.push_back(n);
  }
  return out;
}

// Accepts a packet only when its lengths are consistent and its destination is the device's own
// address, then picks TCP or UDP from the protocol byte. Everything else, ICMP included, is
// Unknown.
RouteKind route_protocol(std::span<const uint8_t> p, const IpAddr& ipv4, const std::optional<IpAddr>& ipv6) {
  if (p.empty()) return RouteKind::Unknown;
  const uint8_t version = p[0] >> 4;
  uint8_t protocol = 0;
  if (version == 6) {
    // The 40 bytes of the fixed header are checked first, so the payload length at offset 4 is
    // read only when it is there. Bytes after the stated payload are tolerated.
    if (p.size() < 40 || p.size() < 40u + be16(&p[4]) || !ipv6) return RouteKind::Unknown;
    if (std::memcmp(&p[24], ipv6->bytes.data(), 16) != 0) return RouteKind::Unknown;
    // This is the first next-header value only: a packet with extension headers before TCP or UDP
    // ends up as Unknown.
    protocol = p[6];
  } else if (version == 4) {
    // The low four bits count 4-byte words: a first byte of 0x45 means 5 * 4 = 20 bytes, the
    // smallest valid header.
    const size_t header = size_t(p[0] & 0x0f) * 4;
    if (p.size() < 20 || header < 20 || header > p.size()) return RouteKind::Unknown;
    const size_t total = be16(&p[2]);
    if (total < header || total > p.size()) return RouteKind::Unknown;
    if (std::memcmp(&p[16], ipv4.bytes.data(), 4) != 0) return RouteKind::Unknown;
    protocol = p[9];
  } else {
    return RouteKind::Unknown;
  }
  if (protocol == 6) return RouteKind::Tcp;
  if (protocol == 17) return RouteKind::Udp;
  return RouteKind::Unknown;
}

// The tunnel's state shared by its loops; everything on the strand.
struct WireguardInstance::Loops {
  // The member order counts here: batched looks into peer, so peer has to be declared, and thereby
  // initialized, before it. With an MTU of 1420 message_size is at least 1420 + 47 = 1467 bytes.
  Loops(asio::strand<asio::any_io_executor> strand, const TunnelConfig& config, ProxyDatagramPtr socket)
      : noise(config.noise),
        peer(std::move(socket)),
        batched(dynamic_cast<UdpPeerSocket*>(peer.get())),
        endpoint(config.endpoint),
        allowed(config.allowed_ips),
        reserved(config.reserved),
        message_size(std::max<size_t>(config.device.mtu + kMessageOverhead, kHandshakeInitiationSize)),
        wake_sender(strand),
        timer(strand) {
    // The endpoint as raw address bytes followed by the port in big-endian order, so port 51820
    // ends it with 0xca 0x6c. decapsulate() gets it with each datagram.
    const auto ip = netstack::from_asio(endpoint.ip);
    source.assign(ip.data(), ip.data() + ip.size());
    source.push_back(uint8_t(endpoint.port >> 8));
    source.push_back(uint8_t(endpoint.port));
    // This timer never runs out by itself; it serves as a signal, and cancelling it wakes the
    // sender.
    wake_sender.expires_at(asio::steady_timer::time_point::max());
  }

  // Queues one message for the endpoint; the sender takes everything queued
  // during one run of the strand with one system call.
  void send(std::span<const uint8_t> message) {
    if (stopped) return;
    if (to_network.size() >= kTunnelChannelSize) {
      log::error(kTunnelLog, "failed to send packet: queue full");
      return;
    }
    std::vector<uint8_t> copy = spare_message();
    // The message usually lies in a buffer that the caller uses again at once, so the queue needs
    // its own copy.
    copy.assign(message.begin(), message.end());
    apply_reserved_bytes(copy, reserved);
    to_network.push_back(std::move(copy));
    wake_sender.cancel();
  }

  // Seals one IP packet of the device straight into the send queue.
  bool forward(std::span<const uint8_t> packet) {
    // False means the packet was not taken, because the tunnel stopped or the queue is full. A
    // packet that can't be sealed is logged and still counts as taken.
    if (stopped) return false;
    if (to_network.size() >= kTunnelChannelSize) return false;
    if (log::enabled(log::Level::Trace, kTunnelLog)) {
      log::trace(kTunnelLog, "Sending IP packet: {}", netstack::packet::describe_packet(packet));
    }
    std::vector<uint8_t> out = spare_message();
    // message_size is the floor because encapsulate() may write a handshake initiation instead of
    // the packet: a 40-byte packet alone would give only 87 bytes.
    out.resize(std::max(message_size, packet.size() + kMessageOverhead));
    auto r = noise.encapsulate(packet, out);
    if (r.kind == NoiseResult::Kind::WriteToNetwork) {
      // Shrinking keeps the front of the buffer, so this relies on the message starting at the
      // first byte of out.
      out.resize(r.packet.size());
      apply_reserved_bytes(out, reserved);
      to_network.push_back(std::move(out));
      wake_sender.cancel();
    } else {
      if (spares.size() < kSpareMessages) spares.push_back(std::move(out));
      if (r.kind == NoiseResult::Kind::Err) {
        log::error(kTunnelLog, "failed to encapsulate packet: {}", noise_error_name(r.error));
      } else if (r.kind != NoiseResult::Kind::Done) {
        log::error(kTunnelLog, "unexpected result from encapsulate");
      }
    }
    return true;
  }

  void take(std::span<const uint8_t> datagram, std::vector<uint8_t>& scratch);

  // The buffer may still have the size and bytes of an earlier message, so callers assign or
  // resize it before use.
  std::vector<uint8_t> spare_message() {
    if (spares.empty()) {
      std::vector<uint8_t> v;
      v.reserve(message_size);
      return v;
    }
    std::vector<uint8_t> v = std::move(spares.back());
    spares.pop_back();
    return v;
  }

  // Must run on the strand, and may run more than once. The flag is set before the cancellations,
  // so that each loop they wake sees it and ends.
  void shutdown() {
    stopped = true;
    peer->cancel();
    to_network.clear();
    wake_sender.cancel();
    timer.cancel();
  }

  NoiseTunnel noise;
  ProxyDatagramPtr peer;
  // Points into the object owned by peer, and is null for another kind of datagram socket.
  UdpPeerSocket* batched;  // the peer socket's batch operations, when it has them
  session::SocketAddr endpoint;
  std::vector<AllowedNetwork> allowed;
  ReservedBytes reserved;
  std::vector<uint8_t> source;
  size_t message_size;
  std::deque<std::vector<uint8_t>> to_network;
  std::vector<std::vector<uint8_t>> spares;  // sent messages' buffers, for the next ones
  asio::steady_timer wake_sender;
  asio::steady_timer timer;
  // Weak, as the device's packet callback refers back to this state.
  std::weak_ptr<WireguardDevice> device;
  std::atomic<uint64_t>* sessions = nullptr;
  bool stopped = false;
  // Why the tunnel stopped by itself (its peer socket failed); read from
  // other threads.
  mutable std::mutex failure_mutex;
  std::optional<std::string> failure;
  // Keeps the first error; later ones don't replace the cause.
  void fail(const ErrorCode& ec) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = ec.message();
  }
};

namespace {

// An empty list admits every source.
bool allowed_source(const std::vector<AllowedNetwork>& allowed, const IpAddr& ip) {
  if (allowed.empty()) return true;
  for (const auto& n : allowed) {
    if (n.contains(ip)) return true;
  }
  return false;
}

}  // namespace

WireguardInstance::WireguardInstance(asio::strand<asio::any_io_executor> strand, TunnelConfig config,
                                     ProxyDatagramPtr peer)
    : strand_(std::move(strand)), config_(std::move(config)) {
  // The loops come first because the device's callback needs them. It holds them weakly, and they
  // hold the device weakly, so neither keeps the other alive. Once the loops are gone the callback
  // returns false.
  loops_ = std::make_shared<Loops>(strand_, config_, std::move(peer));
  loops_->sessions = &sessions_established_;
  std::weak_ptr<Loops> weak = loops_;
  device_ = std::make_shared<WireguardDevice>(strand_, config_.device, [weak](std::span<const uint8_t> packet) {
    auto loops = weak.lock();
    return loops && loops->forward(packet);
  });
  loops_->device = device_;
}

std::shared_ptr<WireguardInstance> WireguardInstance::start(asio::any_io_executor ex, TunnelConfig config,
                                                            ProxyDatagramPtr peer) {
  std::shared_ptr<WireguardInstance> instance(
      new WireguardInstance(asio::make_strand(ex), std::move(config), std::move(peer)));
  instance->launch();
  return instance;
}

WireguardInstance::~WireguardInstance() {
  // The state belongs to the strand, so the shutdown is posted there. The handler owns the loops
  // and the device itself, since the instance is gone by the time it runs.
  asio::post(strand_, [loops = loops_, device = device_] {
    loops->shutdown();
    device->stop();
  });
}

void WireguardInstance::shutdown_on_strand() {
  loops_->shutdown();
  device_->stop();
}

// One datagram from the peer: decrypted into a buffer of the device, which
// takes it without another copy.
void WireguardInstance::Loops::take(std::span<const uint8_t> datagram, std::vector<uint8_t>& scratch) {
  Loops& l = *this;
  auto device = l.device.lock();
  // Room for a decrypted packet, and for the queued packet that a
  // handshake response releases, sealed.
  const size_t room = std::max(datagram.size(), l.message_size);
  // Without a device the datagram is still decrypted, so that handshakes go on.
  std::vector<uint8_t> plain = device ? device->packet_buffer(room) : std::vector<uint8_t>(room);
  auto r = l.noise.decapsulate(l.source, datagram, plain);
  l.sessions->store(l.noise.sessions_established());
  switch (r.kind) {
    case NoiseResult::Kind::Err:
      log::error(kTunnelLog, "failed to decapsulate packet: {}", noise_error_name(r.error));
      break;
    case NoiseResult::Kind::Done:
      break;
    case NoiseResult::Kind::WriteToNetwork:
      // The reply lies in plain; send() copies it before the buffer is recycled below.
      l.send(r.packet);
      // An empty datagram asks the noise tunnel for its next queued packet. Any result other than
      // a message ends the loop, which could otherwise spin without progress.
      while (l.noise.has_queued_packets()) {
        auto more = l.noise.decapsulate(l.source, {}, scratch);
        if (more.kind != NoiseResult::Kind::WriteToNetwork) break;
        l.send(more.packet);
      }
      break;
    case NoiseResult::Kind::WriteToTunnelV4:
    case NoiseResult::Kind::WriteToTunnelV6: {
      if (log::enabled(log::Level::Trace, kTunnelLog)) {
        log::trace(kTunnelLog, "Received IP packet: {}", netstack::packet::describe_packet(r.packet));
      }
      const bool v6 = r.kind == NoiseResult::Kind::WriteToTunnelV6;
      const IpAddr src = v6 ? IpAddr::from_v6_bytes(r.source.data()) : IpAddr::from_v4_bytes(r.source.data());
      // This tests the source inside the decrypted packet, not the address the datagram came from.
      if (!allowed_source(l.allowed, src)) {
        log::trace(kTunnelLog, "received packet from {} which is not in allowed_ips", src.to_string());
        break;
      }
      if (!device) break;
      const auto kind = route_protocol(r.packet, device->config().ipv4, device->config().ipv6);
      if (kind == RouteKind::Unknown) {
        log::warn(kTunnelLog, "wg stack received unknown data");
        break;
      }
      // The decrypted packet has to start at the front of plain, as resizing keeps only the front.
      plain.resize(r.packet.size());
      device->input(std::move(plain));
      // The device owns the buffer now, so the recycling at the end is skipped.
      return;
    }
  }
  if (device) device->recycle(std::move(plain));
}

void WireguardInstance::launch() {
  // Registers the task before it starts, so that stop() finds it, and signals done when it ends.
  // The lambda's this is used only during launch(): the coroutines own the loops or the device,
  // not the instance, which can therefore be destroyed while they run.
  auto spawn = [this](auto make_task) {
    RegisteredTask t;
    {
      std::lock_guard lock(tasks_->mutex);
      tasks_->tasks.push_back(t);
    }
    // The captures live in the closure and not in the coroutine frame. co_spawn keeps runner alive
    // until it finishes, and runner keeps make_task.
    auto runner = [make_task, done = t.done]() -> asio::awaitable<void> {
      co_await make_task();
      done.cancel();
    };
    asio::co_spawn(strand_, runner, asio::detached);
  };
  auto l = loops_;
  auto device = device_;

  // Peer to device: a burst of datagrams is decrypted in one run of the
  // strand, so the device loop takes all of them in one pass.
  spawn([l]() -> asio::awaitable<void> {
    std::vector<uint8_t> scratch(kTunnelBuffer);
    if (l->batched) {
      std::vector<UdpPeerSocket::Slot> slots(kReceiveBatch);
      // With an MTU of 1420 the message size is 1467, so the 2048-byte minimum decides.
      for (auto& slot : slots) slot.data.resize(std::max(l->message_size, kMinDatagramSlot));
      while (!l->stopped) {
        auto got = co_await l->batched->receive_batch(slots);
        if (got.ec) {
          if (got.ec == asio::error::connection_refused && !l->stopped) continue;  // the peer's port was closed for a while
          log::trace(kTunnelLog, "WireGuard UDP receive stream closed");
          // Recorded before shutdown() below sets stopped. A receive cancelled by a deliberate
          // shutdown finds stopped already set and leaves no failure.
          if (!l->stopped) l->fail(got.ec);
          break;
        }
        for (size_t i = 0; i < got.n && !l->stopped; ++i) {
          l->take(std::span<const uint8_t>(slots[i].data.data(), slots[i].size), scratch);
        }
      }
    } else {
      std::vector<uint8_t> in(kTunnelBuffer);
      while (!l->stopped) {
        session::SocksAddr from;
        auto got = co_await l->peer->recv_from(asio::buffer(in), from);
        if (got.ec) {
          if (got.ec == asio::error::connection_refused && !l->stopped) continue;
          log::trace(kTunnelLog, "WireGuard UDP receive stream closed");
          if (!l->stopped) l->fail(got.ec);
          break;
        }
        l->take(std::span<const uint8_t>(in.data(), got.n), scratch);
      }
    }
    log::trace(kTunnelLog, "receiving stopped");
    // Without the receiver the tunnel is of no use, so the sender, the timers and the device are
    // stopped too.
    l->shutdown();
    if (auto device = l->device.lock()) device->stop();
  });

  // Messages to the endpoint: whatever was queued meanwhile goes at once.
  spawn([l]() -> asio::awaitable<void> {
    const session::SocksAddr to(l->endpoint);
    const auto to_udp = l->endpoint.udp();
    std::vector<std::vector<uint8_t>> batch;
    std::vector<std::span<const uint8_t>> views;
    while (!l->stopped) {
      // Nothing suspends between this check and the wait, so a message queued on the strand can't
      // slip in unnoticed. A cancel while the sender is busy is not lost either, as the queue is
      // checked again before the next wait.
      if (l->to_network.empty()) {
        co_await l->wake_sender.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      batch.clear();
      // The queue is emptied into batch first, so new messages can be queued while the send is
      // awaited.
      while (!l->to_network.empty()) {
        batch.push_back(std::move(l->to_network.front()));
        l->to_network.pop_front();
      }
      if (l->batched) {
        // The views point into batch, which must stay unchanged until the send completes.
        views.assign(batch.begin(), batch.end());
        auto sent = co_await l->batched->send_batch(views, to_udp);
        // An aborted send means shutdown. Other errors are logged and the messages are not queued
        // again.
        if (sent.ec == asio::error::operation_aborted) break;
        if (sent.ec) log::error(kTunnelLog, "failed to send packet: {}", sent.ec.message());
      } else {
        bool aborted = false;
        for (const auto& message : batch) {
          log::trace(kTunnelLog, "sending {} bytes to {}", message.size(), l->endpoint.to_string());
          auto sent = co_await l->peer->send_to(asio::buffer(message), to);
          if (sent.ec == asio::error::operation_aborted) {
            aborted = true;
            break;
          }
          if (sent.ec) log::error(kTunnelLog, "failed to send packet: {}", sent.ec.message());
        }
        if (aborted) break;
      }
      for (auto& message : batch) {
        // Emptied buffers go back for spare_message(), up to the limit; the rest are freed.
        if (l->spares.size() < kSpareMessages) l->spares.push_back(std::move(message));
      }
    }
    log::trace(kTunnelLog, "forwarding stopped");
  });

  // Handshakes, rekeys and keepalives.
  spawn([l]() -> asio::awaitable<void> {
    std::vector<uint8_t> out(kTunnelBuffer);
    while (!l->stopped) {
      auto r = l->noise.update_timers(out);
      // An expired connection is answered with a new handshake. Its result replaces r, so the
      // checks below handle the initiation or its error.
      if (r.kind == NoiseResult::Kind::Err && r.error == NoiseError::ConnectionExpired) {
        log::warn(kTunnelLog, "wireguard connection expired");
        r = l->noise.format_handshake_initiation(out, false);
      }
      if (r.kind == NoiseResult::Kind::WriteToNetwork) {
        l->send(r.packet);
        // Asks again without waiting, since more than one message may be due; the 100 ms pause
        // comes only when there is nothing to send.
        continue;
      }
      if (r.kind == NoiseResult::Kind::Err) log::error(kTunnelLog, "wireguard error: {}", noise_error_name(r.error));
      l->timer.expires_after(std::chrono::milliseconds(100));
      co_await l->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  });

  // The device loop.
  spawn([device]() -> asio::awaitable<void> { co_await device->run(); });
}

std::optional<std::string> WireguardInstance::failure() const {
  std::lock_guard lock(loops_->failure_mutex);
  return loops_->failure;
}

asio::awaitable<void> WireguardInstance::stop() {
  stopping_ = true;
  // stop() may run on another executor, so the shutdown goes through the strand. The handler's own
  // reference keeps the instance alive until it has run.
  asio::post(strand_, [self = shared_from_this()] { self->shutdown_on_strand(); });
  co_await abort_registered_tasks(tasks_);
}

}  // namespace skarn::proxy::wireguard
