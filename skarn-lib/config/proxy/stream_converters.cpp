// Converters of the stream kinds over TCP: ss, socks5, http.
#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/proxy/converter_endpoint.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/transport_options.h"

namespace skarn::config::proxy {
namespace {

namespace transport = skarn::proxy::transport;

// Log target of the warning issued by the ss converter.
constexpr std::string_view kShadowsocksTarget = "skarn::proxy::converters::shadowsocks";

// Plugin options: a value of the wrong YAML kind counts as absent.
const yaml::Node* find_opt(const yaml::OrderedMap<yaml::Node>& opts, std::string_view key) {
  // The result points into the map, so it may be used only while the map is alive and unchanged.
  for (const auto& [k, v] : opts) {
    if (k == key) return &v;
  }
  return nullptr;
}
// Because a wrong kind looks the same as a missing key, a required option is then reported as
// missing: "mode: 5" yields "obfs mode is required".
std::optional<std::string> opt_text(const yaml::OrderedMap<yaml::Node>& opts,
                                    std::string_view key) {
  const yaml::Node* v = find_opt(opts, key);
  if (v && v->is_string()) return v->text();
  return std::nullopt;
}
std::optional<bool> opt_bool(const yaml::OrderedMap<yaml::Node>& opts, std::string_view key) {
  const yaml::Node* v = find_opt(opts, key);
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}
// A negative number counts as absent too, so "port: -1" falls back to the default port. The upper
// bound is left to the caller: 65536 is returned as it is.
std::optional<uint64_t> opt_u64(const yaml::OrderedMap<yaml::Node>& opts, std::string_view key) {
  const yaml::Node* v = find_opt(opts, key);
  if (v && v->is_int() && !v->is_negative()) return v->as_u64();
  return std::nullopt;
}

// Reads all options into locals first, then rejects what can't be supported, and fills the result
// last. The host serves three purposes: the TLS server name, the fallback Host header and the host
// of the transport.
Result<transport::Transport> v2ray_plugin(const yaml::OrderedMap<yaml::Node>& opts) {
  std::string host = opt_text(opts, "host").value_or(std::string(kDefaultObfsHost));
  auto mode = opt_text(opts, "mode");
  if (!mode) return SkarnError::invalid_config("obfs mode is required");
  if (*mode != "websocket") {
    return SkarnError::invalid_config(fmt::format("invalid obfs mode: {}", *mode));
  }
  std::string path = opt_text(opts, "path").value_or("");
  bool mux = opt_bool(opts, "mux").value_or(false);
  bool tls = opt_bool(opts, "tls").value_or(false);
  // The default depends on tls, so tls has to be read first: 443 with it, 80 without. The port of
  // the ss entry is not consulted.
  uint64_t port = opt_u64(opts, "port").value_or(tls ? 443 : 80);
  bool skip = opt_bool(opts, "skip-cert-verify").value_or(false);
  auto fingerprint = opt_text(opts, "fingerprint");
  auto verifier = tls_client_params("v2ray-plugin", skip, fingerprint);

  transport::Headers headers;
  if (const yaml::Node* h = find_opt(opts, "headers"); h && h->is_mapping()) {
    for (const auto& entry : h->entries()) {
      // A header whose key or value is not a text is dropped without an error, so "X-N: 1" is lost
      // while "X-T: t" is kept.
      if (entry.key.is_string() && entry.value.is_string()) {
        headers.emplace_back(entry.key.text(), entry.value.text());
      }
    }
  }
  // This is an I/O error rather than a config error, so its text lacks the "invalid config: "
  // prefix that the other faults here carry. The tests rely on that.
  if (mux) {
    return SkarnError::io(std::make_error_code(std::errc::invalid_argument),
                          "v2ray plugin does not support mux");
  }
  if (port > 65535) {
    // Cutting the number down to 16 bits would dial some other port.
    return SkarnError::invalid_config(
        fmt::format("v2ray-plugin port {} is out of range 0-65535", port));
  }
  transport::V2rayPluginOptions out;
  if (tls) {
    // Only http/1.1 is offered, the version in which the classic WebSocket upgrade works. The last
    // two arguments are where other converters pass a client certificate and key; the plugin
    // options have none.
    SKARN_TRY(out.tls, tls_transport_options(verifier, host, std::vector<std::string>{"http/1.1"},
                                             std::nullopt, std::nullopt));
  }
  // A Host header from the options wins over host. The fallback copies host, so this must run
  // before host is moved into the result.
  bool has_host = false;
  for (const auto& [k, v] : headers) has_host |= k == "Host";
  if (!has_host) headers.emplace_back("Host", host);
  out.host = std::move(host);
  out.port = uint16_t(port);
  out.path = path.empty() ? "/" : path;
  out.headers = std::move(headers);
  // A true value was rejected above.
  out.mux = false;
  return transport::Transport(std::move(out));
}

// TLS for socks5 and http: an empty optional when tls is off, otherwise options named after sni
// or, without it, the server. No ALPN is requested, and no warning is logged when verification is
// skipped.
template <typename Entry>
Result<std::optional<transport::Transport>> plain_tls(const Entry& e) {
  if (!e.tls) return std::optional<transport::Transport>();
  auto verifier = tls_client_params(e.common.name, e.skip_cert_verify, e.fingerprint);
  SKARN_TRY(auto options, tls_transport_options(verifier, e.sni.value_or(e.common.server),
                                                std::nullopt, std::nullopt, std::nullopt));
  return std::optional<transport::Transport>(std::move(options));
}

}  // namespace

// Takes the entry by value so that its texts can be moved out. Without a plugin the result is
// complete after the basic fields; with one, exactly one branch sets out.plugin or returns an
// error. Plugin names are compared exactly, so "OBFS" is unsupported.
Result<skarn::proxy::shadowsocks::HandlerOptions> shadowsocks_options_from_config(
    OutboundShadowsocks e) {
  skarn::proxy::shadowsocks::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.password = std::move(e.password);
  out.cipher = std::move(e.cipher);
  out.udp = e.udp;
  if (!e.plugin) return out;

  const std::string& plugin = *e.plugin;
  if (plugin == "obfs") {
    // Logged before the options are checked, so an obfs entry that then fails has warned as well.
    log::warn(kShadowsocksTarget, "simple-obfs is deprecated, please use v2ray-plugin instead");
    if (!e.plugin_opts) return SkarnError::invalid_config("plugin_opts is required for plugin obfs");
    std::string host = opt_text(*e.plugin_opts, "host").value_or(std::string(kDefaultObfsHost));
    auto mode = opt_text(*e.plugin_opts, "mode");
    if (!mode) return SkarnError::invalid_config("obfs mode is required");
    if (*mode == "http") {
      // Both obfs modes take the port of the entry itself; a port among the plugin options is not
      // read.
      out.plugin = transport::SimpleObfsHttpOptions{std::move(host), e.common.port};
    } else if (*mode == "tls") {
      out.plugin = transport::SimpleObfsTlsOptions{std::move(host), e.common.port};
    } else {
      return SkarnError::invalid_config(fmt::format("invalid obfs mode: {}", *mode));
    }
    return out;
  }
  if (plugin == "v2ray-plugin") {
    if (!e.plugin_opts) {
      return SkarnError::invalid_config("plugin_opts is required for plugin v2ray-plugin");
    }
    SKARN_TRY(out.plugin, v2ray_plugin(*e.plugin_opts));
    return out;
  }
  if (plugin == "shadow-tls") {
    if (!e.plugin_opts) {
      return SkarnError::invalid_config("plugin_opts is required for plugin shadow-tls");
    }
    std::string host = opt_text(*e.plugin_opts, "host").value_or(std::string(kDefaultObfsHost));
    auto password = opt_text(*e.plugin_opts, "password");
    if (!password) return SkarnError::invalid_config("shadow-tls password is required");
    // Strict unless it is turned off explicitly. A wrongly typed value such as "strict: 'no'"
    // counts as absent and therefore stays strict.
    bool strict = opt_bool(*e.plugin_opts, "strict").value_or(true);
    out.plugin = transport::ShadowTlsOptions{std::move(host), std::move(*password), strict};
    return out;
  }
  return SkarnError::invalid_config(fmt::format("unsupported plugin: {}", plugin));
}

// TLS is built first, while the entry is still whole, and a TLS fault returns before any field is
// moved out.
Result<skarn::proxy::socks::HandlerOptions> socks5_options_from_config(OutboundSocks5 e) {
  SKARN_TRY(auto tls, plain_tls(e));
  skarn::proxy::socks::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.user = std::move(e.username);
  out.password = std::move(e.password);
  out.udp = e.udp;
  out.tls = std::move(tls);
  return out;
}

// Same steps as for socks5, except that there is no udp flag to carry over.
Result<skarn::proxy::http::HandlerOptions> http_options_from_config(OutboundHttp e) {
  SKARN_TRY(auto tls, plain_tls(e));
  skarn::proxy::http::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.user = std::move(e.username);
  out.password = std::move(e.password);
  out.tls = std::move(tls);
  return out;
}

}  // namespace skarn::config::proxy
