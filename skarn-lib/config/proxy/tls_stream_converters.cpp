// Converters of the stream kinds that run over TLS or REALITY: trojan,
// anytls, vmess, vless.
#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/proxy/converter_endpoint.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/transport_options.h"

namespace skarn::config::proxy {
namespace {

namespace transport = skarn::proxy::transport;

// Log targets, one per kind, so that a warning can be traced to the converter that issued it.
constexpr std::string_view kTrojanTarget = "skarn::proxy::converters::trojan";
constexpr std::string_view kAnytlsTarget = "skarn::proxy::converters::anytls";
constexpr std::string_view kVmessTarget = "skarn::proxy::converters::vmess";
constexpr std::string_view kVlessTarget = "skarn::proxy::converters::vless";

// Default ALPN of trojan and anytls, in order of preference. It applies only when the entry has no
// alpn of its own.
const std::vector<std::string> kH2AndHttp11 = {"h2", "http/1.1"};

// vmess and vless: "server-name", else the WebSocket "Host" header, else
// the server text.
template <typename Entry>
std::string tls_server_name(const Entry& e) {
  // The headers are consulted whatever the network is. With server "a.test" and a Host header
  // "b.test" the name is "b.test", unless server-name is set.
  if (e.server_name) return *e.server_name;
  if (e.ws_opts && e.ws_opts->headers) {
    for (const auto& [k, v] : *e.ws_opts->headers) {
      if (k == "Host") return v;
    }
  }
  return e.common.server;
}

// vmess and vless over TLS: the ALPN their transport asks for ("ws",
// "h2", "grpc"); none for any other network.
std::optional<std::vector<std::string>> transport_alpn(const std::optional<std::string>& network) {
  // Comparing optional with optional makes a missing network simply unequal, so nothing has to be
  // dereferenced.
  if (network == std::optional<std::string>("ws")) return std::vector<std::string>{"http/1.1"};
  if (network == std::optional<std::string>("h2") || network == std::optional<std::string>("grpc")) {
    return std::vector<std::string>{"h2"};
  }
  return std::nullopt;
}

// Shared by vmess and vless. The caller passes skip_cert_verify already resolved to a plain bool,
// the same value it used to decide on the warning.
template <typename Entry>
Result<transport::TlsOptions> v2ray_tls(const Entry& e, bool skip_cert_verify,
                                        std::optional<std::vector<std::string>> alpn) {
  auto verifier = tls_client_params(e.common.name, skip_cert_verify, e.fingerprint);
  return tls_transport_options(verifier, tls_server_name(e), std::move(alpn), e.tls_cert, e.tls_key);
}

// The network transport of vmess and vless for "ws", "h2" and "grpc".
template <typename Entry>
Result<transport::Transport> network_transport(const Entry& e, const std::string& network) {
  // Each network needs its own options block, and a missing one is an error rather than a set of
  // defaults. The h2 and grpc helpers can also return nothing for options they refuse, which
  // becomes a config error here.
  if (network == "ws") {
    if (!e.ws_opts) return SkarnError::invalid_config("ws_opts is required for ws");
    return transport::Transport(ws_transport_options(*e.ws_opts, e.common.server, e.common.port));
  }
  if (network == "h2") {
    if (!e.h2_opts) return SkarnError::invalid_config("h2_opts is required for h2");
    auto h2 = h2_transport_options(*e.h2_opts, e.common.server);
    if (!h2) return SkarnError::invalid_config("invalid h2 options");
    return transport::Transport(std::move(*h2));
  }
  if (network == "grpc") {
    if (!e.grpc_opts) return SkarnError::invalid_config("grpc_opts is required for grpc");
    auto grpc = grpc_transport_options(*e.grpc_opts, e.server_name, e.common.server);
    if (!grpc) return SkarnError::invalid_config("invalid grpc options");
    return transport::Transport(std::move(*grpc));
  }
  return SkarnError::invalid_config(fmt::format("unsupported network: {}", network));
}

}  // namespace

// TLS is set for every trojan entry; there is no flag to turn it off. The network only adds a
// transport, and without one out.transport stays unset.
Result<skarn::proxy::trojan::HandlerOptions> trojan_options_from_config(OutboundTrojan e) {
  bool skip = e.skip_cert_verify.value_or(false);
  if (skip) warn_skip_cert_verify(kTrojanTarget, e.common.server);
  skarn::proxy::trojan::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.password = std::move(e.password);
  // Off unless requested, as for anytls; vmess and vless default to on.
  out.udp = e.udp.value_or(false);
  auto verifier = tls_client_params(e.common.name, skip, e.fingerprint);
  std::string server_name = e.sni.value_or(e.common.server);
  // An alpn in the entry wins, even over the needs of the transport. Otherwise "ws" gets http/1.1
  // alone, so that the server can't pick h2 for the WebSocket upgrade, and everything else, grpc
  // included, offers both.
  std::vector<std::string> alpn =
      e.alpn ? *e.alpn
             : (e.network == std::optional<std::string>("ws") ? std::vector<std::string>{"http/1.1"}
                                                               : kH2AndHttp11);
  SKARN_TRY(auto tls, tls_transport_options(verifier, server_name, alpn, e.tls_cert, e.tls_key));
  out.tls = std::move(tls);
  if (e.network) {
    const std::string& network = *e.network;
    if (network == "ws") {
      if (!e.ws_opts) return SkarnError::invalid_config("ws_opts is required for ws");
      out.transport = ws_transport_options(*e.ws_opts, e.common.server, e.common.port);
    } else if (network == "grpc") {
      if (!e.grpc_opts) return SkarnError::invalid_config("grpc_opts is required for grpc");
      // Passes sni as the optional it is, next to the server, so the helper can tell a missing
      // name from a given one.
      auto grpc = grpc_transport_options(*e.grpc_opts, e.sni, e.common.server);
      if (!grpc) return SkarnError::invalid_config("invalid grpc_opts");
      out.transport = std::move(*grpc);
    } else {
      return SkarnError::invalid_config(fmt::format("unsupported trojan network: {}", network));
    }
  }
  return out;
}

// Always over TLS and without a network choice. Options that can't be honoured are rejected before
// anything is built.
Result<skarn::proxy::anytls::HandlerOptions> anytls_options_from_config(OutboundAnytls e) {
  bool skip = e.skip_cert_verify.value_or(false);
  if (skip) warn_skip_cert_verify(kAnytlsTarget, e.common.server);
  // An error here, while vless logs a warning for the same option and goes on.
  if (e.client_fingerprint) {
    return SkarnError::invalid_config(fmt::format(
        "anytls {} requests fingerprint spoofing, which is not supported", e.common.name));
  }
  // The presence of any one of the three is enough to refuse the entry.
  if (e.idle_session_check_interval || e.idle_session_timeout || e.min_idle_session) {
    return SkarnError::invalid_config(fmt::format(
        "anytls {} requests idle-session tuning, which is not supported", e.common.name));
  }
  skarn::proxy::anytls::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.password = std::move(e.password);
  out.udp = e.udp.value_or(false);
  auto verifier = tls_client_params(e.common.name, skip, e.fingerprint);
  SKARN_TRY(auto tls, tls_transport_options(verifier, e.sni.value_or(e.common.server),
                                            e.alpn.value_or(kH2AndHttp11), e.tls_cert,
                                            e.tls_key));
  out.tls = std::move(tls);
  return out;
}

// Transport and TLS are chosen independently: an entry may have either, both or neither. The
// network is handled first, so an unsupported one is reported before any TLS fault.
Result<skarn::proxy::vmess::HandlerOptions> vmess_options_from_config(OutboundVmess e) {
  bool skip = e.skip_cert_verify.value_or(false);
  if (skip) warn_skip_cert_verify(kVmessTarget, e.common.server);
  skarn::proxy::vmess::HandlerOptions out;
  copy_endpoint(out, e.common);
  out.uuid = e.uuid;
  out.alter_id = e.alter_id;
  // A missing cipher is passed on as an empty text.
  out.security = e.cipher.value_or("");
  out.udp = e.udp.value_or(true);
  if (e.network) {
    SKARN_TRY(out.transport, network_transport(e, *e.network));
  }
  if (e.tls.value_or(false)) {
    // The ALPN follows the network: "grpc" with tls offers only h2, and no network means no ALPN
    // list.
    SKARN_TRY(auto tls, v2ray_tls(e, skip, transport_alpn(e.network)));
    out.tls = std::move(tls);
  }
  return out;
}

// Settles the security layer first and the network transport second. REALITY and plain TLS both go
// into out.tls, so at most one of them applies.
Result<skarn::proxy::vless::HandlerOptions> vless_options_from_config(OutboundVless e) {
  bool skip = e.skip_cert_verify.value_or(false);
  if (skip) warn_skip_cert_verify(kVlessTarget, e.common.server);
  if (e.client_fingerprint) {
    log::warn(kVlessTarget, "client-fingerprint (uTLS) is not yet implemented, ignored for {}",
              e.common.name);
  }
  skarn::proxy::vless::HandlerOptions out;
  // REALITY takes precedence: when its options are present the tls flag is not looked at. The name
  // falls back straight to the server, without the Host header step of tls_server_name.
  if (e.reality_opts) {
    SKARN_TRY(auto reality, reality_transport_options(*e.reality_opts,
                                                      e.server_name.value_or(e.common.server)));
    out.tls = std::move(reality);
  } else if (e.tls.value_or(false)) {
    auto alpn = transport_alpn(e.network);
    // No ALPN means the network is absent or not one of ws, h2 and grpc. An absent network or
    // "tcp" goes on without ALPN, while a name such as "quic" is refused before TLS options are
    // built.
    if (!alpn && e.network && *e.network != "tcp" && *e.network != "http") {
      return SkarnError::invalid_config(fmt::format("unsupported network: {}", *e.network));
    }
    SKARN_TRY(auto tls, v2ray_tls(e, skip, std::move(alpn)));
    out.tls = std::move(tls);
  }
  copy_endpoint(out, e.common);
  out.uuid = e.uuid;
  out.udp = e.udp.value_or(true);
  // "tcp" means no extra transport, the same as no network at all. It must be filtered out here
  // because network_transport would reject it as unsupported.
  if (e.network && *e.network != "tcp") {
    SKARN_TRY(out.transport, network_transport(e, *e.network));
  }
  out.flow = skarn::proxy::vless::normalize_vless_flow(e.flow);
  return out;
}

}  // namespace skarn::config::proxy
