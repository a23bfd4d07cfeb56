#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/ssh/options.h"
#include "skarn-lib/proxy/ssh/ssh_auth.h"
#include "skarn-lib/proxy/ssh/ssh_connection.h"
#include "skarn-lib/proxy/ssh/ssh_crypto.h"

namespace skarn::proxy::ssh {

// The "ssh" outbound: every TCP session gets an SSH connection of its own
// to the server (host key checked against the pinned keys, the user
// authenticated) and leaves through one "direct-tcpip" channel of it. No
// UDP. The server is dialed directly with the system's name lookup; a
// registered dialer-proxy connector is kept but not used.
//
// The connection is our own SSH transport where it speaks the server's
// algorithms and the user key's type, else libssh's (the server offering
// nothing in common makes a second connection through libssh).
class SshHandler final : public PlainOutboundHandler {
 public:
  // What the engine leaves at its defaults and tests change.
  struct Tuning {
    std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
    // Our transport's own key exchange after this many bytes.
    std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
    // False: every connection through libssh.
    bool own_transport = true;
  };
  explicit SshHandler(HandlerOptions options, std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30));
  SshHandler(HandlerOptions options, Tuning tuning);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.common.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Handler { opts: HandlerOptions { ... }, connector: ... }, credentials
  // shown only as present or absent.
  std::string debug_string() const override;
  std::string name() const override { return opts_.common_opts.name; }
  std::optional<std::string> server() const override { return opts_.common_opts.server; }
  OutboundType proto() const override { return OutboundType::Ssh; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  // "ssh udp is not implemented yet".
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  // server, port, username; "password" and "private-key" as true when set.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  // The configured key, loaded once (off the loop) and kept.
  asio::awaitable<Result<SshKey>> private_key();
  // True when the server's key equals one of the pinned keys (or none is
  // pinned). Keys compare as keys: type and key data, never the comment.
  bool trusted_host_key(ssh_key presented) const;
  // The signer of the configured key for our transport; null when none is
  // configured or loaded, or the key's type is one it cannot sign with.
  asio::awaitable<std::shared_ptr<crypto::UserKeySigner>> signer(const SshKey& key);
  asio::awaitable<Result<ProxyStreamPtr>> connect_own(ConnectionSettings settings, const Credentials& credentials,
                                                      std::shared_ptr<crypto::UserKeySigner> signer,
                                                      const session::Session& session, bool& unsupported);
  asio::awaitable<Result<ProxyStreamPtr>> connect_libssh(ConnectionSettings settings, const Credentials& credentials,
                                                         const session::Session& session);

  HandlerOptions opts_;
  std::chrono::milliseconds keepalive_interval_;
  std::uint64_t rekey_bytes_;
  bool use_own_transport_;
  // The pinned keys that parse; empty with host_key set refuses every key.
  std::vector<SshKey> trusted_keys_;
  mutable std::mutex mutex_;
  RemoteConnectorPtr connector_;
  std::optional<Result<SshKey>> key_;
  std::optional<std::shared_ptr<crypto::UserKeySigner>> signer_;
};

}  // namespace skarn::proxy::ssh
