/*
 * Converts between proxy share links and VeskNode values in both directions. Parsing lower-cases
 * the scheme, maps it to a protocol and then takes one of three routes: a JSON document in base64
 * for vmess, a form with base64 credentials for ss, and a common URI reader followed by a
 * per-protocol switch for the rest. Formatting collects key and value pairs and lets one builder
 * join them, except for vmess, which is again written as JSON. The readers and writers are paired:
 * defaults are left out when writing and restored when reading, so a parameter name or default
 * must change on both sides together.
 */
#include "kit/profiles/vesk_node_uri.h"

#include <sodium.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "kit/core/text.h"
#include "kit/values/active_profile.h"

namespace kit {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Parse failures share this one error code and differ only in their description; an unknown scheme
// is the exception and gets its own code in VeskNodeURIParser::parse.
Error link_error(std::string description) {
  return make_error("invalidShareLink", std::move(description));
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which plain char
// can hold for bytes above 127.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. For '/', byte 0x2F,
// the high half is 2 and the low half 15, which gives "%2F". Separators such as ':', '@', '?', '#'
// and '&' are escaped too, which lets callers join encoded parts with literal separators.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns -1 for a character that is not a hex digit; percent_decode uses the same value for a
// position past the end.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses percent_encode and accepts hex digits in either case. "%41" gives 4 * 16 + 1 = 65, the
// letter A, while "%4" and "%zz" are errors rather than literal text. A '+' stays a '+' and is not
// turned into a space, which matters for base64 keys carried in parameters.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return link_error("The share link has a malformed percent escape.");
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment then passes the percent sign.
    i += 2;
  }
  return out;
}

std::string base64_encode(std::string_view bytes, int variant) {
  // The libsodium length counts the terminating NUL, so the buffer is one or more characters
  // longer than the text and is cut back to the C string length below.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Standard or URL-safe alphabet, with or without padding.
std::optional<std::string> base64_decode(std::string_view text) {
  // Both alphabets are folded into the standard one and padding and whitespace are dropped, so a
  // single libsodium variant handles them all. The '=' is skipped wherever it stands, not just at
  // the end.
  std::string clean;
  for (char c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    if (c == '=' || std::isspace(static_cast<unsigned char>(c))) continue;
    clean += c;
  }
  if (clean.empty()) return std::nullopt;
  // Four base64 characters hold three bytes, so a buffer as long as the text is always big enough;
  // it is shrunk to the real length afterwards.
  std::string out(clean.size(), '\0');
  size_t length = 0;
  // With a null end pointer, libsodium fails unless the entire text was consumed, so a stray
  // character makes the decode fail instead of cutting the result short.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(),
                        clean.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Accepts the text only if the whole of it is a number that fits T. std::from_chars takes no
// leading space or plus sign, and stops at the first foreign character, so "80x" is caught by
// comparing the end pointer. For 16-bit T, "70000" is rejected as out of range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The parts of `scheme://userinfo@host:port?query#fragment` after the scheme.
struct Uri {
  // Stays encoded so that split_userinfo can tell a separating colon from an escaped one. It is
  // empty when the link has no '@', which differs from an '@' with nothing before it.
  std::optional<std::string> userinfo;  // still percent-encoded
  std::string host;
  std::uint16_t port = 0;
  Params query;  // decoded
  std::string fragment;  // decoded
};

// Returns a pointer into params, or null when the key is absent. The pointer holds only as long as
// params lives and is not changed. Use this instead of param where an absent key and an empty
// value mean different things.
const std::string* find_param(const Params& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string param(const Params& params, std::string_view key) {
  const std::string* value = find_param(params, key);
  return value ? *value : std::string();
}

// Splits on '&' and '=' before decoding, so an escaped "%26" inside a value does not end it. An
// item without '=' becomes a key with an empty value, and empty items, as in "a=1&&b=2", are
// skipped.
Result<Params> parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    KIT_TRY(std::string key, percent_decode(item.substr(0, eq)));
    KIT_TRY(std::string value,
            percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1)));
    // The first occurrence of a key wins: "sni=a&sni=b" yields a.
    if (!find_param(params, key)) params.emplace_back(std::move(key), std::move(value));
  }
  return params;
}

// Parses into unsigned first so that the range test sees the full number before the cast to 16
// bits. Empty text fails as well, which makes the port mandatory for each link form, http and
// https included.
Result<std::uint16_t> parse_port(std::string_view text) {
  auto port = parse_number<unsigned>(text);
  if (!port || *port == 0 || *port > 65535) {
    return link_error("The share link's port is missing or not a number from 1 to 65535.");
  }
  return static_cast<std::uint16_t>(*port);
}

// Peels the text from the outside in: fragment, query, one trailing slash, user part, then host
// and port. The fragment must go first because a node name may hold '?', '@' or ':', and the query
// must go before the search for '@' for the same reason.
Result<Uri> parse_uri(std::string_view rest) {
  Uri uri;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    KIT_TRY(uri.fragment, percent_decode(rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    KIT_TRY(uri.query, parse_query(rest.substr(q + 1)));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Splits at the last '@', so an unescaped '@' in a password stays in the user part:
  // "p@ss@host:443" gives user part "p@ss" and host "host".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    uri.userinfo = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  std::string_view port_text;
  // An IPv6 address contains colons itself, so in brackets the port is looked for only after the
  // closing one. "[::1]:443" gives host "::1", stored without brackets, and port 443; build_uri
  // puts the brackets back.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      return link_error("The share link's IPv6 server address lacks its closing bracket.");
    }
    uri.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() == ':') port_text = after.substr(1);
    else if (!after.empty()) return link_error("The share link's server address is malformed.");
  } else {
    // Without a colon, substr(0, npos) takes the whole text as host and port_text stays empty,
    // which parse_port then rejects.
    size_t colon = rest.rfind(':');
    KIT_TRY(uri.host, percent_decode(rest.substr(0, colon)));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (uri.host.empty()) return link_error("The share link names no server.");
  KIT_TRY(uri.port, parse_port(port_text));
  return uri;
}

// userinfo "a:b" split at the first colon, each part decoded.
Result<std::pair<std::string, std::optional<std::string>>> split_userinfo(std::string_view info) {
  // The split comes before the decoding, so "a%3Ab:c" gives "a:b" and "c". The second part is
  // empty as an optional when there is no colon, and an empty string when the colon ends the text.
  size_t colon = info.find(':');
  KIT_TRY(std::string first, percent_decode(info.substr(0, colon)));
  if (colon == std::string_view::npos) return std::pair{std::move(first), std::optional<std::string>()};
  KIT_TRY(std::string second, percent_decode(info.substr(colon + 1)));
  return std::pair{std::move(first), std::optional<std::string>(std::move(second))};
}

Error missing(VeskNodeProtocol protocol, std::string_view what) {
  return link_error("The " + std::string(displayName(protocol)) + " link carries no " +
                    std::string(what) + ".");
}

Error bad_param(std::string_view key) {
  return link_error("The share link's ‘" + std::string(key) + "’ parameter is not valid.");
}

// The fallback applies only when the key is absent. A key that is present must be 1, true, 0 or
// false in lower case; an empty value is an error, unlike in number_param.
Result<bool> flag_param(const Params& params, std::string_view key, bool fallback) {
  const std::string* value = find_param(params, key);
  if (!value) return fallback;
  if (*value == "1" || *value == "true") return true;
  if (*value == "0" || *value == "false") return false;
  return bad_param(key);
}

// Absent and empty both mean "not set" and give an empty optional; a value that is not a number or
// does not fit T is an error that names the key.
template <typename T>
Result<std::optional<T>> number_param(const Params& params, std::string_view key) {
  const std::string* value = find_param(params, key);
  if (!value || value->empty()) return std::optional<T>();
  auto number = parse_number<T>(*value);
  if (!number) return bad_param(key);
  return std::optional<T>(*number);
}

// The key is used only for the error text, since URI links call this parameter "type" and vmess
// calls it "net". Empty text means tcp, which is why add_transport may leave the parameter out.
Result<VeskNodeTransport> transport_of(std::string_view type, std::string_view key) {
  if (type.empty() || type == "tcp") return VeskNodeTransport::tcp;
  if (type == "ws") return VeskNodeTransport::webSocket;
  if (type == "http" || type == "h2") return VeskNodeTransport::http2;
  if (type == "grpc") return VeskNodeTransport::grpc;
  return bad_param(key);
}

// Must return names that transport_of maps back to the same value. HTTP/2 has two accepted
// spellings, "http" and "h2", and is written as "http".
std::string_view transport_name(VeskNodeTransport transport) {
  switch (transport) {
    case VeskNodeTransport::tcp: return "tcp";
    case VeskNodeTransport::webSocket: return "ws";
    case VeskNodeTransport::http2: return "http";
    case VeskNodeTransport::grpc: return "grpc";
  }
  return "tcp";
}

// The TLS, transport and dialer parameters the URI forms share.
Result<void> read_server_tls(const Params& params, VeskNode& node) {
  // Fills in the TLS details but leaves tls.enabled alone; where the links carry that choice,
  // read_security or the http and socks5 case sets it.
  node.tls.serverName = param(params, "sni");
  KIT_TRY(node.tls.skipCertificateVerification, flag_param(params, "insecure", false));
  node.tls.certificateFingerprint = param(params, "cert-fingerprint");
  return ok();
}

Result<void> read_tls(const Params& params, VeskNode& node) {
  KIT_TRY_VOID(read_server_tls(params, node));
  node.tls.clientFingerprint = param(params, "fp");
  return ok();
}

// The path, host and service name are stored whatever the transport is, so values that do not
// apply to it still reach the node.
Result<void> read_transport(const Params& params, VeskNode& node) {
  KIT_TRY(node.transport.network, transport_of(param(params, "type"), "type"));
  node.transport.path = param(params, "path");
  node.transport.host = param(params, "host");
  node.transport.serviceName = param(params, "serviceName");
  return ok();
}

Result<void> read_common(const Params& params, VeskNode& node) {
  // UDP is on unless the link turns it off, matching add_common, which writes the parameter only
  // for "off".
  KIT_TRY(node.udp, flag_param(params, "udp", true));
  if (const std::string* dialer = find_param(params, "dialer-proxy"); dialer && !dialer->empty()) {
    node.dialerProxy = *dialer;
  }
  return ok();
}

// Decides tls.enabled for vless from the "security" parameter. REALITY counts as TLS with a public
// key, which is required, whereas the short ID may be empty. A missing parameter means no TLS.
Result<void> read_security(const Params& params, VeskNode& node) {
  const std::string security = param(params, "security");
  if (security == "reality") {
    node.tls.enabled = true;
    node.tls.realityPublicKey = param(params, "pbk");
    node.tls.realityShortID = param(params, "sid");
    if (node.tls.realityPublicKey.empty()) return missing(node.protocolID, "REALITY public key");
  } else if (security == "tls") {
    node.tls.enabled = true;
  } else if (security.empty() || security == "none") {
    node.tls.enabled = false;
  } else {
    return bad_param("security");
  }
  return ok();
}

// Decodes the whole payload as one base64 JSON object. The server, port and UUID are required; the
// other fields fall back to defaults when they are absent.
Result<VeskNode> parse_vmess(std::string_view payload) {
  VeskNode node;
  node.protocolID = VeskNodeProtocol::vmess;
  auto text = base64_decode(payload);
  if (!text) return link_error("The VMess link's payload is not valid base64.");
  // The false argument turns exceptions off, so bad JSON comes back as a discarded value and ends
  // in an ordinary error result.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return link_error("The VMess link's payload is not a JSON object.");
  }
  // Lets a field be a string or an integer, so "port": 443 and "port": "443" read alike. Other
  // JSON types, such as null, booleans and fractions, give an empty string, the same as a missing
  // key. The unsigned test comes first because is_number_integer is also true for unsigned values.
  auto field = [&](const char* key) -> std::string {
    auto it = doc.find(key);
    if (it == doc.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
  };
  node.name = field("ps");
  node.server = field("add");
  if (node.server.empty()) return link_error("The share link names no server.");
  KIT_TRY(node.port, parse_port(field("port")));
  node.uuid = field("id");
  if (node.uuid.empty()) return missing(node.protocolID, "UUID");
  if (std::string aid = field("aid"); !aid.empty()) {
    auto value = parse_number<std::uint16_t>(aid);
    if (!value) return bad_param("aid");
    node.alterID = *value;
  }
  node.cipher = field("scy");
  if (node.cipher.empty()) node.cipher = "auto";
  KIT_TRY(node.transport.network, transport_of(field("net"), "net"));
  node.transport.host = field("host");
  // The JSON has one "path" key for both purposes: with gRPC it carries the service name.
  // format_vmess makes the same switch when writing.
  if (node.transport.network == VeskNodeTransport::grpc) node.transport.serviceName = field("path");
  else node.transport.path = field("path");
  const std::string tls = field("tls");
  if (!tls.empty() && tls != "tls" && tls != "none") return bad_param("tls");
  node.tls.enabled = tls == "tls";
  node.tls.serverName = field("sni");
  node.tls.clientFingerprint = field("fp");
  // Plain comparisons instead of flag_param: only 1 turns verification off here, and only 0 turns
  // UDP off below. Other values leave the default in place and raise no error.
  node.tls.skipCertificateVerification = field("insecure") == "1";
  node.tls.certificateFingerprint = field("cert-fingerprint");
  node.udp = field("udp") != "0";
  if (std::string dialer = field("dialer-proxy"); !dialer.empty()) node.dialerProxy = dialer;
  return node;
}

// SIP002 ("ss://base64(method:password)@host:port") or the older whole-base64 form.
Result<VeskNode> parse_shadowsocks(std::string_view rest) {
  VeskNode node;
  node.protocolID = VeskNodeProtocol::shadowsocks;
  // Declared outside the block because rest becomes a view into it and is still read by parse_uri
  // after the block ends.
  std::string expanded;
  if (rest.find('@') == std::string_view::npos) {
    // Only the text before the query or fragment is base64; the remainder is attached again
    // unchanged.
    size_t end = rest.find_first_of("?#");
    auto decoded = base64_decode(rest.substr(0, end));
    if (!decoded) return link_error("The Shadowsocks link's payload is not valid base64.");
    size_t at = decoded->rfind('@');
    if (at == std::string::npos) return missing(node.protocolID, "cipher and password");
    // Rewrites the older form into the newer one so that a single path handles both. A decoded
    // "aes-256-gcm:p#1@host:8388" becomes "aes-256-gcm%3Ap%231@host:8388"; without the escaping,
    // the '#' in the password would be taken for the start of the node name.
    expanded = percent_encode(decoded->substr(0, at)) + decoded->substr(at) +
               std::string(end == std::string_view::npos ? std::string_view() : rest.substr(end));
    rest = expanded;
  }
  KIT_TRY(Uri uri, parse_uri(rest));
  KIT_TRY(std::string info, percent_decode(*uri.userinfo));
  // A colon after decoding means the credentials were given as plain text. Base64 has no colon in
  // its alphabet, so a user part without one is decoded first.
  if (info.find(':') == std::string::npos) {
    auto decoded = base64_decode(info);
    if (!decoded) return link_error("The Shadowsocks link's user part is not valid base64.");
    info = *decoded;
  }
  size_t colon = info.find(':');
  // Neither the cipher nor the password may be empty. The split is at the first colon, so
  // "aes-256-gcm:a:b" keeps "a:b" as the password.
  if (colon == std::string::npos || colon == 0 || colon + 1 == info.size()) {
    return missing(node.protocolID, "cipher and password");
  }
  node.cipher = info.substr(0, colon);
  node.password = info.substr(colon + 1);
  node.server = uri.host;
  node.port = uri.port;
  node.name = uri.fragment;
  // Rejected outright, because dropping the plugin silently would yield a node that does not do
  // what the link asks for.
  if (find_param(uri.query, "plugin")) {
    return link_error("Shadowsocks links with a plugin are not supported.");
  }
  KIT_TRY_VOID(read_common(uri.query, node));
  return node;
}

// Expects a lower-case scheme. An unknown one is an empty optional rather than an error, so the
// caller can report it under a separate error code. Several schemes are aliases, and format writes
// just one of them, for example "hysteria2" for "hy2".
Result<std::optional<VeskNodeProtocol>> protocol_of(std::string_view scheme) {
  using P = VeskNodeProtocol;
  if (scheme == "http" || scheme == "https") return std::optional(P::http);
  if (scheme == "socks5" || scheme == "socks") return std::optional(P::socks5);
  if (scheme == "ss") return std::optional(P::shadowsocks);
  if (scheme == "vmess") return std::optional(P::vmess);
  if (scheme == "vless") return std::optional(P::vless);
  if (scheme == "trojan") return std::optional(P::trojan);
  if (scheme == "hysteria2" || scheme == "hy2") return std::optional(P::hysteria2);
  if (scheme == "tuic") return std::optional(P::tuic);
  if (scheme == "anytls") return std::optional(P::anytls);
  if (scheme == "wireguard" || scheme == "wg") return std::optional(P::wireguard);
  if (scheme == "ssh") return std::optional(P::ssh);
  if (scheme == "shadowquic") return std::optional(P::shadowquic);
  return std::optional<P>();
}

// Reads the parts common to the URI forms, then lets the switch pick out what the protocol needs
// and reject the link if a required secret is missing. The scheme is passed along with the
// protocol because http and https map to the same protocol and differ only in TLS.
Result<VeskNode> parse_uri_node(VeskNodeProtocol protocol, std::string_view scheme,
                                std::string_view rest) {
  using P = VeskNodeProtocol;
  KIT_TRY(Uri uri, parse_uri(rest));
  VeskNode node;
  node.protocolID = protocol;
  node.server = uri.host;
  node.port = uri.port;
  node.name = uri.fragment;
  const Params& q = uri.query;
  // The user part is kept in two readings. For "a:b%3Ac", first is "a" and second is "b:c", while
  // whole is "a:b:c". Protocols with a name and a secret use the pair; those with a single secret
  // use whole, so an unescaped colon does not cut it short.
  std::string first;
  std::optional<std::string> second;
  if (uri.userinfo) {
    KIT_TRY(auto parts, split_userinfo(*uri.userinfo));
    first = std::move(parts.first);
    second = std::move(parts.second);
  }
  // The whole decoded user part, for protocols whose secret may hold a colon.
  std::string whole;
  if (uri.userinfo) {
    KIT_TRY(whole, percent_decode(*uri.userinfo));
  }
  KIT_TRY_VOID(read_common(q, node));
  switch (protocol) {
    case P::http:
    case P::socks5: {
      node.username = first;
      node.password = second.value_or("");
      // For http the scheme alone decides on TLS; socks5 has no such scheme and uses the
      // "security" parameter. Without TLS, the other TLS parameters in the link are ignored.
      node.tls.enabled = protocol == P::http ? scheme == "https" : param(q, "security") == "tls";
      if (node.tls.enabled) {
        KIT_TRY_VOID(read_tls(q, node));
      }
      break;
    }
    case P::vless: {
      node.uuid = whole;
      if (node.uuid.empty()) return missing(protocol, "UUID");
      KIT_TRY_VOID(read_security(q, node));
      KIT_TRY_VOID(read_tls(q, node));
      KIT_TRY_VOID(read_transport(q, node));
      node.flow = param(q, "flow");
      break;
    }
    case P::trojan: {
      node.password = whole;
      if (node.password.empty()) return missing(protocol, "password");
      KIT_TRY_VOID(read_tls(q, node));
      KIT_TRY_VOID(read_transport(q, node));
      // HTTP/2 is a known transport name, so read_transport accepts it; for trojan it has to be
      // refused here.
      if (node.transport.network == VeskNodeTransport::http2) return bad_param("type");
      break;
    }
    case P::anytls: {
      node.password = whole;
      if (node.password.empty()) return missing(protocol, "password");
      KIT_TRY_VOID(read_tls(q, node));
      break;
    }
    case P::hysteria2: {
      node.password = whole;
      if (node.password.empty()) return missing(protocol, "password");
      KIT_TRY_VOID(read_server_tls(q, node));
      node.obfuscation = param(q, "obfs");
      // Only an absent or empty value or "salamander" is accepted, so an unknown method fails at
      // import.
      if (!node.obfuscation.empty() && node.obfuscation != "salamander") return bad_param("obfs");
      node.obfuscationPassword = param(q, "obfs-password");
      KIT_TRY(node.uploadMbps, number_param<std::uint64_t>(q, "up"));
      KIT_TRY(node.downloadMbps, number_param<std::uint64_t>(q, "down"));
      break;
    }
    case P::tuic: {
      node.uuid = first;
      node.password = second.value_or("");
      if (node.uuid.empty()) return missing(protocol, "UUID");
      if (node.password.empty()) return missing(protocol, "password");
      KIT_TRY_VOID(read_server_tls(q, node));
      node.congestionController = param(q, "congestion_control");
      node.udpRelayMode = param(q, "udp_relay_mode");
      break;
    }
    case P::wireguard: {
      node.privateKey = whole;
      if (node.privateKey.empty()) return missing(protocol, "private key");
      node.publicKey = param(q, "publickey");
      if (node.publicKey.empty()) return missing(protocol, "peer public key");
      node.preSharedKey = param(q, "presharedkey");
      node.localAddress = param(q, "address");
      node.localIPv6Address = param(q, "ipv6");
      // A view of the parameter itself: `cond ? *found : ""` would make a
      // temporary string that dies before the view is read.
      const std::string* allowed = find_param(q, "allowedips");
      std::string_view ips = allowed ? std::string_view(*allowed) : std::string_view();
      while (!ips.empty()) {
        size_t comma = ips.find(',');
        std::string_view ip = trim_whitespace(ips.substr(0, comma));
        if (!ip.empty()) node.allowedIPs.emplace_back(ip);
        ips = comma == std::string_view::npos ? std::string_view() : ips.substr(comma + 1);
      }
      KIT_TRY(node.mtu, number_param<std::uint16_t>(q, "mtu"));
      break;
    }
    case P::ssh: {
      node.username = first;
      if (node.username.empty()) return missing(protocol, "user name");
      node.password = second.value_or("");
      node.privateKey = param(q, "private-key");
      // Uses find_param because a passphrase that is present but empty must stay distinct from no
      // passphrase at all; param would turn both into an empty string.
      if (const std::string* passphrase = find_param(q, "passphrase")) {
        node.privateKeyPassphrase = *passphrase;
      }
      break;
    }
    case P::shadowquic: {
      node.username = first;
      node.password = second.value_or("");
      if (node.password.empty()) return missing(protocol, "password");
      node.tls.serverName = param(q, "sni");
      node.congestionController = param(q, "congestion-control");
      break;

    }
    case P::shadowsocks:
    case P::vmess: break;  // their own forms
  }
  return node;
}

// Writes `scheme://userinfo@host:port?params#name`.
std::string build_uri(std::string_view scheme, std::string_view userinfo, const VeskNode& node,
                      const Params& params) {
  // The userinfo must arrive already encoded, since it is copied as it is and may hold a literal
  // ':' between its two halves. Parameter values, the name and a server without a colon are
  // encoded here, so callers pass those raw.
  std::string out(scheme);
  out += "://";
  if (!userinfo.empty()) {
    out += userinfo;
    out += '@';
  }
  // A colon in the server is taken to mean an IPv6 address, which needs brackets to keep its
  // colons apart from the one before the port.
  if (node.server.find(':') != std::string::npos) out += "[" + node.server + "]";
  else out += percent_encode(node.server);
  out += ':' + std::to_string(node.port);
  char sep = '?';
  for (const auto& [key, value] : params) {
    // Empty values are dropped, so the add_ helpers can append entries unconditionally and use an
    // empty string for "default". The separator changes to '&' only once an entry is written: an
    // empty sni followed by fp "chrome" gives "?fp=chrome".
    if (value.empty()) continue;
    out += sep;
    out += key + "=" + percent_encode(value);
    sep = '&';
  }
  if (!node.name.empty()) out += "#" + percent_encode(node.name);
  return out;
}

// QUIC protocols: server name, verification and pin, no client fingerprint.
void add_server_tls(Params& params, const VeskNode& node) {
  params.emplace_back("sni", node.tls.serverName);
  params.emplace_back("insecure", node.tls.skipCertificateVerification ? "1" : "");
  params.emplace_back("cert-fingerprint", node.tls.certificateFingerprint);
}

// Counterpart of read_tls: the parameter names must match the ones read there. The insecure flag
// is written only when set, because its default on reading is false.
void add_tls(Params& params, const VeskNode& node) {
  params.emplace_back("sni", node.tls.serverName);
  params.emplace_back("insecure", node.tls.skipCertificateVerification ? "1" : "");
  params.emplace_back("fp", node.tls.clientFingerprint);
  params.emplace_back("cert-fingerprint", node.tls.certificateFingerprint);
}

void add_transport(Params& params, const VeskNode& node) {
  if (node.transport.network != VeskNodeTransport::tcp) {
    params.emplace_back("type", std::string(transport_name(node.transport.network)));
  }
  params.emplace_back("path", node.transport.path);
  params.emplace_back("host", node.transport.host);
  params.emplace_back("serviceName", node.transport.serviceName);
}

void add_common(Params& params, const VeskNode& node) {
  params.emplace_back("udp", node.udp ? "" : "0");
  params.emplace_back("dialer-proxy", node.dialerProxy.value_or(""));
}

// Mirrors the keys read by parse_vmess. An ordered document keeps the keys in the order they are
// set here, and the numbers are written as strings. The "v" and "type" entries are constants that
// parse_vmess does not read.
std::string format_vmess(const VeskNode& node) {
  nlohmann::ordered_json doc;
  doc["v"] = "2";
  doc["ps"] = node.name;
  doc["add"] = node.server;
  doc["port"] = std::to_string(node.port);
  doc["id"] = node.uuid;
  doc["aid"] = std::to_string(node.alterID);
  doc["scy"] = node.cipher.empty() ? "auto" : node.cipher;
  doc["net"] = std::string(transport_name(node.transport.network));
  doc["type"] = "none";
  doc["host"] = node.transport.host;
  doc["path"] = node.transport.network == VeskNodeTransport::grpc ? node.transport.serviceName
                                                                  : node.transport.path;
  doc["tls"] = node.tls.enabled ? "tls" : "";
  doc["sni"] = node.tls.serverName;
  doc["fp"] = node.tls.clientFingerprint;
  // The entries from here on appear only when they differ from what parse_vmess assumes for a
  // missing key.
  if (node.tls.skipCertificateVerification) doc["insecure"] = "1";
  if (!node.tls.certificateFingerprint.empty()) doc["cert-fingerprint"] = node.tls.certificateFingerprint;
  if (!node.udp) doc["udp"] = "0";
  if (node.dialerProxy) doc["dialer-proxy"] = *node.dialerProxy;
  return "vmess://" + base64_encode(doc.dump(), sodium_base64_VARIANT_ORIGINAL);
}

}  // namespace

// Trims the text, separates the scheme and hands the remainder to the reader for its protocol.
// Failures come back as an error result, with an unknown scheme reported under its own code and
// with the scheme attached.
Result<VeskNode> VeskNodeURIParser::parse(std::string_view link) {
  link = trim_whitespace(link);
  if (link.empty()) return link_error("The share link is empty.");
  size_t sep = link.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return link_error("The text is not a share link: it has no scheme such as vless:// or ss://.");
  }
  std::string scheme;
  for (char c : link.substr(0, sep)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = link.substr(sep + 3);
  KIT_TRY(auto protocol, protocol_of(scheme));
  if (!protocol) {
    return make_error("unsupportedShareLinkScheme", "The ‘" + scheme + "’ share-link scheme is not supported.",
                      {scheme});
  }
  Result<VeskNode> node = *protocol == VeskNodeProtocol::vmess ? parse_vmess(rest)
                          : *protocol == VeskNodeProtocol::shadowsocks
                              ? parse_shadowsocks(rest)
                              : parse_uri_node(*protocol, scheme, rest);
  // The id is not part of a link, so it is assigned here after a successful parse. Parsing the
  // same link twice therefore gives nodes with separate ids.
  if (node.ok()) node->id = make_uuid();
  return node;
}

// Writes the link that parse reads back. Required fields are not checked here, so a node without
// its password or UUID still produces text, which parse would then reject.
std::string VeskNodeURIParser::format(const VeskNode& node) {
  using P = VeskNodeProtocol;
  Params p;
  // Encodes each half before joining, so the only literal colon is the separator: "a:b" and "c"
  // give "a%3Ab:c", which split_userinfo takes apart again.
  auto pair = [](std::string_view a, std::string_view b) {
    return percent_encode(a) + ":" + percent_encode(b);
  };
  switch (node.protocolID) {
    case P::http:
    case P::socks5: {
      std::string info = node.username.empty() && node.password.empty()
                             ? std::string()
                             : pair(node.username, node.password);
      std::string scheme = node.protocolID == P::socks5 ? "socks5" : node.tls.enabled ? "https" : "http";
      // Only socks5 needs this parameter, since for http the choice between "http" and "https"
      // already tells whether TLS is on.
      if (node.protocolID == P::socks5 && node.tls.enabled) p.emplace_back("security", "tls");
      if (node.tls.enabled) add_tls(p, node);
      add_common(p, node);
      return build_uri(scheme, info, node, p);
    }
    case P::shadowsocks:
      add_common(p, node);
      // The URL-safe alphabet without padding has only letters, digits, '-' and '_', so the result
      // can stand in the user part without percent-encoding.
      return build_uri("ss", base64_encode(node.cipher + ":" + node.password,
                                           sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                       node, p);
    case P::vmess: return format_vmess(node);
    case P::vless:
      p.emplace_back("encryption", "none");
      // Chooses the value that read_security maps back to the same state: no TLS gives "none", TLS
      // with a REALITY public key gives "reality", and TLS without one gives "tls".
      p.emplace_back("security", !node.tls.enabled                    ? "none"
                                 : !node.tls.realityPublicKey.empty() ? "reality"
                                                                      : "tls");
      if (node.tls.enabled) {
        add_tls(p, node);
        p.emplace_back("pbk", node.tls.realityPublicKey);
        p.emplace_back("sid", node.tls.realityShortID);
      }
      add_transport(p, node);
      p.emplace_back("flow", node.flow);
      add_common(p, node);
      return build_uri("vless", percent_encode(node.uuid), node, p);
    case P::trojan:
      add_tls(p, node);
      add_transport(p, node);
      add_common(p, node);
      return build_uri("trojan", percent_encode(node.password), node, p);
    case P::anytls:
      add_tls(p, node);
      add_common(p, node);
      return build_uri("anytls", percent_encode(node.password), node, p);
    case P::hysteria2:
      add_server_tls(p, node);
      p.emplace_back("obfs", node.obfuscation);
      p.emplace_back("obfs-password", node.obfuscationPassword);
      p.emplace_back("up", node.uploadMbps ? std::to_string(*node.uploadMbps) : "");
      p.emplace_back("down", node.downloadMbps ? std::to_string(*node.downloadMbps) : "");
      add_common(p, node);
      return build_uri("hysteria2", percent_encode(node.password), node, p);
    case P::tuic:
      add_server_tls(p, node);
      p.emplace_back("congestion_control", node.congestionController);
      p.emplace_back("udp_relay_mode", node.udpRelayMode);
      add_common(p, node);
      return build_uri("tuic", pair(node.uuid, node.password), node, p);
    case P::wireguard: {
      std::string ips;
      // Joins the addresses with commas and none in front of the first. build_uri escapes the
      // commas, and parsing decodes them before it splits the list.
      for (const auto& ip : node.allowedIPs) ips += (ips.empty() ? "" : ",") + ip;
      p.emplace_back("publickey", node.publicKey);
      p.emplace_back("presharedkey", node.preSharedKey);
      p.emplace_back("address", node.localAddress);
      p.emplace_back("ipv6", node.localIPv6Address);
      p.emplace_back("allowedips", ips);
      p.emplace_back("mtu", node.mtu ? std::to_string(*node.mtu) : "");
      add_common(p, node);
      return build_uri("wireguard", percent_encode(node.privateKey), node, p);
    }
    case P::ssh: {
      p.emplace_back("private-key", node.privateKey);
      add_common(p, node);
      std::string uri = build_uri("ssh", node.password.empty() ? percent_encode(node.username)
                                                              : pair(node.username, node.password),
                                  node, p);
      if (node.privateKeyPassphrase) {
        // An empty passphrase is still a passphrase: it is written even when empty.
        size_t hash = uri.find('#');
        std::string item = "passphrase=" + percent_encode(*node.privateKeyPassphrase);
        std::string head = hash == std::string::npos ? uri : uri.substr(0, hash);
        std::string tail = hash == std::string::npos ? "" : uri.substr(hash);
        uri = head + (head.find('?') == std::string::npos ? "?" : "&") + item + tail;
      }
      return uri;
    }
    case P::shadowquic:
      p.emplace_back("sni", node.tls.serverName);
      p.emplace_back("congestion-control", node.congestionController);
      add_common(p, node);
      return build_uri("shadowquic", pair(node.username, node.password), node, p);
  }
  // Reached only if protocolID holds a value outside the cases above; the result is then an empty
  // string.
  return {};
}

}  // namespace kit
