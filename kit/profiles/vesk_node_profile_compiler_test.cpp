#include "kit/profiles/vesk_node_profile_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/core/testing.h"
#include "kit/profiles/vesk_node_uri.h"
#include "kit/profiles/vesk_ssh_private_key_document.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/proxy/outbounds_json.h"

namespace kit {
namespace {

using Kind = VeskNodeProfileCompilerError::Kind;
using Fault = VeskNodeValidationError::Kind;

// What `skarn check` and `skarn check --outbounds` take: the loader reads
// the profile, and every proxy entry converts to its outbound (the engine
// leaves out, with a logged line, an entry whose conversion fails).
void expect_engine_runs(const std::string& yaml) {
  namespace config = skarn::config;
  auto loaded = config::load_config(config::ConfigSource::text(yaml));
  ASSERT_TRUE(loaded.ok()) << loaded.error().display() << "\n" << yaml;
  auto raw = config::load_raw_config(config::ConfigSource::text(yaml));
  ASSERT_TRUE(raw.ok());
  auto outbounds = config::outbounds_json(*raw);
  ASSERT_TRUE(outbounds.ok());
  for (const auto& entry : *outbounds) EXPECT_FALSE(entry.contains("error")) << entry.dump() << "\n" << yaml;
}

// A key made by ssh-keygen for the test; empty when the tool is missing.
std::string ssh_keygen(const kit::testing::TempDir& dir, const std::string& type, const std::string& passphrase) {
  const auto file = dir.path() / ("key-" + type + (passphrase.empty() ? "" : "-locked"));
  const std::string command = "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C test -f '" +
                              file.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

VeskNode parsed(const std::string& link) {
  auto node = VeskNodeURIParser::parse(link);
  EXPECT_TRUE(node.ok()) << link << ": " << node.error().description;
  return node.ok() ? *node : VeskNode{};
}

VeskNode named(std::string name, std::optional<std::string> dialer = std::nullopt) {
  VeskNode node = parsed("anytls://pw@a.test:443");
  node.name = std::move(name);
  node.dialerProxy = std::move(dialer);
  return node;
}

// One node of every protocol, with the settings that change what is written.
std::vector<VeskNode> one_of_each() {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  std::vector<VeskNode> nodes = {
      parsed("http://user:pa%3Ass@proxy.test:8080#http \"quoted\""),
      parsed("socks5://u:p@proxy.test:1080?security=tls&sni=s.test&udp=0#socks: colon"),
      parsed("ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss %23hash"),
      parsed("vless://" + uuid + "@vm.test:443?type=ws&path=%2Fray&host=cdn.test#vmess-ws"),
      parsed("vless://" + uuid +
             "@vl.test:443?security=reality&sni=www.example.com&fp=chrome"
             "&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd"
             "&flow=xtls-rprx-vision#vless-reality"),
      parsed("trojan://pw@tr.test:443?sni=tr.test&type=grpc&serviceName=svc#trojan"),
      parsed("hysteria2://pw@hy.test:443?sni=hy.test&obfs=salamander&obfs-password=ob&up=50"
             "&down=200#hy2"),
      parsed("tuic://" + uuid + ":pw@tu.test:443?sni=tu.test&congestion_control=bbr"
             "&udp_relay_mode=native#tuic"),
      parsed("anytls://pw@at.test:443?sni=at.test&insecure=1#anytls"),
      parsed("wireguard://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
             "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D&address=10.0.0.2%2F32"
             "&allowedips=0.0.0.0%2F0&mtu=1420#wg"),
      parsed("ssh://deploy:pw@ssh.test:2222?dialer-proxy=trojan#ssh"),
      parsed("shadowquic://user:pw@sq.test:443?sni=sq.test&congestion-control=bbr#sq"),
  };
  nodes[3].protocolID = VeskNodeProtocol::vmess;  // the same transport under VMess
  nodes[3].tls.enabled = true;
  nodes[3].cipher = "auto";
  // A pinned certificate wherever a protocol takes one, colons and all.
  const std::string pin = "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
  for (VeskNode& node : nodes) {
    if (node.supportsCertificateFingerprint() && usesTLS(node)) node.tls.certificateFingerprint = pin;
  }
  // The editor's default client fingerprint on AnyTLS, which the engine
  // cannot imitate; and local addresses of both families.
  nodes[8].tls.clientFingerprint = "chrome";
  nodes[9].localIPv6Address = "fd00::2/128";
  return nodes;
}

TEST(VeskNodeProfileCompiler, TheEnginesLoaderAcceptsWhatIsCompiled) {
  const std::vector<VeskNode> nodes = one_of_each();
  auto yaml = VeskNodeProfileCompiler::compile(nodes);
  ASSERT_TRUE(yaml.ok()) << yaml.error().description;
  expect_engine_runs(*yaml);
  auto config = skarn::config::load_config(skarn::config::ConfigSource::text(*yaml));
  ASSERT_TRUE(config.ok());
  std::vector<std::string> expected = {"DIRECT", "REJECT"};
  for (const VeskNode& node : nodes) expected.push_back(node.name);
  expected.push_back(VeskNodeProfileCompiler::kGroupName);
  EXPECT_EQ(config->outbound_names, expected);
  ASSERT_EQ(config->rules.size(), 1u);
}

TEST(VeskNodeProfileCompiler, RefusedListsGiveTheirCaseAndText) {
  struct Case {
    std::vector<VeskNode> nodes;
    VeskNodeProfileCompilerError error;
    std::string text;
  };
  std::vector<VeskNode> too_many;
  for (int i = 0; i <= VeskNodeProfileCompiler::kNodeLimit; ++i) {
    too_many.push_back(named("n" + std::to_string(i)));
  }
  const std::vector<Case> cases = {
      {{}, {Kind::emptyNodeList}, "Add at least one node."},
      {too_many, {Kind::tooManyNodes, 256}, "A native profile supports at most 256 nodes."},
      {{named("a"), named("b"), named("a")}, {Kind::duplicateNodeNames}, "Node names must be unique."},
      {{named("a"), named("direct")},
       {Kind::reservedRoutingName},
       "A node name conflicts with a reserved routing name."},
      {{named("Proxy")}, {Kind::reservedRoutingName}, "A node name conflicts with a reserved routing name."},
      {{named("a", "b")},
       {Kind::unresolvedDialerProxy, 0, "a", "b"},
       "a dials through b, which is not another node of this profile."},
      // A node never dials through itself; the message still names the node first.
      {{named("a", "a"), named("b")},
       {Kind::unresolvedDialerProxy, 0, "a", "a"},
       "a dials through a, which is not another node of this profile."},
      {{named("a", "Proxy")},
       {Kind::unresolvedDialerProxy, 0, "a", "Proxy"},
       "a dials through Proxy, which is not another node of this profile."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto yaml = VeskNodeProfileCompiler::compile(c.nodes);
    ASSERT_FALSE(yaml.ok());
    EXPECT_EQ(VeskNodeProfileCompiler::check(c.nodes), c.error);
    EXPECT_EQ(yaml.error().code, c.error.code());
    EXPECT_EQ(yaml.error().description, c.text);
  }
  // At the limit the list still compiles.
  too_many.pop_back();
  EXPECT_TRUE(VeskNodeProfileCompiler::compile(too_many).ok());
}

TEST(VeskNode, EachFaultNamesItsFieldAndSaysWhatIsWanted) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const VeskNode vless = parsed("vless://" + uuid + "@vl.test:443?security=tls&sni=vl.test#vless");
  const VeskNode wg = parsed(
      "wireguard://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
      "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D&address=10.0.0.2%2F32#wg");
  struct Case {
    VeskNode base;
    std::function<void(VeskNode&)> change;
    Fault kind;
    std::string field;
    std::string text;
  };
  const std::vector<Case> cases = {
      {vless, [](VeskNode& n) { n.name = "  "; }, Fault::missingValue, "Node name", "Node name is required."},
      {vless, [](VeskNode& n) { n.server = "a host"; }, Fault::invalidValue, "Server",
       "Server must be a host name or an IP address."},
      {vless, [](VeskNode& n) { n.port = 0; }, Fault::invalidValue, "Port", "Port must be between 1 and 65535."},
      {vless, [](VeskNode& n) { n.uuid = "not-a-uuid"; }, Fault::invalidValue, "UUID",
       "UUID must have the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in hexadecimal digits."},
      {parsed("ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss"), [](VeskNode& n) { n.cipher = "rot13"; },
       Fault::invalidValue, "Cipher",
       "Cipher must be one the engine supports, such as aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305 or "
       "2022-blake3-aes-128-gcm."},
      {parsed("ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss"),
       [](VeskNode& n) { n.cipher = "2022-blake3-aes-128-gcm"; }, Fault::invalidValue, "Password",
       "A 2022 cipher's password must be a Base64 key of the cipher's key length."},
      {wg, [](VeskNode& n) { n.localAddress = ""; }, Fault::missingValue, "Local IPv4 CIDR",
       "Local IPv4 CIDR is required."},
      {wg, [](VeskNode& n) { n.localAddress = "fd00::2"; }, Fault::invalidValue, "Local IPv4 CIDR",
       "Local IPv4 CIDR must be an IPv4 address such as 10.0.0.2/32."},
      {wg, [](VeskNode& n) { n.allowedIPs = {"0.0.0.0/0", "10.0.0.0/33"}; }, Fault::invalidValue, "Allowed IPs",
       "Allowed IPs must be addresses or ranges such as 0.0.0.0/0, separated by commas."},
      {wg, [](VeskNode& n) { n.publicKey = "c2hvcnQ="; }, Fault::invalidValue, "Peer public key",
       "Peer public key must be a WireGuard key: 32 bytes in Base64 (44 characters) or hexadecimal."},
      {parsed("ssh://deploy@ssh.test:22#ssh"), [](VeskNode&) {}, Fault::missingValue, "Password",
       "An SSH node needs a password or a private key."},
      {parsed("ssh://deploy@ssh.test:22#ssh"), [](VeskNode& n) { n.privateKey = "ssh-ed25519 AAAA test"; },
       Fault::invalidValue, "Private key",
       "The file holds a public key. Choose the private key file, not the one ending in .pub."},
      {vless, [](VeskNode& n) { n.tls.certificateFingerprint = "abc"; }, Fault::invalidValue,
       "Certificate fingerprint", "Certificate fingerprint must be 64 hexadecimal characters; colons are allowed."},
      {parsed("trojan://pw@tr.test:443#tr"), [](VeskNode& n) { n.transport.network = VeskNodeTransport::http2; },
       Fault::invalidValue, "Network", "Trojan nodes cannot use HTTP/2."},
      {parsed("hysteria2://pw@hy.test:443#hy"), [](VeskNode& n) { n.obfuscation = "salamander"; },
       Fault::missingValue, "Obfuscation password", "Obfuscation password is required."},
      {parsed("tuic://" + uuid + ":pw@tu.test:443#tu"), [](VeskNode& n) { n.udpRelayMode = "tcp"; },
       Fault::invalidValue, "UDP relay mode", "UDP relay mode must be native or quic."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VeskNode node = c.base;
    c.change(node);
    auto checked = node.validated();
    ASSERT_FALSE(checked.ok());
    const VeskNodeValidationError expected{c.kind, c.field, ""};
    EXPECT_EQ(checked.error().code, expected.code());
    EXPECT_EQ(checked.error().description, c.text);
  }
}

TEST(VeskNode, ValidatedNodesAreTrimmedAndKeepTheirSecrets) {
  VeskNode node = parsed("ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss");
  node.name = "  Home ";
  node.server = " [2001:db8::1] ";
  node.cipher = "AES-256-GCM";
  node.password = " secret with blanks ";
  node.dialerProxy = " ";
  node.allowedIPs = {" 10.0.0.0/8", "", " "};
  auto checked = node.validated();
  ASSERT_TRUE(checked.ok()) << checked.error().description;
  EXPECT_EQ(checked->name, "Home");
  EXPECT_EQ(checked->server, "2001:db8::1");
  EXPECT_EQ(checked->cipher, "aes-256-gcm");
  EXPECT_EQ(checked->password, " secret with blanks ");
  EXPECT_FALSE(checked->dialerProxy);
  EXPECT_EQ(checked->allowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(checked->validated().value(), *checked);  // the stored form validates to itself
}

TEST(VeskNode, RealityAndCertificateChecks) {
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  const VeskNode reality = parsed("vless://" + uuid +
                                  "@vl.test:443?security=reality&sni=www.example.com&fp=chrome"
                                  "&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd#r");
  ASSERT_TRUE(reality.usesReality());
  EXPECT_FALSE(reality.validateRealityConfiguration());
  EXPECT_FALSE(reality.supportsCertificateFingerprint());  // REALITY has no certificate to pin
  struct Case {
    std::function<void(VeskNode&)> change;
    std::optional<VeskNodeValidationError> fault;
  };
  const auto missing = [](std::string field, std::string text) {
    return VeskNodeValidationError{Fault::missingValue, std::move(field), std::move(text)};
  };
  const auto invalid = [](std::string field, std::string text) {
    return VeskNodeValidationError{Fault::invalidValue, std::move(field), std::move(text)};
  };
  const std::string keyText = "REALITY public key must be a 32-byte Base64URL value.";
  const std::string shortText = "REALITY Short ID must contain an even number of hexadecimal characters, up to 16.";
  const std::vector<Case> cases = {
      {[](VeskNode& n) { n.tls.serverName.clear(); },
       missing("Reality server name", "Server name (SNI) is required when REALITY is configured.")},
      {[](VeskNode& n) { n.tls.realityPublicKey.clear(); }, missing("Reality public key", keyText)},
      {[](VeskNode& n) { n.tls.clientFingerprint.clear(); },
       missing("Client fingerprint", "Client fingerprint is required when REALITY is configured.")},
      {[](VeskNode& n) { n.tls.realityPublicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI"; },
       invalid("Reality public key", keyText)},
      {[](VeskNode& n) { n.tls.realityShortID = "abc"; }, invalid("Reality short ID", shortText)},
      {[](VeskNode& n) { n.tls.realityShortID = "0123456789abcdef01"; }, invalid("Reality short ID", shortText)},
      {[](VeskNode& n) { n.tls.realityShortID = "zz"; }, invalid("Reality short ID", shortText)},
      {[](VeskNode& n) { n.tls.realityShortID.clear(); }, std::nullopt},
      // TLS off: no REALITY, whatever its fields hold.
      {[](VeskNode& n) {
         n.tls.enabled = false;
         n.tls.serverName.clear();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    VeskNode node = reality;
    c.change(node);
    EXPECT_EQ(node.validateRealityConfiguration(), c.fault) << (c.fault ? c.fault->description() : "none");
    EXPECT_EQ(node.validated().ok(), !c.fault.has_value());
  }

  VeskNode pinned = parsed("trojan://pw@tr.test:443#tr");
  for (const char* accepted : {"", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef",
                               "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:"
                               "89:ab:cd:ef"}) {
    pinned.tls.certificateFingerprint = accepted;
    EXPECT_FALSE(pinned.validateCertificateFingerprint()) << accepted;
  }
  for (const char* refused : {"0123", "g123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    pinned.tls.certificateFingerprint = refused;
    EXPECT_TRUE(pinned.validateCertificateFingerprint()) << refused;
  }
  EXPECT_TRUE(pinned.supportsCertificateFingerprint());
  for (const char* link : {"ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss", "ssh://deploy:pw@ssh.test:22#ssh",
                           "shadowquic://user:pw@sq.test:443?sni=sq.test#sq"}) {
    EXPECT_FALSE(parsed(link).supportsCertificateFingerprint()) << link;
  }
}

TEST(VeskSSHPrivateKeyDocument, TakesOpenSSHKeysAndExplainsEverythingElse) {
  kit::testing::TempDir dir;
  const std::string plain = ssh_keygen(dir, "ed25519", "");
  const std::string locked = ssh_keygen(dir, "ecdsa", "correct horse");
  if (plain.empty() || locked.empty()) GTEST_SKIP() << "ssh-keygen is not installed";

  // The stored text is the armoured block, the same for any line breaks.
  std::string crlf = "\n\n";
  for (char c : plain) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto decoded = VeskSSHPrivateKeyDocument::decode(to_bytes(plain));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(*decoded, plain);
  EXPECT_EQ(VeskSSHPrivateKeyDocument::decode(to_bytes(crlf)).value(), plain);
  EXPECT_EQ(VeskSSHPrivateKeyDocument::inspect(plain).value().keyType, "ssh-ed25519");
  EXPECT_FALSE(VeskSSHPrivateKeyDocument::inspect(plain).value().isEncrypted);
  auto lockedInspection = VeskSSHPrivateKeyDocument::inspect(locked);
  ASSERT_TRUE(lockedInspection.ok());
  EXPECT_TRUE(lockedInspection->isEncrypted);
  EXPECT_EQ(lockedInspection->keyType, "ecdsa-sha2-nistp256");

  struct Case {
    std::string data;
    std::string text;
  };
  std::string damaged = plain;
  damaged.replace(damaged.find('\n') + 1, 8, "!!!!!!!!");
  const std::vector<Case> cases = {
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB test@host\n",
       "The file holds a public key. Choose the private key file, not the one ending in .pub."},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n",
       "The key is in the PEM format. Convert it to the OpenSSH format with \"ssh-keygen -p -f\" and choose it "
       "again."},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n",
       "PuTTY key files cannot be used. Export the key in the OpenSSH format and choose that file."},
      {"\x89PNG\r\n", "The file is not an OpenSSH private key."},
      {damaged, "The private key is damaged: its contents cannot be read."},
      {std::string(VeskSSHPrivateKeyDocument::kMaximumBytes + 1, 'a'), "The file is too large to be a private key."},
  };
  for (const Case& c : cases) {
    auto refused = VeskSSHPrivateKeyDocument::decode(to_bytes(c.data));
    ASSERT_FALSE(refused.ok()) << c.text;
    EXPECT_EQ(refused.error().code, "invalidPrivateKey");
    EXPECT_EQ(refused.error().description, c.text);
  }

  // An SSH node takes the key; an encrypted one wants its passphrase.
  VeskNode node = parsed("ssh://deploy@ssh.test:22#ssh");
  node.privateKey = locked;
  auto checked = node.validated();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().description, "The private key is encrypted: enter its passphrase.");
  node.privateKeyPassphrase = "correct horse";
  EXPECT_TRUE(node.validated().ok());
  auto yaml = VeskNodeProfileCompiler::compile({node});
  ASSERT_TRUE(yaml.ok()) << yaml.error().description;
  expect_engine_runs(*yaml);
}

TEST(VeskNodeProfileCompiler, ANodeThatFailsItsCheckIsNamedInTheError) {
  VeskNode wg = parsed(
      "wireguard://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
      "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D#wg home");
  auto yaml = VeskNodeProfileCompiler::compile({named("a"), wg});
  ASSERT_FALSE(yaml.ok());
  EXPECT_EQ(yaml.error().code, "missingNodeValue");
  EXPECT_EQ(yaml.error().description, "wg home: Local IPv4 CIDR is required.");
  VeskNode unnamed = named(" ");
  auto second = VeskNodeProfileCompiler::compile({named("a"), unnamed});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().description, "Node 2: Node name is required.");
  // Names are compared as stored: blanks around them do not make them differ.
  auto duplicate = VeskNodeProfileCompiler::compile({named("a"), named(" a ")});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().description, "Node names must be unique.");
}

TEST(VeskNodeProfileCompiler, UnresolvedDialersAreRemovedAndCounted) {
  auto [nodes, removed] = VeskNodeProfileCompiler::removingUnresolvedDialerProxies(
      {named("a", "b"), named("b", "elsewhere"), named("c", "c")});
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(nodes[0].dialerProxy, "b");
  EXPECT_FALSE(nodes[1].dialerProxy);
  EXPECT_FALSE(nodes[2].dialerProxy);
  EXPECT_TRUE(VeskNodeProfileCompiler::compile(nodes).ok());
}

}  // namespace
}  // namespace kit
