#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::proxy::anytls {

struct AnytlsInboundOptions {
  std::string name;
  // Listen address, dispatcher, allow-LAN, firewall mark and the bound on
  // each connection's opening (TLS, password, padding, first frames).
  inbound::InboundRecord record;
  // With no users, `password` alone authenticates, as no inbound user.
  std::vector<inbound::InboundUser> users;
  std::string password;
  tls::TlsIdentity identity;
  // "host:port" that clients with an unknown password are passed on to.
  std::optional<std::string> fallback;
  // The user list as it stands now, when something else can replace it (an
  // inbound provider's update): asked at every accepted connection; a list
  // other than the one last seen rebuilds the table (as set_users).
  std::function<std::shared_ptr<const std::vector<inbound::InboundUser>>()> current_users;
};

// The AnyTLS server: TLS with the listener's identity on the listen address
// (TCP), the client authenticated by its password hash, then its one stream
// handed to the dispatcher as a TCP session, or, towards the UDP-over-TCP
// marker, as a UDP session. A client with an unknown password goes, with
// its bytes, to the fallback (when configured); nothing is ever sent back
// to a refused client. Allow-LAN off admits only clients whose address is
// the connection's local address (this machine).
class AnytlsInbound final : public inbound::InboundHandler, public std::enable_shared_from_this<AnytlsInbound> {
 public:
  // Fails when the identity makes no TLS server context.
  static Result<std::shared_ptr<AnytlsInbound>> create(AnytlsInboundOptions options);
  ~AnytlsInbound() override;

  bool handle_tcp() const override { return true; }
  // UDP travels inside the TLS connections.
  bool handle_udp() const override { return false; }
  asio::awaitable<Result<void>> listen_tcp() override;
  asio::awaitable<Result<void>> listen_udp() override;

  // Replaces the user table (a provider's update); connections already
  // accepted stay unless their user is no longer admitted (by name and
  // password), which closes them. A reload that keeps the listener does
  // the same when the next listener starts.
  bool users_replaceable() const override { return true; }
  void set_users(const std::vector<inbound::InboundUser>& users) override;

  struct Shared;

 private:
  explicit AnytlsInbound(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace skarn::proxy::anytls
