#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::proxy::hysteria2 {

struct Hysteria2InboundOptions {
  std::string name;
  // Listen address, dispatcher and allow-LAN.
  proxy::inbound::InboundRecord record;
  // With no users, `password` alone authenticates, as no inbound user.
  std::vector<proxy::inbound::InboundUser> users;
  std::string password;
  tls::TlsIdentity identity;
  // Salamander on every datagram of the listener.
  std::optional<std::string> obfs_password;
  // Further UDP ports of the same listener, for clients that hop ports.
  std::vector<uint16_t> extra_ports;
};

// The Hysteria2 server: QUIC on the listen address (UDP), each connection
// authenticated over HTTP/3, then every bidirectional stream one proxied
// TCP connection and every UDP session ID one proxied UDP session. The
// endpoint outlives the inbound across a reload that keeps the listener
// (same address, ports and obfuscation): the next inbound takes it over
// with its connections and their streams, and its users, dispatcher and
// certificate apply from then on.
class Hysteria2Inbound final : public proxy::inbound::InboundHandler,
                               public std::enable_shared_from_this<Hysteria2Inbound> {
 public:
  explicit Hysteria2Inbound(Hysteria2InboundOptions options);
  ~Hysteria2Inbound() override;

  bool handle_tcp() const override { return true; }
  // UDP travels inside the QUIC connections.
  bool handle_udp() const override { return false; }
  bool tcp_side_binds_udp() const override { return true; }
  asio::awaitable<Result<void>> listen_tcp() override;
  asio::awaitable<Result<void>> listen_udp() override;

  // Replaces the user table (a provider's update).
  bool users_replaceable() const override { return true; }
  void set_users(const std::vector<proxy::inbound::InboundUser>& users) override;

  struct Connection;
  struct Endpoint;

 private:
  std::shared_ptr<const std::map<std::string, std::string>> users() const;
  // What an endpoint must have been made with for this inbound to take it over.
  std::string endpoint_identity() const;
  static asio::awaitable<void> serve(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Connection> c);

  Hysteria2InboundOptions opts_;
  std::shared_ptr<const std::map<std::string, std::string>> users_;
};

}  // namespace skarn::proxy::hysteria2
