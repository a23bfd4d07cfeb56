#include "skarn-lib/proxy/wireguard/wireguard_instance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"
#include "skarn-netstack/endpoint.h"
#include "skarn-netstack/packet/describe.h"

namespace skarn::proxy::wireguard {
namespace {

constexpr const char* kTunnelLog = "skarn::proxy::wireguard::tunnel";
constexpr size_t kTunnelBuffer = 65535;
constexpr size_t kTunnelChannelSize = 1024;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

bool AllowedNetwork::contains(const IpAddr& ip) const {
  if (ip.v6 != address.v6) return false;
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

RouteKind route_protocol(std::span<const uint8_t> p, const IpAddr& ipv4, const std::optional<IpAddr>& ipv6) {
  if (p.empty()) return RouteKind::Unknown;
  const uint8_t version = p[0] >> 4;
  uint8_t protocol = 0;
  if (version == 6) {
    if (p.size() < 40 || p.size() < 40u + be16(&p[4]) || !ipv6) return RouteKind::Unknown;
    if (std::memcmp(&p[24], ipv6->bytes.data(), 16) != 0) return RouteKind::Unknown;
    protocol = p[6];
  } else if (version == 4) {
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
  Loops(asio::strand<asio::any_io_executor> strand, const TunnelConfig& config, ProxyDatagramPtr socket)
      : noise(config.noise),
        peer(std::move(socket)),
        endpoint(config.endpoint),
        allowed(config.allowed_ips),
        reserved(config.reserved),
        outgoing(strand, kTunnelChannelSize),
        to_network(strand, kTunnelChannelSize),
        timer(strand) {
    const auto ip = netstack::from_asio(endpoint.ip);
    source.assign(ip.data(), ip.data() + ip.size());
    source.push_back(uint8_t(endpoint.port >> 8));
    source.push_back(uint8_t(endpoint.port));
  }

  void send(std::span<const uint8_t> message) {
    std::vector<uint8_t> copy(message.begin(), message.end());
    apply_reserved_bytes(copy, reserved);
    if (!runtime::try_send(to_network, std::move(copy))) log::error(kTunnelLog, "failed to send packet: queue full");
  }

  void shutdown() {
    stopped = true;
    peer->cancel();
    outgoing.close();
    to_network.close();
    timer.cancel();
  }

  NoiseTunnel noise;
  ProxyDatagramPtr peer;
  session::SocketAddr endpoint;
  std::vector<AllowedNetwork> allowed;
  ReservedBytes reserved;
  std::vector<uint8_t> source;
  runtime::Channel<std::vector<uint8_t>> outgoing;
  runtime::Channel<std::vector<uint8_t>> to_network;
  asio::steady_timer timer;
  std::weak_ptr<WireguardDevice> device;
  std::atomic<uint64_t>* sessions = nullptr;
  bool stopped = false;
};

namespace {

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
  loops_ = std::make_shared<Loops>(strand_, config_, std::move(peer));
  loops_->sessions = &sessions_established_;
  std::weak_ptr<Loops> weak = loops_;
  device_ = std::make_shared<WireguardDevice>(strand_, config_.device, [weak](std::vector<uint8_t>&& packet) {
    auto loops = weak.lock();
    return loops && runtime::try_send(loops->outgoing, std::move(packet));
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
  asio::post(strand_, [loops = loops_, device = device_] {
    loops->shutdown();
    device->stop();
  });
}

void WireguardInstance::shutdown_on_strand() {
  loops_->shutdown();
  device_->stop();
}

void WireguardInstance::launch() {
  auto spawn = [this](auto make_task) {
    RegisteredTask t;
    {
      std::lock_guard lock(tasks_->mutex);
      tasks_->tasks.push_back(t);
    }
    auto runner = [make_task, done = t.done]() -> asio::awaitable<void> {
      co_await make_task();
      done.cancel();
    };
    asio::co_spawn(strand_, runner, asio::detached);
  };
  auto l = loops_;
  auto device = device_;

  // Peer to device.
  spawn([l]() -> asio::awaitable<void> {
    std::vector<uint8_t> in(kTunnelBuffer), out(kTunnelBuffer);
    while (!l->stopped) {
      session::SocksAddr from;
      auto got = co_await l->peer->recv_from(asio::buffer(in), from);
      if (got.ec) {
        if (got.ec == asio::error::connection_refused && !l->stopped) continue;  // the peer's port was closed for a while
        log::trace(kTunnelLog, "WireGuard UDP receive stream closed");
        break;
      }
      auto r = l->noise.decapsulate(l->source, std::span<const uint8_t>(in.data(), got.n), out);
      l->sessions->store(l->noise.sessions_established());
      switch (r.kind) {
        case NoiseResult::Kind::Err:
          log::error(kTunnelLog, "failed to decapsulate packet: {}", noise_error_name(r.error));
          break;
        case NoiseResult::Kind::Done:
          break;
        case NoiseResult::Kind::WriteToNetwork:
          l->send(r.packet);
          while (l->noise.has_queued_packets()) {
            auto more = l->noise.decapsulate(l->source, {}, out);
            if (more.kind != NoiseResult::Kind::WriteToNetwork) break;
            l->send(more.packet);
          }
          break;
        case NoiseResult::Kind::WriteToTunnelV4:
        case NoiseResult::Kind::WriteToTunnelV6: {
          log::trace(kTunnelLog, "Received IP packet: {}", netstack::packet::describe_packet(r.packet));
          const bool v6 = r.kind == NoiseResult::Kind::WriteToTunnelV6;
          const IpAddr src = v6 ? IpAddr::from_v6_bytes(r.source.data()) : IpAddr::from_v4_bytes(r.source.data());
          if (!allowed_source(l->allowed, src)) {
            log::trace(kTunnelLog, "received packet from {} which is not in allowed_ips", src.to_string());
            break;
          }
          auto device = l->device.lock();
          if (!device) break;
          const auto kind = route_protocol(r.packet, device->config().ipv4, device->config().ipv6);
          if (kind == RouteKind::Unknown) {
            log::warn(kTunnelLog, "wg stack received unknown data");
            break;
          }
          device->input(std::vector<uint8_t>(r.packet.begin(), r.packet.end()));
          break;
        }
      }
    }
    log::trace(kTunnelLog, "receiving stopped");
    l->shutdown();
    if (auto device = l->device.lock()) device->stop();
  });

  // Device to peer.
  spawn([l]() -> asio::awaitable<void> {
    std::vector<uint8_t> out(kTunnelBuffer);
    while (true) {
      auto packet = co_await runtime::receive<std::vector<uint8_t>>(l->outgoing);
      if (!packet) {
        log::trace(kTunnelLog, "no active connection, stopping");
        break;
      }
      log::trace(kTunnelLog, "Sending IP packet: {}", netstack::packet::describe_packet(*packet));
      auto r = l->noise.encapsulate(*packet, out);
      if (r.kind == NoiseResult::Kind::WriteToNetwork) {
        l->send(r.packet);
      } else if (r.kind == NoiseResult::Kind::Err) {
        log::error(kTunnelLog, "failed to encapsulate packet: {}", noise_error_name(r.error));
      } else if (r.kind != NoiseResult::Kind::Done) {
        log::error(kTunnelLog, "unexpected result from encapsulate");
      }
    }
    log::trace(kTunnelLog, "forwarding stopped");
  });

  // Messages to the endpoint, one send at a time.
  spawn([l]() -> asio::awaitable<void> {
    const session::SocksAddr to(l->endpoint);
    while (true) {
      auto message = co_await runtime::receive<std::vector<uint8_t>>(l->to_network);
      if (!message) break;
      log::trace(kTunnelLog, "sending {} bytes to {}", message->size(), l->endpoint.to_string());
      auto sent = co_await l->peer->send_to(asio::buffer(*message), to);
      if (sent.ec == asio::error::operation_aborted) break;
      if (sent.ec) log::error(kTunnelLog, "failed to send packet: {}", sent.ec.message());
    }
  });

  // Handshakes, rekeys and keepalives.
  spawn([l]() -> asio::awaitable<void> {
    std::vector<uint8_t> out(kTunnelBuffer);
    while (!l->stopped) {
      auto r = l->noise.update_timers(out);
      if (r.kind == NoiseResult::Kind::Err && r.error == NoiseError::ConnectionExpired) {
        log::warn(kTunnelLog, "wireguard connection expired");
        r = l->noise.format_handshake_initiation(out, false);
      }
      if (r.kind == NoiseResult::Kind::WriteToNetwork) {
        l->send(r.packet);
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

asio::awaitable<void> WireguardInstance::stop() {
  stopping_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->shutdown_on_strand(); });
  co_await abort_registered_tasks(tasks_);
}

}  // namespace skarn::proxy::wireguard
