#include "kit/profiles/vesk_node_profile_compiler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>

#include "kit/core/text.h"
#include "kit/profiles/yaml_text.h"

namespace kit {
namespace {

using Kind = VeskNodeProfileCompilerError::Kind;

// The engine's built-in policies and the compiled group.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL",
    VeskNodeProfileCompiler::kGroupName};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

bool is_reserved(std::string_view name) {
  return std::any_of(kReservedNames.begin(), kReservedNames.end(),
                     [&](std::string_view r) { return equal_ignoring_case(name, r); });
}

bool names_other_node(const std::vector<VeskNode>& nodes, const VeskNode& node,
                      const std::string& dialer) {
  if (dialer == node.name) return false;
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const VeskNode& other) { return other.name == dialer; });
}

// One proxy entry, written as "  - key: value" lines.
class Entry {
 public:
  explicit Entry(std::string& out) : out_(out) {}

  void text(std::string_view key, std::string_view value) { line(key, yaml_quoted(value)); }
  void text_if(std::string_view key, std::string_view value) {
    if (!value.empty()) text(key, value);
  }
  void number(std::string_view key, std::uint64_t value) { line(key, std::to_string(value)); }
  void flag(std::string_view key, bool value) { line(key, value ? "true" : "false"); }
  // A nested mapping opened under the entry; its fields follow with `sub`.
  void open(std::string_view key) { line(key, ""); }
  void sub(std::string_view key, std::string_view quoted_value, int depth = 1) {
    out_ += std::string(4 + 2 * depth, ' ');
    out_ += key;
    out_ += ':';
    if (!quoted_value.empty()) out_ += ' ';
    out_ += quoted_value;
    out_ += '\n';
  }

 private:
  void line(std::string_view key, std::string_view value) {
    out_ += first_ ? "  - " : "    ";
    first_ = false;
    out_ += key;
    out_ += ':';
    if (!value.empty()) out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string& out_;
  bool first_ = true;
};

std::string_view engine_type(VeskNodeProtocol protocol) {
  switch (protocol) {
    case VeskNodeProtocol::http: return "http";
    case VeskNodeProtocol::socks5: return "socks5";
    case VeskNodeProtocol::shadowsocks: return "ss";
    case VeskNodeProtocol::vmess: return "vmess";
    case VeskNodeProtocol::vless: return "vless";
    case VeskNodeProtocol::trojan: return "trojan";
    case VeskNodeProtocol::hysteria2: return "hysteria2";
    case VeskNodeProtocol::tuic: return "tuic";
    case VeskNodeProtocol::anytls: return "anytls";
    case VeskNodeProtocol::wireguard: return "wireguard";
    case VeskNodeProtocol::ssh: return "ssh";
    case VeskNodeProtocol::shadowquic: return "shadowquic";
  }
  return "";
}

std::string_view without_prefix(std::string_view address) { return address.substr(0, address.find('/')); }

void write_transport(Entry& e, const VeskNode& node) {
  const VeskNodeTransportOptions& t = node.transport;
  switch (t.network) {
    case VeskNodeTransport::tcp: return;
    case VeskNodeTransport::webSocket:
      e.text("network", "ws");
      e.open("ws-opts");
      e.sub("path", yaml_quoted(t.path.empty() ? "/" : t.path));
      if (!t.host.empty()) {
        e.sub("headers", "");
        e.sub("Host", yaml_quoted(t.host), 2);
      }
      return;
    case VeskNodeTransport::http2:
      e.text("network", "h2");
      e.open("h2-opts");
      e.sub("path", yaml_quoted(t.path.empty() ? "/" : t.path));
      if (!t.host.empty()) e.sub("host", "[" + yaml_quoted(t.host) + "]");
      return;
    case VeskNodeTransport::grpc:
      e.text("network", "grpc");
      e.open("grpc-opts");
      e.sub("grpc-service-name", yaml_quoted(t.serviceName));
      return;
  }
}

// Server name, verification and pinned certificate, under the keys of each kind.
void write_tls(Entry& e, const VeskNode& node, std::string_view sni_key) {
  e.text_if(sni_key, node.tls.serverName);
  e.flag("skip-cert-verify", node.tls.skipCertificateVerification);
  e.text_if("fingerprint", node.tls.certificateFingerprint);
}

void write_node(std::string& out, const VeskNode& node) {
  using P = VeskNodeProtocol;
  Entry e(out);
  e.text("name", node.name);
  e.text("type", engine_type(node.protocolID));
  e.text("server", node.server);
  e.number("port", node.port);
  switch (node.protocolID) {
    case P::http:
    case P::socks5:
      e.text_if("username", node.username);
      e.text_if("password", node.password);
      e.flag("tls", node.tls.enabled);
      if (node.tls.enabled) write_tls(e, node, "sni");
      if (node.protocolID == P::socks5) e.flag("udp", node.udp);
      break;
    case P::shadowsocks:
      e.text("cipher", node.cipher);
      e.text("password", node.password);
      e.flag("udp", node.udp);
      break;
    case P::vmess:
      e.text("uuid", node.uuid);
      e.number("alter-id", node.alterID);
      e.text("cipher", node.cipher.empty() ? "auto" : node.cipher);
      e.flag("udp", node.udp);
      e.flag("tls", node.tls.enabled);
      if (node.tls.enabled) write_tls(e, node, "servername");
      write_transport(e, node);
      break;
    case P::vless:
      e.text("uuid", node.uuid);
      e.flag("udp", node.udp);
      e.flag("tls", node.tls.enabled);
      if (node.tls.enabled) {
        write_tls(e, node, "servername");
        e.text_if("client-fingerprint", node.tls.clientFingerprint);
        if (!node.tls.realityPublicKey.empty()) {
          e.open("reality-opts");
          e.sub("public-key", yaml_quoted(node.tls.realityPublicKey));
          e.sub("short-id", yaml_quoted(node.tls.realityShortID));
        }
      }
      e.text_if("flow", node.flow);
      write_transport(e, node);
      break;
    case P::trojan:
      e.text("password", node.password);
      e.flag("udp", node.udp);
      write_tls(e, node, "sni");
      write_transport(e, node);
      break;
    case P::anytls:
      // The engine's AnyTLS refuses a client fingerprint it cannot imitate,
      // so the editor's default one is not written.
      e.text("password", node.password);
      e.flag("udp", node.udp);
      write_tls(e, node, "sni");
      break;
    case P::hysteria2:
      e.text("password", node.password);
      write_tls(e, node, "sni");
      e.text_if("obfs", node.obfuscation);
      e.text_if("obfs-password", node.obfuscationPassword);
      if (node.uploadMbps) e.number("up", *node.uploadMbps);
      if (node.downloadMbps) e.number("down", *node.downloadMbps);
      break;
    case P::tuic:
      e.text("uuid", node.uuid);
      e.text("password", node.password);
      write_tls(e, node, "sni");
      e.text_if("congestion-controller", node.congestionController);
      e.text_if("udp-relay-mode", node.udpRelayMode);
      break;
    case P::wireguard:
      e.text("private-key", node.privateKey);
      e.text("public-key", node.publicKey);
      e.text_if("pre-shared-key", node.preSharedKey);
      // The engine takes the interface addresses without their prefixes.
      e.text("ip", without_prefix(node.localAddress));
      e.text_if("ipv6", without_prefix(node.localIPv6Address));
      if (!node.allowedIPs.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < node.allowedIPs.size(); ++i) {
          list += (i ? ", " : "") + yaml_quoted(node.allowedIPs[i]);
        }
        list += "]";
        out += "    allowed-ips: " + list + "\n";
      }
      if (node.mtu) e.number("mtu", *node.mtu);
      e.flag("udp", node.udp);
      break;
    case P::ssh:
      e.text("username", node.username);
      e.text_if("password", node.password);
      e.text_if("private-key", node.privateKey);
      if (node.privateKeyPassphrase && !node.privateKeyPassphrase->empty()) {
        e.text("private-key-passphrase", *node.privateKeyPassphrase);
      }
      break;
    case P::shadowquic:
      e.text("username", node.username);
      e.text("password", node.password);
      e.text("server-name", node.tls.serverName.empty() ? node.server : node.tls.serverName);
      e.text_if("congestion-control", node.congestionController);
      break;
  }
  if (node.dialerProxy) e.text("dialer-proxy", *node.dialerProxy);
}

}  // namespace

std::string VeskNodeProfileCompilerError::code() const {
  switch (kind) {
    case Kind::tooManyNodes: return "tooManyNodes";
    case Kind::unresolvedDialerProxy: return "unresolvedDialerProxy";
    case Kind::emptyNodeList: return "emptyNodeList";
    case Kind::duplicateNodeNames: return "duplicateNodeNames";
    case Kind::reservedRoutingName: return "reservedRoutingName";
  }
  return "";
}

std::string VeskNodeProfileCompilerError::description() const {
  switch (kind) {
    case Kind::tooManyNodes:
      return "A native profile supports at most " + std::to_string(limit) + " nodes.";
    case Kind::unresolvedDialerProxy:
      return nodeName + " dials through " + dialerName +
             ", which is not another node of this profile.";
    case Kind::emptyNodeList: return "Add at least one node.";
    case Kind::duplicateNodeNames: return "Node names must be unique.";
    case Kind::reservedRoutingName: return "A node name conflicts with a reserved routing name.";
  }
  return "";
}

std::optional<VeskNodeProfileCompilerError> VeskNodeProfileCompiler::validateDialerProxies(
    const std::vector<VeskNode>& nodes, const std::string& groupName) {
  for (const VeskNode& node : nodes) {
    if (!node.dialerProxy) continue;
    const std::string& dialer = *node.dialerProxy;
    if (dialer == groupName || !names_other_node(nodes, node, dialer)) {
      return VeskNodeProfileCompilerError{Kind::unresolvedDialerProxy, 0, node.name, dialer};
    }
  }
  return std::nullopt;
}

std::optional<VeskNodeProfileCompilerError> VeskNodeProfileCompiler::check(
    const std::vector<VeskNode>& nodes) {
  if (nodes.empty()) return VeskNodeProfileCompilerError{Kind::emptyNodeList};
  if (static_cast<std::int64_t>(nodes.size()) > kNodeLimit) {
    return VeskNodeProfileCompilerError{Kind::tooManyNodes, kNodeLimit};
  }
  std::set<std::string> names;
  for (const VeskNode& node : nodes) {
    if (!names.insert(node.name).second) {
      return VeskNodeProfileCompilerError{Kind::duplicateNodeNames};
    }
  }
  for (const VeskNode& node : nodes) {
    if (is_reserved(node.name)) return VeskNodeProfileCompilerError{Kind::reservedRoutingName};
  }
  return validateDialerProxies(nodes);
}

Result<std::vector<VeskNode>> VeskNodeProfileCompiler::validatedNodes(const std::vector<VeskNode>& nodes) {
  if (nodes.empty()) return VeskNodeProfileCompilerError{Kind::emptyNodeList}.error();
  if (static_cast<std::int64_t>(nodes.size()) > kNodeLimit) {
    return VeskNodeProfileCompilerError{Kind::tooManyNodes, kNodeLimit}.error();
  }
  std::vector<VeskNode> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto node = nodes[i].validated();
    if (!node.ok()) {
      Error error = std::move(node).error();
      const std::string_view name = trim_whitespace(nodes[i].name);
      error.description = (name.empty() ? "Node " + std::to_string(i + 1) : std::string(name)) + ": " +
                          error.description;
      return error;
    }
    out.push_back(std::move(*node));
  }
  if (auto problem = check(out)) return problem->error();
  return out;
}

Result<std::string> VeskNodeProfileCompiler::compile(const std::vector<VeskNode>& input) {
  KIT_TRY(const std::vector<VeskNode> nodes, validatedNodes(input));
  std::string out =
      "# A native profile: its nodes, one selector over them and one rule.\n"
      "mixed-port: 7890\n"
      "allow-lan: false\n"
      "mode: rule\n"
      "log-level: info\n"
      "ipv6: true\n"
      "dns:\n"
      "  enable: true\n"
      "  ipv6: true\n"
      "  enhanced-mode: fake-ip\n"
      "  nameserver:\n"
      "    - https://1.1.1.1/dns-query\n"
      "    - https://8.8.8.8/dns-query\n"
      "proxies:\n";
  for (const VeskNode& node : nodes) write_node(out, node);
  out += "proxy-groups:\n";
  out += "  - name: " + yaml_quoted(kGroupName) + "\n";
  out += "    type: select\n";
  out += "    proxies:\n";
  for (const VeskNode& node : nodes) out += "      - " + yaml_quoted(node.name) + "\n";
  out += "      - DIRECT\n";
  out += "rules:\n";
  out += "  - " + yaml_quoted(std::string("MATCH,") + kGroupName) + "\n";
  return out;
}

std::pair<std::vector<VeskNode>, std::int64_t>
VeskNodeProfileCompiler::removingUnresolvedDialerProxies(std::vector<VeskNode> nodes) {
  std::int64_t removed = 0;
  const std::vector<VeskNode> all = nodes;
  for (VeskNode& node : nodes) {
    if (node.dialerProxy && !names_other_node(all, node, *node.dialerProxy)) {
      node.dialerProxy.reset();
      ++removed;
    }
  }
  return {std::move(nodes), removed};
}

}  // namespace kit
