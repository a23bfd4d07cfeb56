/*
 * Turns a session and its enums into text. The log form is appended piece by piece to one string,
 * while the debug form goes through fmt and shows unset optional fields as None. They spell the
 * network differently, "TCP" in logs and "Tcp" in debug text. The process name is worked out from
 * the source application's path at each call, not stored.
 */
#include "skarn-lib/session/session.h"

namespace skarn::session {

namespace {

// Escapes quotes and backslashes only; control characters pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string opt_text(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : "None";
}

}  // namespace

std::string_view log_name(Network network) { return network == Network::Tcp ? "TCP" : "UDP"; }
std::string_view serial_name(Network network) { return network == Network::Tcp ? "Tcp" : "Udp"; }

std::string_view serial_name(Type type) {
  switch (type) {
    case Type::Http: return "Http";
    case Type::HttpConnect: return "HttpConnect";
    case Type::Socks5: return "Socks5";
    case Type::TransparentProxy: return "TransparentProxy";
    case Type::Tun: return "Tun";
    case Type::Tunnel: return "Tunnel";
    case Type::Shadowsocks: return "Shadowsocks";
    case Type::Anytls: return "Anytls";
    case Type::Hysteria2: return "Hysteria2";
    case Type::Ignore: return "Ignore";
  }
  // Reached only when the value matches no enumerator, for instance after a cast from a raw
  // number.
  return "Ignore";
}

// The view points into source_app's path, so it must not outlive this session or a change to that
// path. For "/usr/bin/" nothing follows the last slash, so the result is empty.
std::string_view Session::process_name_text() const {
  if (!source_app || !source_app->executable_path) return {};
  std::string_view path = *source_app->executable_path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> Session::process_name() const {
  auto last = process_name_text();
  if (last.empty()) return std::nullopt;
  return std::string(last);
}

// Written for every routed UDP datagram (the router's match line): built by
// appending, not by a formatter.
std::string Session::to_string() const {
  std::string out;
  out.reserve(64);
  out += '[';
  out += log_name(network);
  out += "] ";
  out += source.to_string();
  out += " -> ";
  out += destination.to_string();
  if (resolved_ip) {
    out += '[';
    append_ip_text(out, *resolved_ip);
    out += ']';
  }
  return out;
}

// kind, resolved_ip, inbound_user and traffic_stats do not appear in this text.
std::string Session::debug_string() const {
  std::string app = "None";
  if (source_app) {
    app = fmt::format("Some(SourceApp {{ signing_identifier: {}, executable_path: {} }})",
                      opt_text(source_app->signing_identifier),
                      opt_text(source_app->executable_path));
  }
  return fmt::format(
      "Session {{ network: {}, source: {}, destination: {}, packet_mark: {}, iface: {}, "
      "country: {}, asn: {}, source_app: {} }}",
      serial_name(network), source.to_string(), destination.debug_string(),
      packet_mark ? fmt::format("Some({})", *packet_mark) : std::string("None"),
      iface ? "Some(" + session::debug_string(*iface) + ")" : std::string("None"), opt_text(country),
      opt_text(asn), app);
}

}  // namespace skarn::session
