#include "skarn-lib/proxy/ssh/ssh_outbound.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/proxy/ssh/ssh_connection.h"
#include "skarn-lib/proxy/ssh/ssh_transport.h"

namespace skarn::proxy::ssh {

namespace {

constexpr const char* kLog = "skarn::proxy::ssh";

// An OpenSSH public-key line: algorithm, Base64 key data, optional comment.
// None when it does not parse.
SshKey parse_public_key(const std::string& line) {
  std::istringstream words(line);
  std::string algorithm, data;
  if (!(words >> algorithm >> data)) return nullptr;
  const auto type = ssh_key_type_from_name(algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(data.c_str(), type, &key) != SSH_OK || !key) return nullptr;
  return SshKey(key, ssh_key_free);
}

// The server's host key from our transport as libssh's key, to compare.
SshKey wire_key(const std::string& algorithm, const crypto::Bytes& blob) {
  const auto type = ssh_key_type_from_name(algorithm.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  const auto text = encoding::encode_base64(blob);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(text.c_str(), type, &key) != SSH_OK || !key) return nullptr;
  return SshKey(key, ssh_key_free);
}

constexpr const char* kUnknownHostKey = "ssh server host key is unknown: it matches none of the pinned host keys";

std::string_view shown(bool present) { return present ? "Some(..)" : "None"; }

}  // namespace

SshHandler::SshHandler(HandlerOptions options, std::chrono::milliseconds keepalive_interval)
    : SshHandler(std::move(options), Tuning{keepalive_interval}) {}

SshHandler::SshHandler(HandlerOptions options, Tuning tuning)
    : opts_(std::move(options)),
      keepalive_interval_(tuning.keepalive_interval),
      rekey_bytes_(tuning.rekey_bytes),
      use_own_transport_(tuning.own_transport) {
  if (opts_.host_key) {
    for (const auto& line : *opts_.host_key) {
      if (auto key = parse_public_key(line)) trusted_keys_.push_back(std::move(key));
    }
  }
}

AnyOutboundHandler SshHandler::create(HandlerOptions options) {
  return std::make_shared<SshHandler>(std::move(options));
}

asio::awaitable<void> SshHandler::register_connector(RemoteConnectorPtr connector) {
  std::lock_guard lock(mutex_);
  connector_ = std::move(connector);
  co_return;
}

std::string SshHandler::debug_string() const {
  bool has_connector = false;
  {
    std::lock_guard lock(mutex_);
    has_connector = connector_ != nullptr;
  }
  const auto& c = opts_.common_opts;
  return fmt::format(
      "Handler {{ opts: HandlerOptions {{ name: \"{}\", common_opts: {{ connector: {} }}, server: \"{}\", "
      "port: {}, username: \"{}\", password: {}, totp: {}, private_key: {}, private_key_passphrase: {}, "
      "host_key: {}, host_key_algorithms: {} }}, connector: {} }}",
      c.name, c.common.connector ? fmt::format("\"{}\"", *c.common.connector) : "None", c.server, c.port,
      opts_.username, shown(opts_.password.has_value()), shown(opts_.totp.has_value()),
      shown(opts_.private_key.has_value()), shown(opts_.private_key_passphrase.has_value()),
      opts_.host_key ? fmt::format("{} keys", opts_.host_key->size()) : "None",
      opts_.host_key_algorithms ? host_key_algorithm_list(*opts_.host_key_algorithms) : "None",
      has_connector ? "Some(..)" : "None");
}

asio::awaitable<bool> SshHandler::support_udp() { co_return false; }

asio::awaitable<ConnectorType> SshHandler::support_connector() { co_return ConnectorType::Tcp; }

asio::awaitable<nlohmann::json> SshHandler::as_map() {
  nlohmann::json m = {{"server", opts_.common_opts.server},
                      {"port", opts_.common_opts.port},
                      {"username", opts_.username}};
  if (opts_.password) m["password"] = true;
  if (opts_.private_key) m["private-key"] = true;
  co_return m;
}

asio::awaitable<Result<ChainedDatagramPtr>> SshHandler::connect_datagram(const session::Session&,
                                                                         dns::DnsResolverPtr) {
  co_return io_error(IoKind::Other, "ssh udp is not implemented yet");
}

asio::awaitable<Result<SshKey>> SshHandler::private_key() {
  {
    std::lock_guard lock(mutex_);
    if (key_) co_return *key_;
  }
  // bcrypt of an encrypted key takes a good part of a second: off the loop.
  auto load = [text = opts_.private_key, passphrase = opts_.private_key_passphrase] {
    return load_private_key(text, passphrase);
  };
  auto loaded = co_await runtime::run_blocking(std::move(load));
  std::lock_guard lock(mutex_);
  if (!key_) key_ = std::move(loaded);
  co_return *key_;
}

bool SshHandler::trusted_host_key(ssh_key presented) const {
  if (!opts_.host_key) return true;
  if (!presented) return false;
  for (const auto& key : trusted_keys_) {
    if (ssh_key_cmp(presented, key.get(), SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return false;
}

asio::awaitable<std::shared_ptr<crypto::UserKeySigner>> SshHandler::signer(const SshKey& key) {
  {
    std::lock_guard lock(mutex_);
    if (signer_) co_return *signer_;
  }
  auto make = [key] { return crypto::UserKeySigner::from(key); };
  auto made = co_await runtime::run_blocking(std::move(make));
  std::lock_guard lock(mutex_);
  if (!signer_) signer_ = std::move(made);
  co_return *signer_;
}

asio::awaitable<Result<ChainedStreamPtr>> SshHandler::connect_stream(const session::Session& session,
                                                                     dns::DnsResolverPtr) {
  const auto& c = opts_.common_opts;
  log::debug(kLog, "{} is connecting via {}:{}", debug_string(), c.server, c.port);
  ConnectionSettings settings;
  settings.server = c.server;
  settings.port = c.port;
  settings.username = opts_.username;
  settings.host_key_algorithms = opts_.host_key_algorithms;
  settings.iface = session.iface;
  settings.keepalive_interval = keepalive_interval_;
  settings.rekey_bytes = rekey_bytes_;

  Credentials credentials{opts_.password, opts_.totp, nullptr};
  auto key = co_await private_key();
  if (key.ok()) credentials.key = *key;
  else log::warn(kLog, "load private key failed: {}", key.error().display());
  // A key our transport cannot sign with goes through libssh from the start.
  std::shared_ptr<crypto::UserKeySigner> signer_of_key;
  if (credentials.key) signer_of_key = co_await signer(credentials.key);
  Result<ProxyStreamPtr> stream = io_error(IoKind::Other, "ssh connection not attempted");
  bool unsupported = !use_own_transport_ || (credentials.key && !signer_of_key);
  if (!unsupported) {
    stream = co_await connect_own(settings, credentials, signer_of_key, session, unsupported);
  }
  if (unsupported) {
    log::debug(kLog, "ssh connection to {}:{} through libssh", c.server, c.port);
    stream = co_await connect_libssh(std::move(settings), credentials, session);
  }
  if (!stream.ok()) co_return std::move(stream).error();
  co_return make_chained(std::move(stream).value(), c.name);
}

asio::awaitable<Result<ProxyStreamPtr>> SshHandler::connect_own(ConnectionSettings settings,
                                                                const Credentials& credentials,
                                                                std::shared_ptr<crypto::UserKeySigner> signer,
                                                                const session::Session& session, bool& unsupported) {
  const auto where = fmt::format("{}:{}", settings.server, settings.port);
  auto connected = co_await SshTransport::connect(std::move(settings), unsupported);
  if (!connected.ok()) co_return std::move(connected).error();
  auto conn = std::move(connected).value();
  log::debug(kLog, "ssh connection to {} through the own transport", where);
  if (!trusted_host_key(wire_key(conn->host_key_algorithm(), conn->host_key()).get())) {
    co_return io_error(IoKind::Other, kUnknownHostKey);
  }
  auto authenticated = co_await conn->authenticate(credentials, std::move(signer));
  if (!authenticated.ok()) {
    log::error(kLog, "ssh auth failed: {}", authenticated.error().display());
    co_return io_error(IoKind::Other, "ssh auth failed");
  }
  co_return co_await conn->open_direct_tcpip(session.destination.host(), session.destination.port());
}

asio::awaitable<Result<ProxyStreamPtr>> SshHandler::connect_libssh(ConnectionSettings settings,
                                                                   const Credentials& credentials,
                                                                   const session::Session& session) {
  auto connected = co_await SshConnection::connect(std::move(settings));
  if (!connected.ok()) co_return std::move(connected).error();
  auto conn = std::move(connected).value();
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(conn->session(), &presented) != SSH_OK) presented = nullptr;
  SshKey owned(presented, ssh_key_free);
  if (!trusted_host_key(presented)) co_return io_error(IoKind::Other, kUnknownHostKey);
  auto authenticated = co_await authenticate(*conn, credentials);
  if (!authenticated.ok()) {
    log::error(kLog, "ssh auth failed: {}", authenticated.error().display());
    co_return io_error(IoKind::Other, "ssh auth failed");
  }
  co_return co_await conn->open_direct_tcpip(session.destination.host(), session.destination.port());
}

}  // namespace skarn::proxy::ssh
