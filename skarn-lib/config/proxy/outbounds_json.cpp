/*
 * Turns the profile's proxy list into JSON that shows the options each entry ends up with. The
 * list is read into records, the records are converted to outbound options, and one visitor per
 * variant type writes the options out; entries that could not be converted appear with their error
 * instead. Passwords, private keys and similar values are replaced by a fixed mask on the way, and
 * absent optional values become null, so keys stay in place. Ordered JSON keeps the keys in the
 * order they are written here.
 */
#include "skarn-lib/config/proxy/outbounds_json.h"

#include <fmt/format.h>

#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/config/config_json.h"

namespace skarn::config {
namespace {

using nlohmann::ordered_json;
namespace transport = skarn::proxy::transport;

// Takes no value at all, so the output cannot depend on the secret: use it for fields that are
// always there, and the overload below for optional ones.
ordered_json masked() { return kMaskedSecret; }
template <typename T>
ordered_json masked(const std::optional<T>& v) {
  // Shows whether a secret is set without showing it: the mask if present, null if absent. An
  // empty string that is present still gives the mask.
  return v ? masked() : ordered_json(nullptr);
}
template <typename T>
ordered_json opt(const std::optional<T>& v) {
  // Both arms are spelled as ordered_json because the conditional operator needs a common type; T
  // must itself convert to JSON.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json common_json(const skarn::proxy::HandlerCommonOptions& c) {
  return {{"connector", opt(c.connector)}, {"icon", opt(c.icon)}, {"url", opt(c.url)}};
}

ordered_json headers_json(const transport::Headers& headers) {
  // Starting from object() makes an entry without headers print {}; a default-constructed value
  // would print null.
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

ordered_json client_config_json(const std::shared_ptr<const tls::TlsClientConfig>& config) {
  // The pointer may be null, which is shown as null, so the lines below can rely on a config.
  if (!config) return nullptr;
  const auto& v = config->verifier();
  ordered_json out;
  out["skip_cert_verify"] = v.skip_verification();
  out["pinned_sha256"] =
      v.pinned_sha256() ? ordered_json(utils::encode_hex(std::span<const uint8_t>(*v.pinned_sha256())))
                        : ordered_json(nullptr);
  // A problem met while the TLS settings were loaded is reported as part of the output and does
  // not fail it.
  out["load_error"] = opt(v.load_error());
  // Only the presence of a client certificate is told, not the certificate or its key.
  out["client_certificate"] = config->has_client_certificate();
  return out;
}

// Shared by the plain TLS transport, which adds a kind in front, and by the V2Ray plugin, which
// nests it under "tls".
ordered_json tls_json(const transport::TlsOptions& t) {
  return {{"server_name", t.server_name},
          {"alpn", t.alpn},
          {"verification", client_config_json(t.client_config)}};
}

ordered_json transport_json(const transport::Transport& t) {
  // The lambda names its return type because the branches return braced lists, from which no type
  // can be deduced. Each branch writes a "kind" so a reader can tell the transports apart.
  return std::visit(
      [](const auto& o) -> ordered_json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, transport::TlsOptions>) {
          ordered_json j = {{"kind", "Tls"}};
          // update() adds the TLS keys after "kind", giving one flat object and not a nested one.
          j.update(tls_json(o));
          return j;
        } else if constexpr (std::is_same_v<T, transport::RealityOptions>) {
          // The public key is public; the short id is a shared value, so
          // it is shown only by length.
          return {{"kind", "Reality"},
                  {"public_key", utils::encode_hex(std::span<const uint8_t>(o.public_key))},
                  {"short_id", o.short_id.empty() ? ordered_json("") : masked()},
                  {"server_name", o.server_name}};
        } else if constexpr (std::is_same_v<T, transport::GrpcOptions>) {
          return {{"kind", "Grpc"}, {"host", o.host}, {"path", o.path}};
        } else if constexpr (std::is_same_v<T, transport::H2Options>) {
          return {{"kind", "H2"}, {"hosts", o.hosts}, {"path", o.path}};
        } else if constexpr (std::is_same_v<T, transport::WsOptions>) {
          return {{"kind", "Ws"},
                  {"host", o.host},
                  {"port", o.port},
                  {"path", o.path},
                  {"headers", headers_json(o.headers)},
                  {"max_early_data", o.max_early_data},
                  {"early_data_header_name", o.early_data_header_name}};
        } else if constexpr (std::is_same_v<T, transport::ShadowTlsOptions>) {
          return {{"kind", "ShadowTls"}, {"host", o.host}, {"password", masked()},
                  {"strict", o.strict}};
        } else if constexpr (std::is_same_v<T, transport::SimpleObfsHttpOptions>) {
          return {{"kind", "SimpleObfsHttp"}, {"host", o.host}, {"port", o.port}};
        } else if constexpr (std::is_same_v<T, transport::SimpleObfsTlsOptions>) {
          return {{"kind", "SimpleObfsTls"}, {"host", o.host}, {"port", o.port}};
        } else {
          // The last branch has no type test of its own: an alternative added to the variant lands
          // here and must get its own branch above, or it is either rejected by the compiler or
          // labelled V2rayPlugin.
          return {{"kind", "V2rayPlugin"},
                  {"host", o.host},
                  {"port", o.port},
                  {"path", o.path},
                  {"headers", headers_json(o.headers)},
                  {"tls", o.tls ? tls_json(*o.tls) : ordered_json(nullptr)},
                  {"mux", o.mux}};
        }
      },
      t);
}

ordered_json opt_transport(const std::optional<transport::Transport>& t) {
  // For the optional layers of an outbound; null means that layer is not used.
  return t ? transport_json(*t) : ordered_json(nullptr);
}

std::string_view host_key_name(skarn::proxy::ssh::HostKeyAlgorithm a) {
  switch (a) {
    case skarn::proxy::ssh::HostKeyAlgorithm::Ed25519: return "Ed25519";
    case skarn::proxy::ssh::HostKeyAlgorithm::EcdsaP256: return "EcdsaP256";
    case skarn::proxy::ssh::HostKeyAlgorithm::EcdsaP384: return "EcdsaP384";
    case skarn::proxy::ssh::HostKeyAlgorithm::EcdsaP521: return "EcdsaP521";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point out a new one.
  return "Ed25519";
}

// Follows the form the profile accepts: a bare name for the algorithms without settings, and a
// mapping with the single key "brutal" and hyphenated setting names for the one that has them.
ordered_json congestion_json(const skarn::proxy::shadowquic::CongestionControl& cc) {
  using namespace skarn::proxy::shadowquic;
  return std::visit(
      [](const auto& c) -> ordered_json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BrutalSettings>) {
          // nlohmann::json reads a list as an object when each element is a pair starting with a
          // string. The outer braces therefore make an object with one key, and the inner ones the
          // object of settings.
          return {{"brutal",
                   {{"bandwidth", c.bandwidth},
                    {"min-window", c.min_window},
                    {"cwnd-gain", c.cwnd_gain},
                    {"min-ack-rate", c.min_ack_rate},
                    {"min-sample-count", c.min_sample_count},
                    {"ack-compensate", c.ack_compensate}}}};
        } else if constexpr (std::is_same_v<T, Bbr>) {
          return "bbr";
        } else if constexpr (std::is_same_v<T, Cubic>) {
          return "cubic";
        } else if constexpr (std::is_same_v<T, NewReno>) {
          return "new-reno";
        } else {
          // What is left of the variant is taken as bbr3, so a further algorithm needs its own
          // branch above this one.
          return "bbr3";
        }
      },
      cc);
}

// TUIC spells the third name with an underscore, "new_reno", where congestion_json writes
// "new-reno"; the two tables are not interchangeable.
std::string_view tuic_cc_name(skarn::proxy::tuic::CongestionController cc) {
  switch (cc) {
    case skarn::proxy::tuic::CongestionController::Bbr: return "bbr";
    case skarn::proxy::tuic::CongestionController::Cubic: return "cubic";
    case skarn::proxy::tuic::CongestionController::NewReno: return "new_reno";
  }
  return "bbr";
}

}  // namespace

ordered_json outbound_options_json(const proxy::OutboundOptions& options) {
  namespace p = skarn::proxy;
  // Dispatches on the options type at compile time, so each branch is only compiled for the type
  // it tests and may name fields the others lack. The key sets differ from kind to kind; there is
  // no common layout beyond what each branch writes.
  return std::visit(
      [](const auto& o) -> ordered_json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, proxy::DirectOutboundOptions> ||
                      std::is_same_v<T, proxy::RejectOutboundOptions>) {
          return {{"name", o.name}};
        } else if constexpr (std::is_same_v<T, p::shadowsocks::HandlerOptions>) {
          // The plugin goes through opt_transport, which masks the secrets of the plugin itself,
          // such as the ShadowTLS password.
          return {{"name", o.name},         {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},     {"port", o.port},
                  {"password", masked()},   {"cipher", o.cipher},
                  {"plugin", opt_transport(o.plugin)}, {"udp", o.udp}};
        } else if constexpr (std::is_same_v<T, p::socks::HandlerOptions>) {
          // The user name is shown as it is, and only the password is masked. Both may be missing
          // and are then null, so an entry without login can be told from one with a hidden
          // password.
          return {{"name", o.name},          {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},      {"port", o.port},
                  {"user", opt(o.user)},     {"password", masked(o.password)},
                  {"udp", o.udp},            {"tls", opt_transport(o.tls)}};
        } else if constexpr (std::is_same_v<T, p::http::HandlerOptions>) {
          return {{"name", o.name},      {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},  {"port", o.port},
                  {"user", opt(o.user)}, {"password", masked(o.password)},
                  {"tls", opt_transport(o.tls)}};
        } else if constexpr (std::is_same_v<T, p::anytls::HandlerOptions>) {
          return {{"name", o.name},        {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},    {"port", o.port},
                  {"password", masked()},  {"udp", o.udp},
                  {"tls", transport_json(o.tls)}};
        } else if constexpr (std::is_same_v<T, p::trojan::HandlerOptions>) {
          // Here "tls" is written without a null case, while "transport" is optional: an entry
          // without a WebSocket or gRPC layer shows null there.
          return {{"name", o.name},        {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},    {"port", o.port},
                  {"password", masked()},  {"udp", o.udp},
                  {"tls", transport_json(o.tls)}, {"transport", opt_transport(o.transport)}};
        } else if constexpr (std::is_same_v<T, p::vmess::HandlerOptions>) {
          // The uuid is what identifies the user to the server, so it is masked like a password.
          // Unlike Trojan, both layers may be null.
          return {{"name", o.name},         {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},     {"port", o.port},
                  {"uuid", masked()},       {"alter_id", o.alter_id},
                  {"security", o.security}, {"udp", o.udp},
                  {"transport", opt_transport(o.transport)}, {"tls", opt_transport(o.tls)}};
        } else if constexpr (std::is_same_v<T, p::vless::HandlerOptions>) {
          return {{"name", o.name},      {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},  {"port", o.port},
                  {"uuid", masked()},    {"udp", o.udp},
                  {"flow", opt(o.flow)}, {"tls", opt_transport(o.tls)},
                  {"transport", opt_transport(o.transport)}};
        } else if constexpr (std::is_same_v<T, p::wireguard::WireguardOptions>) {
          // Of the keys, only the public one is printed. The private key is masked always and the
          // pre-shared key when set, so null means that none is configured.
          return {{"name", o.name},
                  {"common_opts", common_json(o.common_opts)},
                  {"server", o.server},
                  {"port", o.port},
                  {"ip", o.ip},
                  {"ipv6", opt(o.ipv6)},
                  {"private_key", masked()},
                  {"public_key", o.public_key},
                  {"preshared_key", masked(o.preshared_key)},
                  {"mtu", opt(o.mtu)},
                  {"udp", o.udp},
                  {"remote_dns_resolve", o.remote_dns_resolve},
                  {"dns", opt(o.dns)},
                  {"allowed_ips", opt(o.allowed_ips)},
                  {"reserved_bits", opt(o.reserved_bits)}};
        } else if constexpr (std::is_same_v<T, p::tuic::TuicOptions>) {
          // TUIC has no "common_opts" here and hands its TLS config straight to
          // client_config_json, so "tls" holds the verification fields without the "kind" wrapper
          // other outbounds have. The relay mode is a two-way choice: anything but Native prints
          // as "quic".
          return {{"name", o.name},
                  {"server", o.server},
                  {"port", o.port},
                  {"uuid", masked()},
                  {"password", masked()},
                  {"ip", opt(o.ip)},
                  {"alpn", o.alpn},
                  {"udp_relay_mode",
                   o.udp_relay_mode == p::tuic::UdpRelayMode::Native ? "native" : "quic"},
                  {"congestion_controller", tuic_cc_name(o.congestion_controller)},
                  {"zero_rtt", o.zero_rtt},
                  {"disable_sni", o.disable_sni},
                  {"sni", opt(o.sni)},
                  {"tls", client_config_json(o.tls)},
                  {"heartbeat_ms", o.heartbeat_ms},
                  {"request_timeout_ms", o.request_timeout_ms},
                  {"gc_interval_ms", o.gc_interval_ms},
                  {"gc_lifetime_ms", o.gc_lifetime_ms},
                  {"max_udp_relay_packet_size", o.max_udp_relay_packet_size},
                  {"quic",
                   {{"keep_alive_interval_ms", o.quic.keep_alive_interval_ms},
                    {"idle_timeout_ms", o.quic.idle_timeout_ms},
                    {"max_concurrent_bidi_streams", o.quic.max_concurrent_bidi_streams},
                    {"max_concurrent_uni_streams", o.quic.max_concurrent_uni_streams},
                    {"send_window", o.quic.send_window},
                    {"receive_window", o.quic.receive_window}}}};
        } else if constexpr (std::is_same_v<T, p::hysteria2::HystOption>) {
          // Stays null when no port set is given, which differs from a set with empty lists.
          ordered_json ports = nullptr;
          if (o.ports) {
            ordered_json ranges = ordered_json::array();
            // The target is an array, so the two values are appended together as one element: a
            // range from 1000 to 2000 becomes [1000,2000].
            for (const auto& r : o.ports->ranges) ranges.push_back({r.start, r.end});
            ports = {{"base", o.ports->base}, {"singles", o.ports->singles}, {"ranges", ranges}};
          }
          ordered_json bandwidth = nullptr;
          if (o.up_down_mbps) {
            // The pair carries no names of its own; first is up and second is down.
            bandwidth = {{"up", o.up_down_mbps->first}, {"down", o.up_down_mbps->second}};
          }
          return {{"name", o.name},
                  {"server", o.server},
                  {"port", o.port},
                  {"sni", opt(o.sni)},
                  {"alpn", o.alpn},
                  {"tls", client_config_json(o.tls)},
                  {"password", masked()},
                  {"obfs", o.obfs ? ordered_json({{"salamander", {{"password", masked()}}}})
                                  : ordered_json(nullptr)},
                  {"bandwidth_mbps", bandwidth},
                  {"cwnd", opt(o.cwnd)},
                  {"udp_mtu", opt(o.udp_mtu)},
                  {"disable_mtu_discovery", o.disable_mtu_discovery},
                  {"ports", ports},
                  {"hop_interval_s", o.hop_interval_s},
                  {"quic",
                   {{"idle_timeout_ms", o.quic.idle_timeout_ms},
                    {"keep_alive_interval_ms", o.quic.keep_alive_interval_ms},
                    {"mtu_discovery", o.quic.mtu_discovery}}}};
        } else if constexpr (std::is_same_v<T, p::ssh::HandlerOptions>) {
          // No list and an empty list are kept apart: null for the former, [] for the latter. The
          // enumerators have no JSON form here, so they are translated one by one.
          ordered_json algorithms = nullptr;
          if (o.host_key_algorithms) {
            algorithms = ordered_json::array();
            for (auto a : *o.host_key_algorithms) algorithms.push_back(host_key_name(a));
          }
          ordered_json totp = nullptr;
          if (o.totp) {
            // The parameters are read back from the built TOTP object, so they are the ones in
            // effect; the secret is always masked, as an object without one would not exist here.
            totp = {{"algorithm", encoding::totp_algorithm_name(o.totp->algorithm())},
                    {"digits", o.totp->digits()},
                    {"skew", o.totp->skew()},
                    {"step", o.totp->step()},
                    {"secret", masked()}};
          }
          // The layout differs from the other kinds: name, server and port sit inside
          // "common_opts", and the shared handler options one level deeper under "common". Code
          // that looks for a top-level "name" finds none in these options.
          return {{"common_opts",
                   {{"name", o.common_opts.name},
                    {"server", o.common_opts.server},
                    {"port", o.common_opts.port},
                    {"common", common_json(o.common_opts.common)}}},
                  {"username", o.username},
                  {"password", masked(o.password)},
                  {"private_key", masked(o.private_key)},
                  {"private_key_passphrase", masked(o.private_key_passphrase)},
                  {"host_key", opt(o.host_key)},
                  {"host_key_algorithms", algorithms},
                  {"totp", totp}};
        } else {
          // The remaining alternative, ShadowQUIC. Its address is a single "addr" value, not a
          // server and a port, and the user name is shown while the password is masked.
          return {{"name", o.name},
                  {"addr", o.addr},
                  {"password", masked()},
                  {"username", o.username},
                  {"server_name", o.server_name},
                  {"alpn", o.alpn},
                  {"initial_mtu", o.initial_mtu},
                  {"min_mtu", o.min_mtu},
                  {"keep_alive_interval", o.keep_alive_interval},
                  {"congestion_control", o.congestion_control
                                             ? congestion_json(*o.congestion_control)
                                             : ordered_json(nullptr)},
                  {"zero_rtt", o.zero_rtt},
                  {"over_stream", o.over_stream},
                  {"gso", o.gso},
                  {"mtu_discovery", o.mtu_discovery}};
        }
      },
      options);
}

Result<ordered_json> outbounds_json(const yaml::Node& proxies) {
  // A "proxies:" key with nothing after it is a null node and means no entries, so it gives [] and
  // never reaches the reader, which expects a sequence.
  if (proxies.is_null()) return ordered_json::array();
  // The path names the list the node came from, so that an error can say where in the profile it
  // lies.
  auto read = proxy::read_proxy_entries(proxies, yaml::Path().key("proxies"));
  // There are two levels of failure. A fault in reading ends the whole call with an error, while
  // an entry that reads well but cannot be converted is listed below with its own error.
  if (!read.ok()) {
    // Reading an entry is part of reading the profile; its fault is shown
    // as the profile loader shows it.
    return SkarnError::invalid_config(
        fmt::format("could not parse config content: {}", read.error().text()));
  }
  auto entries = std::move(read).value();
  auto load = proxy::load_outbound_options(std::move(entries));
  ordered_json out = ordered_json::array();
  // Each item says which of the two lists the next entry is in and where. With (true, 0), (false,
  // 0), (true, 1) the output is the first loaded entry, the first skipped one, then the second
  // loaded one, so loaded and skipped entries stay interleaved.
  for (const auto& [loaded, index] : load.order) {
    if (loaded) {
      const auto& l = load.loaded[index];
      out.push_back({{"name", l.name}, {"type", l.kind}, {"options", outbound_options_json(l.options)}});
    } else {
      const auto& s = load.skipped[index];
      // A skipped entry has "error" in place of "options"; which of the two keys is present tells
      // the cases apart.
      out.push_back({{"name", s.name}, {"type", s.kind}, {"error", s.line}});
    }
  }
  return out;
}

Result<ordered_json> outbounds_json(const Config& config) {
  // A profile without the key gives the same [] as one with a null value, which the overload above
  // handles.
  if (!config.proxies) return ordered_json::array();
  return outbounds_json(*config.proxies);
}

}  // namespace skarn::config
