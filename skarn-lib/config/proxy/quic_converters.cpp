// Converters of the QUIC kinds: hysteria2, tuic, shadowquic.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/str_or_num.h"
#include "skarn-lib/config/trim.h"

namespace skarn::config::proxy {
namespace {

constexpr std::string_view kHysteria2Target = "skarn::proxy::converters::hysteria2";
// QUIC variable-length integers carry 62 bits, so the largest value that fits is
// 4611686018427387903, one below this limit. Comparisons therefore use >=.
constexpr uint64_t kVarIntLimit = uint64_t(1) << 62;
// Counted in bytes and inclusive: a name of 255 passes, one of 256 is refused.
constexpr size_t kMaxDomainLength = 255;

enum class HostKind { V4, V6, Domain };

// Decides by trying to parse the text as a numeric address, without any lookup. Whatever inet_pton
// refuses counts as a domain, including an empty string or an IPv6 address in brackets. The
// 16-byte buffer fits the larger of the two address forms.
HostKind host_kind(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return HostKind::V4;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return HostKind::V6;
  return HostKind::Domain;
}

// An I/O error and not invalid_config, so the displayed text is "domain too long" without the
// "invalid config:" prefix.
SkarnError domain_too_long() {
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument), "domain too long");
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can be, hence
  // the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The client configuration of a QUIC kind: trust anchors, pin, skip flag
// and client certificate.
Result<std::shared_ptr<const tls::TlsClientConfig>> quic_tls(
    std::string_view name, bool skip, const std::optional<std::string>& fingerprint,
    const std::optional<std::string>& ca, const std::optional<std::string>& ca_str,
    const std::optional<std::string>& cert, const std::optional<std::string>& key) {
  // A pin that cannot be used does not fail here: it stays in the verifier as a load error. A
  // certificate given without its key, or the reverse, does come back as an error.
  auto verifier = tls::load_ca_roots(tls::load_tls_material(name, skip, fingerprint, ca, ca_str));
  return tls::load_client_certificate(verifier, cert, key);
}

}  // namespace

// Splits the list at commas, trims each piece and tries it as a single port before trying it as a
// range. With base 443, "20000-20100,443" gives one range and the single 443. An empty piece is an
// error, so both an empty string and "443," fail.
Result<skarn::proxy::hysteria2::PortHopping> parse_hysteria2_ports(uint16_t base,
                                                                   std::string_view ports) {
  skarn::proxy::hysteria2::PortHopping out;
  out.base = base;
  size_t pos = 0;
  while (true) {
    size_t comma = ports.find(',', pos);
    std::string_view piece =
        trim(ports.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - pos));
    auto single = parse_decimal_u16(piece);
    if (single.ok()) {
      out.singles.push_back(*single);
    } else {
      size_t hyphen = piece.find('-');
      // Without a hyphen the piece can only have been a single port, so the error of that first
      // attempt is the one to report.
      if (hyphen == std::string_view::npos) return std::move(single).error();
      // Text from a second hyphen on is dropped without being parsed: "10-20-30" becomes 10 to 20.
      size_t second = piece.find('-', hyphen + 1);
      std::string_view start_text = piece.substr(0, hyphen);
      std::string_view end_text = piece.substr(
          hyphen + 1, second == std::string_view::npos ? std::string_view::npos
                                                       : second - hyphen - 1);
      // The bounds are not trimmed, unlike the whole piece, so "443 - 500" fails on the space
      // after 443.
      SKARN_TRY(uint16_t start, parse_decimal_u16(start_text));
      SKARN_TRY(uint16_t end, parse_decimal_u16(end_text));
      // The order of the bounds is not checked. "1000-900" is stored and adds no candidate port,
      // which leaves the base port.
      out.ranges.push_back({start, end, false});
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Stops at the first fault, in the order domain length, obfs password, ports, TLS. The entry is
// taken by value so that its password can be moved into the result.
Result<skarn::proxy::hysteria2::HystOption> hysteria2_options_from_config(OutboundHysteria2 e) {
  skarn::proxy::hysteria2::HystOption out;
  HostKind kind = host_kind(e.server);
  if (kind == HostKind::Domain && e.server.size() > kMaxDomainLength) return domain_too_long();
  out.name = e.name;
  out.server = e.server;
  out.port = e.port;
  out.server_is_ip = kind != HostKind::Domain;
  if (e.obfs) {
    if (!e.obfs_password) {
      return SkarnError::invalid_config("hysteria2 found obfs enable, but obfs password is none");
    }
    out.obfs = skarn::proxy::hysteria2::SalamanderOptions{*e.obfs_password};
  }
  if (e.ports) {
    auto ports = parse_hysteria2_ports(e.port, *e.ports);
    if (!ports.ok()) {
      return SkarnError::invalid_config(fmt::format("hysteria2 parse ports error: {}, ports: {}",
                                                    ports.error().text(), *e.ports));
    }
    out.ports = std::move(ports).value();
  }
  // An explicit name wins, then a domain server. For an IP server without a name the field stays
  // unset.
  if (e.sni) {
    out.sni = e.sni;
  } else if (kind == HostKind::Domain) {
    out.sni = e.server;
  }
  // A missing list and an empty one both become "h3".
  out.alpn = e.alpn && !e.alpn->empty() ? *e.alpn : std::vector<std::string>{"h3"};
  auto tls = quic_tls(e.name, e.skip_cert_verify, e.fingerprint, e.ca, e.ca_str, e.tls_cert,
                      e.tls_key);
  if (!tls.ok()) {
    // Rebuilt to put the protocol in front of the message while keeping the original I/O code.
    return SkarnError::io(tls.error().io_code(),
                          fmt::format("hysteria2 TLS: {}", tls.error().display()));
  }
  out.tls = std::move(tls).value();
  // Both directions are needed: an entry with up: 100 and no down leaves the pair unset.
  if (e.up && e.down) out.up_down_mbps = std::make_pair(*e.up, *e.down);
  // Five minutes of idle time and a keep-alive every ten seconds, whatever the entry says.
  out.quic.idle_timeout_ms = 300000;
  out.quic.keep_alive_interval_ms = 10000;
  out.disable_mtu_discovery = e.disable_mtu_discovery.value_or(false);
  if (out.disable_mtu_discovery) {
    out.quic.mtu_discovery = false;
    log::debug(kHysteria2Target, "disable mtu discovery");
  }
  out.password = std::move(e.password);
  out.cwnd = e.cwnd;
  out.udp_mtu = e.udp_mtu;
  return out;
}

// Fills the options while checking them and returns the first fault found. The order of the checks
// decides which message a user with several faults sees.
Result<skarn::proxy::tuic::TuicOptions> tuic_options_from_config(OutboundTuic e) {
  using skarn::proxy::tuic::CongestionController;
  using skarn::proxy::tuic::UdpRelayMode;
  // Comes first, so an entry with connect-via and a bad relay mode is refused for connect-via.
  if (e.common.connect_via) {
    return SkarnError::invalid_config(
        "TUIC connect-via is not supported by the clean-room QUIC transport");
  }
  skarn::proxy::tuic::TuicOptions out;
  out.name = e.common.name;
  out.server = e.common.server;
  out.port = e.common.port;
  out.password = std::move(e.password);
  out.uuid = e.uuid;
  out.ip = e.ip;
  out.alpn = e.alpn && !e.alpn->empty() ? *e.alpn : std::vector<std::string>{"h3"};

  // The lowered copy is for comparing; the refusal quotes the text as the user wrote it.
  std::string mode_text = e.udp_relay_mode.value_or("native");
  std::string mode = lower(mode_text);
  if (mode == "native") {
    out.udp_relay_mode = UdpRelayMode::Native;
  } else if (mode == "quic") {
    out.udp_relay_mode = UdpRelayMode::Quic;
  } else {
    return SkarnError::invalid_config(fmt::format("unknown TUIC UDP relay mode: {}", mode_text));
  }
  std::string cc_text = e.congestion_controller.value_or("bbr");
  std::string cc = lower(cc_text);
  // Together with the lowering, this turns "New-Reno" into "new_reno".
  std::replace(cc.begin(), cc.end(), '-', '_');
  if (cc == "bbr") {
    out.congestion_controller = CongestionController::Bbr;
  } else if (cc == "cubic") {
    out.congestion_controller = CongestionController::Cubic;
  } else if (cc == "new_reno" || cc == "newreno") {
    out.congestion_controller = CongestionController::NewReno;
  } else {
    return SkarnError::invalid_config(
        fmt::format("unknown TUIC congestion controller: {}", cc_text));
  }

  out.heartbeat_ms = e.heartbeat_interval.value_or(3000);
  out.request_timeout_ms = e.request_timeout.value_or(4000);
  out.gc_interval_ms = e.gc_interval.value_or(3000);
  out.gc_lifetime_ms = e.gc_lifetime.value_or(15000);
  out.max_udp_relay_packet_size = e.max_udp_relay_packet_size.value_or(1200);
  uint64_t max_open_stream = e.max_open_stream.value_or(32);
  uint64_t send_window = e.send_window.value_or(16777216);
  uint64_t receive_window = e.receive_window.value_or(8388608);
  // A missing key has already taken its default, so a zero here was written in the entry.
  if (out.request_timeout_ms == 0 || out.heartbeat_ms == 0 || out.gc_interval_ms == 0 ||
      out.gc_lifetime_ms == 0) {
    return SkarnError::invalid_config(
        "TUIC timeout and garbage-collection intervals must be non-zero");
  }
  if (max_open_stream == 0 || send_window == 0 || receive_window == 0) {
    return SkarnError::invalid_config(
        "TUIC stream count and flow-control windows must be non-zero");
  }

  out.disable_sni = e.disable_sni.value_or(false);
  out.sni = e.sni;
  // The TLS error is passed on unchanged, without the protocol prefix that hysteria2 adds.
  SKARN_TRY(out.tls, quic_tls(out.name, e.skip_cert_verify.value_or(false), e.fingerprint, e.ca,
                              e.ca_str, e.tls_cert, e.tls_key));

  out.quic.keep_alive_interval_ms = out.heartbeat_ms;
  // The idle timeout follows the request timeout but does not go below ten seconds: 5000 gives
  // 10000, 20000 gives 20000.
  out.quic.idle_timeout_ms = std::max<uint64_t>(out.request_timeout_ms, 10000);
  if (out.quic.idle_timeout_ms >= kVarIntLimit) {
    return SkarnError::invalid_config(fmt::format(
        "TUIC idle timeout: {} ms exceeds the QUIC VarInt range", out.quic.idle_timeout_ms));
  }
  // QUIC sends stream limits and flow-control credit as variable-length integers, so larger values
  // could not be encoded.
  if (max_open_stream >= kVarIntLimit) {
    return SkarnError::invalid_config("TUIC max-open-stream exceeds QUIC VarInt");
  }
  if (receive_window >= kVarIntLimit) {
    return SkarnError::invalid_config("TUIC receive-window exceeds QUIC VarInt");
  }
  // One key sets the limit for both stream directions.
  out.quic.max_concurrent_bidi_streams = max_open_stream;
  out.quic.max_concurrent_uni_streams = max_open_stream;
  out.quic.receive_window = receive_window;
  out.quic.send_window = send_window;
  out.quic.congestion = out.congestion_controller;
  out.quic.bbr_initial_window = 240000;
  out.quic.new_reno_loss_reduction_factor = 0.5;
  // Both ends are allowed: 512 and 65535 pass, 511 and 65536 do not.
  if (out.max_udp_relay_packet_size < 512 || out.max_udp_relay_packet_size > 65535) {
    return SkarnError::invalid_config(
        "TUIC max UDP relay packet size must be within 512...65535");
  }
  // Either key is enough to turn 0-RTT on.
  out.zero_rtt = e.reduce_rtt.value_or(false) || e.fast_open.value_or(false);
  return out;
}

// An overlong domain is the only fault reported here; the other fields are copied or given a
// default.
Result<skarn::proxy::shadowquic::ShadowQuicOptions> shadowquic_options_from_config(
    OutboundShadowQuic e) {
  skarn::proxy::shadowquic::ShadowQuicOptions out;
  HostKind kind = host_kind(e.common.server);
  if (kind == HostKind::Domain && e.common.server.size() > kMaxDomainLength) {
    return domain_too_long();
  }
  // An IPv6 address needs brackets to keep its colons apart from the port's: 2001:db8::1 with port
  // 443 becomes [2001:db8::1]:443.
  out.addr = kind == HostKind::V6 ? fmt::format("[{}]:{}", e.common.server, e.common.port)
                                  : fmt::format("{}:{}", e.common.server, e.common.port);
  out.name = e.common.name;
  out.password = std::move(e.password);
  out.username = std::move(e.username);
  out.server_name = std::move(e.server_name);
  // An empty list is kept empty here, while the other two converters replace it with "h3".
  out.alpn = e.alpn ? *e.alpn : std::vector<std::string>{"h3"};
  out.initial_mtu = e.initial_mtu.value_or(1300);
  out.min_mtu = e.min_mtu.value_or(1290);
  out.keep_alive_interval = e.keep_alive_interval.value_or(0);
  out.zero_rtt = e.zero_rtt.value_or(true);
  out.over_stream = e.over_stream.value_or(false);
  out.gso = e.gso.value_or(true);
  out.mtu_discovery = e.mtu_discovery.value_or(true);
  out.congestion_control = e.congestion_control;
  return out;
}

}  // namespace skarn::config::proxy
