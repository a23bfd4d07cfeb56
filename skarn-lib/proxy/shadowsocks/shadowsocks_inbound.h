#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/proxy/inbound/inbound_handler.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"
#include "skarn-lib/proxy/inbound/user_grants.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/proxy/shadowsocks/salt_registry.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_stream.h"

namespace skarn::proxy::shadowsocks {

struct ShadowsocksInboundOptions {
  // Listen address, dispatcher, allow-LAN and firewall mark.
  proxy::inbound::InboundRecord record;
  std::string cipher;
  std::string password;
  bool udp = true;
  // Users of a 2022 AES listener: name and Base64 key each.
  std::vector<proxy::inbound::InboundUser> users;
};

// The Shadowsocks server: TCP connections and UDP packets on one address,
// each handed to the dispatcher as a Shadowsocks session. A 2022 AES
// listener with users knows each client by its identity header; its user
// list may be replaced while it serves (set_users): running TCP
// connections keep the table they started with unless their user is no
// longer admitted (removed, or given another key), which closes them, as
// does a reload that keeps the listener; the UDP socket takes the new
// table for its next packet. The UDP socket outlives the listener across
// a reload that keeps it (same address, cipher and password): the next
// listener takes it over, and the sessions of the old one still answer
// what they passed on (UdpListenerHold).
class ShadowsocksInbound final : public proxy::inbound::InboundHandler,
                                 public std::enable_shared_from_this<ShadowsocksInbound> {
 public:
  explicit ShadowsocksInbound(ShadowsocksInboundOptions options);
  ~ShadowsocksInbound() override;

  bool handle_tcp() const override { return true; }
  bool handle_udp() const override { return opts_.udp; }
  // Fail with "unsupported cipher" or "Failed to create Shadowsocks
  // config: <error>" before binding; otherwise run until cancelled or the
  // socket fails.
  asio::awaitable<Result<void>> listen_tcp() override;
  asio::awaitable<Result<void>> listen_udp() override;

  // A provider's new user list; safe from any thread.
  bool users_replaceable() const override { return true; }
  void set_users(const std::vector<proxy::inbound::InboundUser>& users) override;

 private:
  struct Config {
    CipherSpec spec;
    std::vector<std::uint8_t> key;
  };
  using Wakeup = runtime::ConcurrentChannel<std::uint64_t>;

  Result<Config> config() const;
  // The table of the current users (logs the "loaded" line); none when the
  // cipher has no identity headers.
  std::shared_ptr<const UserTable> user_table(const CipherSpec& spec) const;
  std::vector<proxy::inbound::InboundUser> users() const;
  // A channel that set_users wakes; dropped with the loop that waits on it.
  std::shared_ptr<Wakeup> watch_users(asio::any_io_executor executor);
  asio::awaitable<void> log_tcp_user_changes(std::shared_ptr<Wakeup> wakeup, Config config);
  // Closes the connections of users the listener no longer admits (a
  // user removed, or given another key).
  void revoke_absent_users(const Config& config) const;
  proxy::inbound::ListenerKey listener_key() const;
  // `keep` holds this listener for as long as the connection lasts: a
  // reload drops the listener while its connections go on.
  asio::awaitable<void> serve(std::shared_ptr<ShadowsocksInbound> keep, asio::ip::tcp::socket socket,
                              session::SocketAddr peer, Config config, std::shared_ptr<const UserTable> users);

  ShadowsocksInboundOptions opts_;
  SaltRegistryPtr replay_ = std::make_shared<SaltRegistry>();
  mutable std::mutex mutex_;
  std::vector<proxy::inbound::InboundUser> users_;
  std::shared_ptr<const UserTable> tcp_table_;
  std::vector<std::weak_ptr<Wakeup>> watchers_;
  std::uint64_t users_version_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
