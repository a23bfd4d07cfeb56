#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/common/encoding/totp.h"
#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/config/proxy/transport_records.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/proxy/shadowquic/options.h"

// The records of the profile's proxy entries, one per kind, as read. The
// converters apply the defaults; the records keep "absent".
namespace skarn::config::proxy {

// The fields most kinds share; they stand in the entry's own mapping.
struct CommonOutboundOpts {
  std::string name;
  std::string server;
  uint16_t port = 0;
  std::optional<std::string> connect_via;  // also "dialer-proxy"
};

struct OutboundDirect {
  std::string name;
};

struct OutboundReject {
  std::string name;
};

struct OutboundShadowsocks {
  CommonOutboundOpts common;
  std::string cipher;
  std::string password;
  bool udp = true;
  std::optional<std::string> plugin;
  std::optional<yaml::OrderedMap<yaml::Node>> plugin_opts;
};

// The login and client TLS fields of the SOCKS5 and HTTP entries.
struct LoginTlsFields {
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool tls = false;
  std::optional<std::string> sni;
  bool skip_cert_verify = false;
  std::optional<std::string> fingerprint;
};

struct OutboundSocks5 : LoginTlsFields {
  CommonOutboundOpts common;
  bool udp = true;
};

struct OutboundHttp : LoginTlsFields {
  CommonOutboundOpts common;
};

// The certificate and key an entry presents to a server that asks for one.
struct ClientCertFields {
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
};

// The TLS fields of the entries that always speak TLS to their server.
struct ServerTlsFields : ClientCertFields {
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> sni;
  std::optional<std::string> fingerprint;
};

// AnyTLS and Trojan.
struct TlsEntryFields : ServerTlsFields {
  std::optional<bool> skip_cert_verify;
  std::optional<bool> udp;
};

struct OutboundAnytls : TlsEntryFields {
  CommonOutboundOpts common;
  std::string password;
  std::optional<std::string> client_fingerprint;
  std::optional<uint64_t> idle_session_check_interval;
  std::optional<uint64_t> idle_session_timeout;
  std::optional<uint64_t> min_idle_session;
};

struct OutboundTrojan : TlsEntryFields {
  CommonOutboundOpts common;
  std::string password;
  std::optional<std::string> network;
  std::optional<WsOpt> ws_opts;
  std::optional<GrpcOpt> grpc_opts;
};

// What VMess and VLESS share: optional TLS and the transports.
struct V2rayFields : ClientCertFields {
  std::optional<bool> udp;
  std::optional<bool> tls;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> fingerprint;
  std::optional<std::string> server_name;  // also "servername"
  std::optional<std::string> network;
  std::optional<WsOpt> ws_opts;
  std::optional<H2Opt> h2_opts;
  std::optional<GrpcOpt> grpc_opts;
};

struct OutboundVmess : V2rayFields {
  CommonOutboundOpts common;
  std::string uuid;
  uint16_t alter_id = 0;  // also "alterId"
  std::optional<std::string> cipher;
};

struct OutboundVless : V2rayFields {
  CommonOutboundOpts common;
  std::string uuid;
  std::optional<RealityOpt> reality_opts;
  std::optional<std::string> flow;
  std::optional<std::string> client_fingerprint;
};

struct OutboundWireguard {
  CommonOutboundOpts common;
  std::string private_key;
  std::string public_key;
  std::optional<std::string> pre_shared_key;  // also "preshared-key"
  std::optional<uint16_t> mtu;
  std::optional<bool> udp;
  std::string ip;
  std::optional<std::string> ipv6;
  std::optional<bool> remote_dns_resolve;
  std::optional<std::vector<std::string>> dns;
  std::optional<std::vector<std::string>> allowed_ips;
  std::optional<std::vector<uint8_t>> reserved_bits;
};

// The QUIC-based entries (TUIC, Hysteria2).
struct QuicTlsFields : ServerTlsFields {
  std::optional<std::string> ca;
  std::optional<std::string> ca_str;
};

struct OutboundTuic : QuicTlsFields {
  CommonOutboundOpts common;
  encoding::Uuid uuid;
  std::string password;
  std::optional<std::string> ip;
  std::optional<uint64_t> heartbeat_interval;
  std::optional<bool> disable_sni;
  std::optional<bool> reduce_rtt;
  std::optional<uint64_t> request_timeout;
  std::optional<std::string> udp_relay_mode;
  std::optional<std::string> congestion_controller;
  std::optional<uint64_t> max_udp_relay_packet_size;
  std::optional<bool> fast_open;
  std::optional<bool> skip_cert_verify;
  std::optional<uint64_t> max_open_stream;
  std::optional<uint64_t> gc_interval;
  std::optional<uint64_t> gc_lifetime;
  std::optional<uint64_t> send_window;
  std::optional<uint64_t> receive_window;
};

enum class ObfsKind { Salamander };

// No CommonOutboundOpts: its own name, server and port, and no connect-via.
struct OutboundHysteria2 : QuicTlsFields {
  std::string name;
  std::string server;
  uint16_t port = 0;
  std::optional<std::string> ports;
  std::string password;
  std::optional<ObfsKind> obfs;
  std::optional<std::string> obfs_password;
  std::optional<uint64_t> up;
  std::optional<uint64_t> down;
  bool skip_cert_verify = false;  // required
  std::optional<uint32_t> udp_mtu;
  std::optional<bool> disable_mtu_discovery;
  std::optional<uint64_t> cwnd;
};

// The "common" form of "totp-opt"; "screw" is the profile's spelling of skew.
struct TotpRecord {
  std::string secret;
  uint8_t screw = 0;
  uint64_t step = 0;
  uint64_t digits = 0;
  encoding::TotpAlgorithm algorithm = encoding::TotpAlgorithm::Sha1;
};

struct TotpOpt {
  struct OtpAuth {
    std::string secret;
  };
  std::variant<OtpAuth, TotpRecord> value;
};

struct OutboundSsh {
  CommonOutboundOpts common;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::vector<std::string>> host_key;
  std::optional<std::vector<std::string>> host_key_algorithms;
  std::optional<TotpOpt> totp_opt;
};

struct OutboundShadowQuic {
  CommonOutboundOpts common;
  std::string password;
  std::string username;
  std::string server_name;
  std::optional<std::vector<std::string>> alpn;
  std::optional<uint16_t> initial_mtu;
  std::optional<skarn::proxy::shadowquic::CongestionControl> congestion_control;
  std::optional<bool> zero_rtt;
  std::optional<bool> over_stream;
  std::optional<uint16_t> min_mtu;
  std::optional<uint32_t> keep_alive_interval;
  std::optional<bool> gso;
  std::optional<bool> mtu_discovery;
};

}  // namespace skarn::config::proxy
