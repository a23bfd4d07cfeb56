/*
 * Reads a proxy entry from its YAML mapping into the typed record of its protocol.
 * read_proxy_entry turns the "type" tag into an index in the protocol table and calls the reader
 * found there. Most readers fill the kind's own fields first, then with_common goes over the same
 * mapping again for the shared ones; direct, reject and hysteria2 do without that second pass.
 * Helper functions add groups of keys to a RecordReader that refers to the record's members, so a
 * record must stay in place until its read is done.
 */
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "skarn-lib/config/bandwidth.h"
#include "skarn-lib/config/proxy/entry_readers.h"
#include "skarn-lib/config/proxy/protocol_registry.h"
#include "skarn-lib/config/proxy/secret_reader.h"
#include "skarn-lib/config/proxy/shadowquic_congestion.h"
#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config::proxy {
namespace entry_readers {

using yaml::Node;
using yaml::OnNull;
using yaml::Path;
using yaml::RecordReader;

// A plain function pointer lets nested() deduce T from both the optional and the reader, so a
// reader for another record type does not compile.
template <typename T>
using Reader = Result<T> (*)(const Node&, const Path&);

// A nested record whose null reads as absent.
template <typename T>
RecordReader::Handler nested(std::optional<T>& out, Reader<T> read) {
  // The handler refers to `out`, so the record must outlive it and stay put until the read
  // returns. The value is read whole before it is stored; a failed read leaves `out` as it was.
  return [&out, read](const Node& v, const Path& p) -> Result<void> {
    SKARN_TRY(T value, read(v, p));
    out = std::move(value);
    return ok();
  };
}

Result<CommonOutboundOpts> read_common(const Node& node, const Path& path) {
  // This runs on the entry's whole mapping, which also holds "type" and the kind's own keys, so
  // undeclared keys have to be let through. also() gives the field declared just before it a
  // second spelling.
  CommonOutboundOpts c;
  SKARN_TRY_VOID(RecordReader("struct CommonOutboundOpts")
                     .required("name", c.name)
                     .required("server", c.server)
                     .required("port", c.port)
                     .optional("connect-via", c.connect_via)
                     .also("dialer-proxy")
                     .read(node, path));
  return c;
}

template <typename T>
Result<OutboundProxyProtocol> with_common(T record, const Node& node, const Path& path) {
  // The common fields come second, so an entry with faults in both parts reports the kind's own.
  // An ss entry with neither cipher nor server fails on the cipher in read_ss and does not get
  // here.
  SKARN_TRY(record.common, read_common(node, path));
  return OutboundProxyProtocol(std::move(record));
}

// `kind` is 0 for direct and 1 for reject, a convention of the two callers below. with_common is
// not used because it would demand a server and a port.
Result<OutboundProxyProtocol> read_named(size_t kind, const Node& node, const Path& path) {
  std::string name;
  SKARN_TRY_VOID(RecordReader(kind == 0 ? "struct OutboundDirect" : "struct OutboundReject")
                     .required("name", name)
                     .read(node, path));
  if (kind == 0) return OutboundProxyProtocol(OutboundDirect{std::move(name)});
  return OutboundProxyProtocol(OutboundReject{std::move(name)});
}

Result<OutboundProxyProtocol> read_direct(const Node& node, const Path& path) { return read_named(0, node, path); }
Result<OutboundProxyProtocol> read_reject(const Node& node, const Path& path) { return read_named(1, node, path); }

Result<OutboundProxyProtocol> read_ss(const Node& node, const Path& path) {
  OutboundShadowsocks r;
  SKARN_TRY_VOID(RecordReader("struct OutboundShadowsocks")
                     .required("cipher", r.cipher)
                     .required("password", r.password, &read_secret)
                     .with_default("udp", r.udp)
                     .optional("plugin", r.plugin)
                     .optional("plugin-opts", r.plugin_opts)
                     .read(node, path));
  return with_common(std::move(r), node, path);
}

// Returns the reader so that callers can chain more fields, as read_socks5 does with "udp". A
// missing "tls" or "skip-cert-verify" keeps the record's initial value.
RecordReader& login_tls_fields(RecordReader& reader, LoginTlsFields& r) {
  return reader.optional("username", r.username)
      .optional("password", r.password, &read_secret)
      .with_default("tls", r.tls)
      .optional("sni", r.sni)
      .with_default("skip-cert-verify", r.skip_cert_verify)
      .optional("fingerprint", r.fingerprint);
}

// Takes the part that ServerTlsFields and V2rayFields have in common, so both groups read the
// certificate and key alike. Giving one key without the other is not refused here.
RecordReader& client_cert_fields(RecordReader& reader, ClientCertFields& r) {
  return reader.optional("tls-cert", r.tls_cert).optional("tls-key", r.tls_key);
}

RecordReader& server_tls_fields(RecordReader& reader, ServerTlsFields& r) {
  return client_cert_fields(reader, r)
      .optional("alpn", r.alpn)
      .optional("sni", r.sni)
      .optional("fingerprint", r.fingerprint);
}

// Both extra fields are optional rather than defaulted, so an absent key stays distinct from an
// explicit false.
RecordReader& tls_entry_fields(RecordReader& reader, TlsEntryFields& r) {
  return server_tls_fields(reader, r)
      .optional("skip-cert-verify", r.skip_cert_verify)
      .optional("udp", r.udp);
}

// Leaves out "skip-cert-verify" because its two users differ: read_tuic takes it as optional,
// read_hysteria2 demands it.
RecordReader& quic_tls_fields(RecordReader& reader, QuicTlsFields& r) {
  return server_tls_fields(reader, r).optional("ca", r.ca).optional("ca-str", r.ca_str);
}

// Does not build on server_tls_fields, because these kinds write the TLS host as "server-name" or
// "servername" instead of "sni" and declare no "alpn".
RecordReader& v2ray_fields(RecordReader& reader, V2rayFields& r) {
  return client_cert_fields(reader, r)
      .optional("udp", r.udp)
      .optional("tls", r.tls)
      .optional("skip-cert-verify", r.skip_cert_verify)
      .optional("fingerprint", r.fingerprint)
      .optional("server-name", r.server_name)
      .also("servername")
      .optional("network", r.network)
      .field("ws-opts", nested(r.ws_opts, &read_ws_opt), false, OnNull::Absent)
      .field("h2-opts", nested(r.h2_opts, &read_h2_opt), false, OnNull::Absent)
      .field("grpc-opts", nested(r.grpc_opts, &read_grpc_opt), false, OnNull::Absent);
}

// Reads the kind's own fields, declared by `fields`, then the common ones.
template <typename T, typename Fields>
Result<OutboundProxyProtocol> read_kind(std::string_view expecting, const Node& node,
                                        const Path& path, Fields fields) {
  // The record is declared before the reader that refers to it and moved out only after the read
  // has succeeded. T must be default-constructible and have a `common` member.
  T r;
  RecordReader reader(expecting);
  fields(reader, r);
  SKARN_TRY_VOID(reader.read(node, path));
  return with_common(std::move(r), node, path);
}

Result<OutboundProxyProtocol> read_socks5(const Node& node, const Path& path) {
  return read_kind<OutboundSocks5>("struct OutboundSocks5", node, path,
                                   [](RecordReader& reader, OutboundSocks5& r) {
                                     login_tls_fields(reader, r).with_default("udp", r.udp);
                                   });
}

Result<OutboundProxyProtocol> read_http(const Node& node, const Path& path) {
  return read_kind<OutboundHttp>("struct OutboundHttp", node, path,
                                 [](RecordReader& reader, OutboundHttp& r) {
                                   login_tls_fields(reader, r);
                                 });
}

Result<OutboundProxyProtocol> read_anytls(const Node& node, const Path& path) {
  return read_kind<OutboundAnytls>(
      "struct OutboundAnytls", node, path, [](RecordReader& reader, OutboundAnytls& r) {
        reader.required("password", r.password, &read_secret);
        tls_entry_fields(reader, r)
            .optional("client-fingerprint", r.client_fingerprint)
            .optional("idle-session-check-interval", r.idle_session_check_interval)
            .optional("idle-session-timeout", r.idle_session_timeout)
            .optional("min-idle-session", r.min_idle_session);
      });
}

Result<OutboundProxyProtocol> read_trojan(const Node& node, const Path& path) {
  return read_kind<OutboundTrojan>(
      "struct OutboundTrojan", node, path, [](RecordReader& reader, OutboundTrojan& r) {
        reader.required("password", r.password, &read_secret);
        // Unlike v2ray_fields, this declares no "h2-opts"; the other two transport records are
        // read the same way, with null as absent.
        tls_entry_fields(reader, r)
            .optional("network", r.network)
            .field("ws-opts", nested(r.ws_opts, &read_ws_opt), false, OnNull::Absent)
            .field("grpc-opts", nested(r.grpc_opts, &read_grpc_opt), false, OnNull::Absent);
      });
}

Result<OutboundProxyProtocol> read_vmess(const Node& node, const Path& path) {
  return read_kind<OutboundVmess>(
      "struct OutboundVmess", node, path, [](RecordReader& reader, OutboundVmess& r) {
        // The alter id is mandatory under either spelling, while the cipher may be left out. The
        // uuid stays the text read_secret gives; only read_tuic parses its uuid during the read.
        reader.required("uuid", r.uuid, &read_secret)
            .required("alter-id", r.alter_id)
            .also("alterId")
            .optional("cipher", r.cipher);
        v2ray_fields(reader, r);
      });
}

Result<OutboundProxyProtocol> read_vless(const Node& node, const Path& path) {
  return read_kind<OutboundVless>(
      "struct OutboundVless", node, path, [](RecordReader& reader, OutboundVless& r) {
        reader.required("uuid", r.uuid, &read_secret);
        v2ray_fields(reader, r)
            .field("reality-opts", nested(r.reality_opts, &read_reality_opt), false,
                   OnNull::Absent)
            .optional("flow", r.flow)
            .optional("client-fingerprint", r.client_fingerprint);
      });
}

Result<OutboundProxyProtocol> read_wireguard(const Node& node, const Path& path) {
  OutboundWireguard r;
  SKARN_TRY_VOID(RecordReader("struct OutboundWireguard")
                     .required("private-key", r.private_key, &read_secret)
                     .required("public-key", r.public_key, &read_secret)
                     .optional("pre-shared-key", r.pre_shared_key, &read_secret)
                     .also("preshared-key")
                     .optional("mtu", r.mtu)
                     .optional("udp", r.udp)
                     .required("ip", r.ip)
                     .optional("ipv6", r.ipv6)
                     .optional("remote-dns-resolve", r.remote_dns_resolve)
                     .optional("dns", r.dns)
                     .optional("allowed-ips", r.allowed_ips)
                     .optional("reserved-bits", r.reserved_bits)
                     .read(node, path));
  return with_common(std::move(r), node, path);
}

Result<encoding::Uuid> read_uuid(const Node& node, const Path& path) {
  // The type is checked before parsing, so a number or a null gets a message naming the expected
  // form. A string that does not parse gets the parser's own text instead.
  if (!node.is_string()) {
    return yaml::read_error(path, node,
                            fmt::format("invalid type: {}, expected a formatted UUID string",
                                        Node::kind_name(node.kind())));
  }
  auto uuid = encoding::Uuid::parse(node.text());
  if (!uuid.ok()) {
    return yaml::read_error(path, node,
                            fmt::format("UUID parsing failed: {}", uuid.error().display()));
  }
  return *uuid;
}

Result<OutboundProxyProtocol> read_tuic(const Node& node, const Path& path) {
  OutboundTuic r;
  RecordReader reader("struct OutboundTuic");
  reader.required("uuid", r.uuid, &read_uuid)
      .required("password", r.password, &read_secret)
      .optional("ip", r.ip)
      .optional("heartbeat-interval", r.heartbeat_interval)
      .optional("disable-sni", r.disable_sni)
      .optional("reduce-rtt", r.reduce_rtt)
      .optional("request-timeout", r.request_timeout)
      .optional("udp-relay-mode", r.udp_relay_mode)
      .optional("congestion-controller", r.congestion_controller)
      .optional("max-udp-relay-packet-size", r.max_udp_relay_packet_size)
      .optional("fast-open", r.fast_open)
      .optional("skip-cert-verify", r.skip_cert_verify)
      .optional("max-open-stream", r.max_open_stream)
      .optional("gc-interval", r.gc_interval)
      .optional("gc-lifetime", r.gc_lifetime)
      .optional("send-window", r.send_window)
      .optional("receive-window", r.receive_window);
  SKARN_TRY_VOID(quic_tls_fields(reader, r).read(node, path));
  return with_common(std::move(r), node, path);
}

// "salamander", as a text, a content-less tag or a one-key mapping.
Result<ObfsKind> read_obfs(const Node& node, const Path& path) {
  // A one-key mapping with a string key is settled by that key alone; its value is not looked at.
  // {salamander: null} gives Salamander and {other: null} an unknown variant error. Any other
  // shape goes on to read_variant.
  if (node.is_mapping() && node.size() == 1 && node.entries()[0].key.is_string()) {
    const auto& key = node.entries()[0].key;
    if (key.text() == "salamander") return ObfsKind::Salamander;
    return yaml::unknown_variant(path, key, key.text(), {"salamander"});
  }
  // The list has a single name, so success leaves nothing to choose; the call is made for its
  // error.
  SKARN_TRY(size_t index, yaml::read_variant(node, path, {"salamander"}, "enum Obfs"));
  (void)index;
  return ObfsKind::Salamander;
}

RecordReader::Handler bandwidth_into(std::optional<uint64_t>& out) {
  // Like nested(), this refers to the caller's optional. Null reaches deserialize_bandwidth too,
  // because "up" and "down" are declared with OnNull::PassToReader, so that function decides what
  // null means.
  return [&out](const Node& v, const Path& p) -> Result<void> {
    SKARN_TRY(out, config::deserialize_bandwidth(v, p));
    return ok();
  };
}

Result<OutboundProxyProtocol> read_hysteria2(const Node& node, const Path& path) {
  OutboundHysteria2 r;
  RecordReader reader("struct OutboundHysteria2");
  // The record holds name, server and port directly, so they are declared here and with_common is
  // not called. That also leaves "connect-via" out of this kind's keys.
  reader.required("name", r.name)
      .required("server", r.server)
      .required("port", r.port)
      .optional("ports", r.ports)
      .required("password", r.password, &read_secret)
      .optional("obfs", r.obfs, &read_obfs)
      .optional("obfs-password", r.obfs_password, &read_secret)
      .field("up", bandwidth_into(r.up), false, OnNull::PassToReader)
      .field("down", bandwidth_into(r.down), false, OnNull::PassToReader)
      .required("skip-cert-verify", r.skip_cert_verify)
      .optional("udp-mtu", r.udp_mtu)
      .optional("disable-mtu-discovery", r.disable_mtu_discovery)
      .optional("cwnd", r.cwnd);
  SKARN_TRY_VOID(quic_tls_fields(reader, r).read(node, path));
  return OutboundProxyProtocol(std::move(r));
}

Result<encoding::TotpAlgorithm> read_totp_algorithm(const Node& node, const Path& path) {
  SKARN_TRY(size_t index,
            yaml::read_variant(node, path, {"SHA1", "SHA256", "SHA512"}, "enum Algorithm"));
  // The cast relies on the names being listed in the order of the enumerators' values: "SHA256" is
  // index 1 and becomes the enumerator with value 1. Reordering the list alone would silently pick
  // another algorithm.
  return static_cast<encoding::TotpAlgorithm>(index);
}

// Also written as a sequence of the five values in field order.
Result<TotpRecord> read_totp_record(const Node& node, const Path& path) {
  TotpRecord t;
  // With positional() the order of these declarations is part of the format, so moving one would
  // change which value of a sequence it receives.
  SKARN_TRY_VOID(RecordReader("struct Totp")
                     .positional()
                     .required("secret", t.secret, &read_secret)
                     .required("screw", t.screw)
                     .required("step", t.step)
                     .required("digits", t.digits)
                     .required("algorithm", t.algorithm, &read_totp_algorithm)
                     .read(node, path));
  return t;
}

Result<TotpOpt> read_totp_opt(const Node& node, const Path& path) {
  static constexpr std::array<std::string_view, 2> kVariants = {"otp-auth", "common"};
  // The single key picks the variant, so an empty mapping, or one with both variants, is a type
  // error.
  if (!node.is_mapping() || node.size() != 1) {
    return yaml::invalid_type(path, node, "enum TotpOpt");
  }
  const auto& [key, value] = node.entries()[0];
  size_t index;
  // The key may be the variant's position instead of its name: 0 means "otp-auth" and 1 "common".
  // A negative integer, or one from 2 up, falls to the last branch as an invalid type, while an
  // unknown string gets the unknown variant error.
  if (key.is_int() && !key.is_negative() && key.as_u64() && *key.as_u64() < 2) {
    index = size_t(*key.as_u64());
  } else if (key.is_string()) {
    auto it = std::find(kVariants.begin(), kVariants.end(), key.text());
    if (it == kVariants.end()) return yaml::unknown_variant(path, key, key.text(), kVariants);
    index = size_t(it - kVariants.begin());
  } else {
    return yaml::invalid_type(path, key, "variant identifier");
  }
  // The path takes the variant's name even when the key was a number, so an error inside {1: ...}
  // is reported under "common".
  Path inner = path.key(kVariants[index]);
  if (index == 0) {
    SKARN_TRY(std::string secret, read_secret(value, inner));
    return TotpOpt{TotpOpt::OtpAuth{std::move(secret)}};
  }
  SKARN_TRY(TotpRecord record, read_totp_record(value, inner));
  return TotpOpt{std::move(record)};
}

Result<OutboundProxyProtocol> read_ssh(const Node& node, const Path& path) {
  OutboundSsh r;
  // Of ssh's own fields only the username is mandatory; an entry with neither password nor private
  // key still reads.
  SKARN_TRY_VOID(RecordReader("struct OutboundSsh")
                     .required("username", r.username)
                     .optional("password", r.password, &read_secret)
                     .optional("private-key", r.private_key, &read_secret)
                     .optional("private-key-passphrase", r.private_key_passphrase, &read_secret)
                     .optional("host-key", r.host_key)
                     .optional("host-key-algorithms", r.host_key_algorithms)
                     .optional("totp-opt", r.totp_opt, &read_totp_opt)
                     .read(node, path));
  return with_common(std::move(r), node, path);
}

Result<OutboundProxyProtocol> read_shadowquic(const Node& node, const Path& path) {
  OutboundShadowQuic r;
  SKARN_TRY_VOID(RecordReader("struct OutboundShadowQuic")
                     .required("password", r.password, &read_secret)
                     .required("username", r.username)
                     .required("server-name", r.server_name)
                     .optional("alpn", r.alpn)
                     .optional("initial-mtu", r.initial_mtu)
                     .optional("congestion-control", r.congestion_control,
                               &read_congestion_control)
                     .optional("zero-rtt", r.zero_rtt)
                     .optional("over-stream", r.over_stream)
                     .optional("min-mtu", r.min_mtu)
                     .optional("keep-alive-interval", r.keep_alive_interval)
                     .optional("gso", r.gso)
                     .optional("mtu-discovery", r.mtu_discovery)
                     .read(node, path));
  return with_common(std::move(r), node, path);
}

}  // namespace entry_readers

using yaml::Node;
using yaml::Path;

// The reference points into the entry, so the name has to be copied before the entry is moved, as
// load_outbound_option does.
const std::string& proxy_name(const OutboundProxyProtocol& entry) {
  return std::visit(
      [](const auto& r) -> const std::string& {
        using T = std::decay_t<decltype(r)>;
        // These kinds hold the name directly. Any other kind needs a `common` member, or the else
        // branch does not compile; a new kind without one belongs in this condition.
        if constexpr (std::is_same_v<T, OutboundDirect> || std::is_same_v<T, OutboundReject> ||
                      std::is_same_v<T, OutboundHysteria2>) {
          return r.name;
        } else {
          return r.common.name;
        }
      },
      entry);
}

// The text comes from the protocol's descriptor, not from the entry. load_outbound_option depends
// on that, as it keeps the view after moving the entry away.
std::string_view proxy_kind(const OutboundProxyProtocol& entry) { return protocol_of(entry).type; }

Result<OutboundProxyProtocol> read_proxy_entry(const Node& node, const Path& path) {
  if (!node.is_mapping()) return yaml::invalid_type(path, node, "internally tagged enum");
  SKARN_TRY(size_t kind, yaml::read_tag_field(node, path, "type", proxy_protocol_types()));
  // `kind` is an index into proxy_protocol_types() that is used on proxy_protocols() as it is, so
  // both must list the protocols in the same order. The reader gets the same node, "type" key
  // included.
  return proxy_protocols()[kind].read_entry(node, path);
}

Result<std::vector<OutboundProxyProtocol>> read_proxy_entries(const Node& proxies,
                                                              const Path& path) {
  return yaml::read_list<OutboundProxyProtocol>(proxies, path, &read_proxy_entry);
}

}  // namespace skarn::config::proxy
