#include "skarn-lib/proxy/ssh/ssh_outbound.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/proxy/ssh/ssh_connection.h"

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

std::string_view shown(bool present) { return present ? "Some(..)" : "None"; }

}  // namespace

SshHandler::SshHandler(HandlerOptions options, std::chrono::milliseconds keepalive_interval)
    : opts_(std::move(options)), keepalive_interval_(keepalive_interval) {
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

bool SshHandler::trusted_host_key(ssh_session session) const {
  if (!opts_.host_key) return true;
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(session, &presented) != SSH_OK || !presented) return false;
  SshKey owned(presented, ssh_key_free);
  for (const auto& key : trusted_keys_) {
    if (ssh_key_cmp(presented, key.get(), SSH_KEY_CMP_PUBLIC) == 0) return true;
  }
  return false;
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
  auto connected = co_await SshConnection::connect(std::move(settings));
  if (!connected.ok()) co_return std::move(connected).error();
  auto conn = std::move(connected).value();
  if (!trusted_host_key(conn->session())) {
    co_return io_error(IoKind::Other, "ssh server host key is unknown: it matches none of the pinned host keys");
  }

  Credentials credentials{opts_.password, opts_.totp, nullptr};
  auto key = co_await private_key();
  if (key.ok()) credentials.key = *key;
  else log::warn(kLog, "load private key failed: {}", key.error().display());
  auto authenticated = co_await authenticate(*conn, credentials);
  if (!authenticated.ok()) {
    log::error(kLog, "ssh auth failed: {}", authenticated.error().display());
    co_return io_error(IoKind::Other, "ssh auth failed");
  }

  auto stream = co_await conn->open_direct_tcpip(session.destination.host(), session.destination.port());
  if (!stream.ok()) co_return std::move(stream).error();
  co_return make_chained(std::move(stream).value(), c.name);
}

}  // namespace skarn::proxy::ssh
