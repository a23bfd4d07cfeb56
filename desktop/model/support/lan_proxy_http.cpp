/*
 * Turns the first bytes an HTTP proxy client sends into a destination and, for a plain request,
 * into a head the origin server can take. The functions keep no state and work on string views
 * into the caller's head, so that head must outlive the call. A caller first asks
 * read_http_request_line() whether the client wants a CONNECT tunnel, and passes the same head to
 * forward_http_request() if not. Both get host and port from parse_proxy_authority(), and an empty
 * optional means the request is refused.
 */
#include "desktop/model/support/lan_proxy_http.h"

#include <set>
#include <span>
#include <vector>

namespace app {
namespace {

// These headers concern a single connection, so they stop at the proxy. Names are in lower case
// because they are compared with names already lowered.
constexpr std::string_view kHttpHopByHopNames[] = {"connection", "proxy-connection",    "keep-alive", "proxy-authorization",
                                                   "proxy-authenticate", "te", "trailer", "upgrade"};
// A Connection header cannot remove these. Without Content-Length or Transfer-Encoding the
// receiver could no longer tell where the body ends.
constexpr std::string_view kHttpProtectedNames[] = {"host", "content-length", "transfer-encoding"};

// Only ASCII letters change, whatever the locale, so the length stays the same and the bytes of
// UTF-8 or Latin-1 text are left alone.
std::string http_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view http_trim(std::string_view s, std::string_view blanks = " \t") {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// There is at least one piece, and neighbouring separators give empty ones: "a//b" split at "/" is
// "a", "", "b".
std::vector<std::string_view> http_split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

bool http_listed(std::string_view name, std::span<const std::string_view> names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::optional<std::uint16_t> http_port(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    if (text.front() == '-') return std::nullopt;  // every negative number is out of range
    text.remove_prefix(1);
  }
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. "00080" is read as
  // 80, while "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Both views point into the request head. The value is trimmed, while the line keeps its original
// case and spacing for copying.
struct HttpHeaderEntry {
  std::string name;  // lower case
  std::string_view value;
  std::string_view line;
};

}  // namespace

std::optional<ProxyAuthority> parse_proxy_authority(std::string_view text, std::uint16_t default_port) {
  text = http_trim(text, " \t\r\n");
  if (text.empty()) return std::nullopt;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  for (auto piece : http_split(text, "/"))
    if (!piece.empty()) {
      text = piece;
      break;
    }
  if (text.front() == '[') {
    const auto close = text.find(']');
    // In "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and the rest
    // ":8080". A close at index 1 means an empty host, "[]".
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    ProxyAuthority out{std::string(text.substr(1, close - 1)), default_port};
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return out;
    if (rest.front() != ':') return std::nullopt;
    const auto port = http_port(rest.substr(1));
    if (!port) return std::nullopt;
    out.port = *port;
    return out;
  }
  const auto pieces = http_split(text, ":");
  if (pieces.size() == 1) return ProxyAuthority{std::string(text), default_port};
  // An IPv6 address without brackets splits into more than two pieces and is refused, since its
  // last group could not be told from a port.
  if (pieces.size() != 2 || pieces[0].empty()) return std::nullopt;
  const auto port = http_port(pieces[1]);
  if (!port) return std::nullopt;
  return ProxyAuthority{std::string(pieces[0]), *port};
}

std::optional<HttpProxyRequestLine> read_http_request_line(std::string_view head) {
  const auto line = head.substr(0, head.find("\r\n"));
  std::vector<std::string_view> pieces;
  // Repeated spaces are tolerated here, whereas forward_http_request() wants exactly one space
  // between the parts.
  for (auto p : http_split(line, " "))
    if (!p.empty()) pieces.push_back(p);
  if (pieces.size() != 3 || !pieces[2].starts_with("HTTP/1.")) return std::nullopt;
  HttpProxyRequestLine out;
  const std::string method = http_lower(pieces[0]);
  // The target of a request that is not CONNECT is left unchecked here; forward_http_request()
  // parses it.
  if (method != "connect") return out;
  out.is_connect = true;
  out.connect_target = parse_proxy_authority(pieces[1], 443);
  if (!out.connect_target) return std::nullopt;
  return out;
}

std::optional<ForwardedHttpRequest> forward_http_request(std::string_view head) {
  auto lines = http_split(head, "\r\n");
  // A complete head ends in two line ends, so the split leaves two empty pieces last: a request
  // line with one header gives four pieces, of which two remain.
  if (lines.size() < 3 || !lines[lines.size() - 1].empty() || !lines[lines.size() - 2].empty()) return std::nullopt;
  lines.resize(lines.size() - 2);
  const auto request = http_split(lines[0], " ");
  if (request.size() != 3 || !request[2].starts_with("HTTP/1.")) return std::nullopt;
  const std::string_view method = request[0], target = request[1], version = request[2];

  std::vector<HttpHeaderEntry> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto name = line.substr(0, colon);
    // A blank in the name refuses both "Host : a" and a folded line that begins with a space.
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    headers.push_back({http_lower(name), http_trim(line.substr(colon + 1)), line});
  }
  auto values = [&](std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& h : headers)
      if (h.name == name) out.push_back(h.value);
    return out;
  };
  // The two headers describe the body's length in different ways, and two receivers could disagree
  // on where it ends.
  if (!values("content-length").empty() && !values("transfer-encoding").empty()) return std::nullopt;

  // With "Connection: close, X-Foo" the tokens are "close" and "x-foo", and a header named X-Foo
  // is then dropped.
  std::set<std::string, std::less<>> tokens;
  for (auto value : values("connection"))
    for (auto piece : http_split(value, ","))
      if (auto t = http_trim(piece); !t.empty()) tokens.insert(http_lower(t));
  std::optional<std::string_view> upgrade;
  for (auto value : values("upgrade"))
    if (!value.empty()) {
      upgrade = value;
      break;
    }
  // An Upgrade header counts only if Connection lists it too; otherwise the request goes on as a
  // plain one.
  const bool is_upgrade = upgrade && tokens.contains("upgrade");

  std::string_view authority;
  std::string path;
  const std::string lower_target = http_lower(target);
  if (lower_target.starts_with("http://")) {
    // Lowering kept the length, so offset 7 also fits the original target, whose path must keep
    // its case.
    auto rest = target.substr(7);
    const auto end = rest.find_first_of("/?#");
    authority = rest.substr(0, end);
    // A "user:password@" part is not sent on in the request line or the Host header.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    auto tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    tail = tail.substr(0, tail.find('#'));
    path = tail.starts_with("/") ? std::string(tail) : "/" + std::string(tail);
  } else if (target.starts_with("/") || (target == "*" && method == "OPTIONS")) {
    const auto hosts = values("host");
    if (hosts.size() != 1) return std::nullopt;
    authority = hosts[0];
    path = std::string(target);
  } else {
    return std::nullopt;
  }
  auto where = parse_proxy_authority(authority, 80);
  if (!where) return std::nullopt;

  std::string out;
  out.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // Host is written from the authority that is connected to, so an absolute target wins over a
  // differing Host header of the client.
  out.append("Host: ").append(authority).append("\r\n");
  for (const auto& h : headers) {
    if (h.name == "host" || http_listed(h.name, kHttpHopByHopNames)) continue;
    if (tokens.contains(h.name) && !http_listed(h.name, kHttpProtectedNames)) continue;
    out.append(h.line).append("\r\n");
  }
  if (is_upgrade)
    out.append("Connection: Upgrade\r\nUpgrade: ").append(*upgrade).append("\r\n");
  else
    out.append("Connection: close\r\n");
  out.append("\r\n");
  return ForwardedHttpRequest{std::move(*where), std::move(out), !is_upgrade};
}

}  // namespace app
