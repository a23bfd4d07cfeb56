#include "kit/profiles/vesk_node_uri.h"

#include <gtest/gtest.h>

#include "kit/profiles/vesk_node_document.h"

namespace kit {
namespace {

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Links in the canonical form, one or more per protocol: each parses and
// formats back to the same text.
TEST(VeskNodeURI, CanonicalLinksOfEveryProtocolFormatBackUnchanged) {
  struct Case {
    VeskNodeProtocol protocol;
    std::string link;
  };
  const std::vector<Case> cases = {
      {VeskNodeProtocol::http, "http://user:pa%3Ass@proxy.test:8080#Office%20HTTP"},
      {VeskNodeProtocol::http, "https://proxy.test:8443?sni=front.test&insecure=1#h"},
      {VeskNodeProtocol::socks5, "socks5://proxy.test:1080?udp=0&dialer-proxy=hop#s5"},
      {VeskNodeProtocol::socks5, "socks5://u:p@proxy.test:1080?security=tls&sni=s.test#s5tls"},
      {VeskNodeProtocol::shadowsocks, "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#ss"},
      {VeskNodeProtocol::vmess,
       "vmess://"
       "eyJ2IjoiMiIsInBzIjoidm0iLCJhZGQiOiJ2bS50ZXN0IiwicG9ydCI6IjQ0MyIsImlkIjoiYjgzMTM4MWQtNjMyNC00ZD"
       "UzLWFkNGYtOGNkYTQ4YjMwODExIiwiYWlkIjoiMCIsInNjeSI6ImF1dG8iLCJuZXQiOiJ3cyIsInR5cGUiOiJub25lIiwi"
       "aG9zdCI6ImNkbi50ZXN0IiwicGF0aCI6Ii9yYXkiLCJ0bHMiOiJ0bHMiLCJzbmkiOiJ2bS50ZXN0IiwiZnAiOiJjaHJvbWUifQ=="},
      {VeskNodeProtocol::vless,
       std::string("vless://") + kUuid +
           "@vl.test:443?encryption=none&security=reality&sni=www.example.com&fp=chrome"
           "&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&flow=xtls-rprx-vision#vl"},
      {VeskNodeProtocol::vless, std::string("vless://") + kUuid +
                                    "@vl.test:80?encryption=none&security=none&type=ws&path=%2Fws"
                                    "&host=cdn.test#vl-ws"},
      {VeskNodeProtocol::trojan,
       "trojan://pass%40word@tr.test:443?sni=tr.test&type=grpc&serviceName=svc#tr"},
      {VeskNodeProtocol::hysteria2,
       "hysteria2://pw@hy.test:443?sni=hy.test&obfs=salamander&obfs-password=ob&up=50&down=200#hy"},
      {VeskNodeProtocol::tuic, std::string("tuic://") + kUuid +
                                   ":pw@tu.test:443?sni=tu.test&congestion_control=bbr"
                                   "&udp_relay_mode=native#tu"},
      {VeskNodeProtocol::anytls, "anytls://pw@at.test:443?sni=at.test&insecure=1&fp=firefox#at"},
      {VeskNodeProtocol::wireguard,
       "wireguard://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
       "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D&address=10.0.0.2%2F32"
       "&allowedips=0.0.0.0%2F0%2C%3A%3A%2F0&mtu=1420#wg"},
      {VeskNodeProtocol::ssh, "ssh://deploy:pw@ssh.test:2222#ssh"},
      {VeskNodeProtocol::ssh, "ssh://deploy@ssh.test:22?private-key=KEY&passphrase=#key"},
      {VeskNodeProtocol::shadowquic,
       "shadowquic://user:pw@sq.test:443?sni=sq.test&congestion-control=bbr#sq"},
      {VeskNodeProtocol::vless, std::string("vless://") + kUuid +
                                    "@[2001:db8::1]:443?encryption=none&security=tls&fp=chrome#v6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto node = VeskNodeURIParser::parse(c.link);
    ASSERT_TRUE(node.ok()) << node.error().description;
    EXPECT_EQ(node->protocolID, c.protocol);
    EXPECT_FALSE(node->id.empty());
    EXPECT_EQ(VeskNodeURIParser::format(*node), c.link);
  }
}

TEST(VeskNodeURI, ParsedFieldsLandWhereTheNodeKeepsThem) {
  auto wg = VeskNodeURIParser::parse(
      "wg://YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04%3D@wg.test:51820"
      "?publickey=Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON%2BGwPq7SOV4%3D&address=10.0.0.2%2F32"
      "&allowedips=0.0.0.0%2F0%2C%20%3A%3A%2F0#wg");
  ASSERT_TRUE(wg.ok()) << wg.error().description;
  EXPECT_EQ(wg->privateKey, "YNXtAzepDqRv9H52osJVDQnznT5AM11eCK3ESpwSt04=");
  EXPECT_EQ(wg->publicKey, "Z1XXLsKYkYxuiYjJIkRvtIKFepCYHTgON+GwPq7SOV4=");
  EXPECT_EQ(wg->localAddress, "10.0.0.2/32");
  EXPECT_EQ(wg->allowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));

  // A VMess payload written by another client: numbers for port and alter
  // id, gRPC's service name in "path", no TLS.
  auto vm = VeskNodeURIParser::parse(
      "vmess://eyJhZGQiOiAidjYudGVzdCIsICJwb3J0IjogODQ0MywgImlkIjogImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThj"
      "ZGE0OGIzMDgxMSIsICJhaWQiOiAyLCAibmV0IjogImdycGMiLCAicGF0aCI6ICJzdmMiLCAidGxzIjogIiJ9");
  ASSERT_TRUE(vm.ok()) << vm.error().description;
  EXPECT_EQ(vm->server, "v6.test");
  EXPECT_EQ(vm->port, 8443);
  EXPECT_EQ(vm->alterID, 2);
  EXPECT_EQ(vm->cipher, "auto");
  EXPECT_EQ(vm->transport.network, VeskNodeTransport::grpc);
  EXPECT_EQ(vm->transport.serviceName, "svc");
  EXPECT_FALSE(vm->tls.enabled);

  // The older whole-base64 Shadowsocks form and a plain user part.
  auto old_ss = VeskNodeURIParser::parse("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwd0BvbGQudGVzdDo4Mzg5#old");
  ASSERT_TRUE(old_ss.ok()) << old_ss.error().description;
  EXPECT_EQ(old_ss->cipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(old_ss->password, "pw");
  EXPECT_EQ(old_ss->server, "old.test");
  EXPECT_EQ(old_ss->port, 8389);
  EXPECT_EQ(old_ss->name, "old");
  auto plain_ss = VeskNodeURIParser::parse("  ss://aes-128-gcm:p%3Aw@ss.test:1/?udp=0\n");
  ASSERT_TRUE(plain_ss.ok()) << plain_ss.error().description;
  EXPECT_EQ(plain_ss->password, "p:w");
  EXPECT_FALSE(plain_ss->udp);

  auto hy = VeskNodeURIParser::parse("HY2://a%3Ab@hy.test:443?insecure=true");
  ASSERT_TRUE(hy.ok()) << hy.error().description;
  EXPECT_EQ(hy->protocolID, VeskNodeProtocol::hysteria2);
  EXPECT_EQ(hy->password, "a:b");
  EXPECT_TRUE(hy->tls.skipCertificateVerification);

  // Two parses of one link are two nodes.
  EXPECT_NE(VeskNodeURIParser::parse("anytls://pw@a.test:1")->id,
            VeskNodeURIParser::parse("anytls://pw@a.test:1")->id);
}

VeskNode node_of(VeskNodeProtocol protocol) {
  VeskNode n;
  n.id = "fixed";
  n.name = std::string("n ") + std::string(displayName(protocol)) + " #1/ü";
  n.protocolID = protocol;
  n.server = "node.test";
  n.port = 8443;
  n.dialerProxy = "hop one";
  using P = VeskNodeProtocol;
  switch (protocol) {
    case P::http:
    case P::socks5:
      n.username = "u@x";
      n.password = "p:&?";
      n.tls.serverName = "sni.test";
      n.tls.certificateFingerprint = "AB:CD";
      break;
    case P::shadowsocks: n.cipher = "2022-blake3-aes-128-gcm"; n.password = "k=="; break;
    case P::vmess:
      n.uuid = kUuid;
      n.alterID = 4;
      n.cipher = "aes-128-gcm";
      n.transport = {VeskNodeTransport::http2, "/h2", "h.test", ""};
      n.tls.skipCertificateVerification = true;
      break;
    case P::vless:
      n.uuid = kUuid;
      n.tls.realityPublicKey = "pk";
      n.tls.realityShortID = "01";
      n.tls.serverName = "r.test";
      n.flow = "xtls-rprx-vision";
      n.transport = {VeskNodeTransport::grpc, "", "", "svc"};
      break;
    case P::trojan:
      n.password = "t p";
      n.transport = {VeskNodeTransport::webSocket, "/w?ed=2048", "cdn.test", ""};
      break;
    case P::hysteria2:
      n.password = "pw";
      n.uploadMbps = 10;
      n.downloadMbps = 100;
      n.obfuscation = "salamander";
      n.obfuscationPassword = "o";
      break;
    case P::tuic:
      n.uuid = kUuid;
      n.password = "pw";
      n.udpRelayMode = "quic";
      n.congestionController = "cubic";
      break;
    case P::anytls: n.password = "pw"; n.tls.clientFingerprint = ""; break;
    case P::wireguard:
      n.privateKey = "a+b/c=";
      n.publicKey = "d+e=";
      n.preSharedKey = "f=";
      n.localAddress = "10.0.0.2/32";
      n.localIPv6Address = "fd00::2/128";
      n.allowedIPs = {"0.0.0.0/0", "::/0"};
      n.mtu = 1280;
      n.udp = false;
      break;
    case P::ssh:
      n.username = "root";
      n.privateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
      n.privateKeyPassphrase = "";
      break;
    case P::shadowquic:
      n.username = "u";
      n.password = "p";
      n.tls.serverName = "sq.test";
      n.congestionController = "bbr";
      break;
  }
  return n;
}

TEST(VeskNodeURI, NodesOfEveryProtocolSurviveFormatAndParse) {
  for (VeskNodeProtocol protocol : kAllVeskNodeProtocols) {
    const VeskNode node = node_of(protocol);
    const std::string link = VeskNodeURIParser::format(node);
    SCOPED_TRACE(link);
    auto back = VeskNodeURIParser::parse(link);
    ASSERT_TRUE(back.ok()) << back.error().description;
    back->id = node.id;
    EXPECT_EQ(*back, node);
  }
}

TEST(VeskNodeURI, MalformedLinksGiveWordedErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \n", "The share link is empty."},
      {"just some text", "The text is not a share link: it has no scheme such as vless:// or ss://."},
      {"ftp://a@b.test:21", "The ‘ftp’ share-link scheme is not supported."},
      {"vless://u@:443", "The share link names no server."},
      {"vless://u@host.test", "The share link's port is missing or not a number from 1 to 65535."},
      {"vless://u@host.test:70000", "The share link's port is missing or not a number from 1 to 65535."},
      {"vless://u@host.test:0", "The share link's port is missing or not a number from 1 to 65535."},
      {"vless://u@[::1:443", "The share link's IPv6 server address lacks its closing bracket."},
      {"vless://@host.test:443", "The VLESS link carries no UUID."},
      {"vless://u@host.test:443?security=xtls", "The share link's ‘security’ parameter is not valid."},
      {"vless://u@host.test:443?security=reality", "The VLESS link carries no REALITY public key."},
      {"vless://u@host.test:443?type=quic", "The share link's ‘type’ parameter is not valid."},
      {"trojan://pw@host.test:443?type=h2", "The share link's ‘type’ parameter is not valid."},
      {"trojan://host.test:443", "The Trojan link carries no password."},
      {"http://a@host.test:1?sni=%zz", "The share link has a malformed percent escape."},
      {"http://a@host.test:1#%4", "The share link has a malformed percent escape."},
      {"ss://bm90LWJhc2U2NA@host.test:443", "The Shadowsocks link carries no cipher and password."},
      {"ss://!!!@host.test:1", "The Shadowsocks link's user part is not valid base64."},
      {"ss://YWVzLTI1Ni1nY206c2VjcmV0@host.test:1?plugin=obfs-local",
       "Shadowsocks links with a plugin are not supported."},
      {"vmess://%%%", "The VMess link's payload is not valid base64."},
      {"vmess://WzFd", "The VMess link's payload is not a JSON object."},
      {"hy2://pw@host.test:1?obfs=xor", "The share link's ‘obfs’ parameter is not valid."},
      {"hy2://pw@host.test:1?up=fast", "The share link's ‘up’ parameter is not valid."},
      {"hy2://pw@host.test:1?insecure=yes", "The share link's ‘insecure’ parameter is not valid."},
      {"tuic://only-uuid@host.test:1", "The TUIC link carries no password."},
      {"wg://key@host.test:1", "The WireGuard link carries no peer public key."},
      {"ssh://@host.test:22", "The SSH link carries no user name."},
  };
  for (const auto& [link, text] : cases) {
    SCOPED_TRACE(link);
    auto node = VeskNodeURIParser::parse(link);
    ASSERT_FALSE(node.ok());
    // A scheme the parser does not know names itself, for the subscription
    // that holds nothing else.
    const bool unknownScheme = link.rfind("ftp://", 0) == 0;
    EXPECT_EQ(node.error().code, unknownScheme ? "unsupportedShareLinkScheme" : "invalidShareLink");
    if (unknownScheme) EXPECT_EQ(node.error().arguments, std::vector<ErrorArgument>{std::string("ftp")});
    EXPECT_EQ(node.error().description, text);
  }
}

// The node document of a native profile: written and read back line by
// line; a damaged line fails the whole document but not its display.
TEST(VeskNodeDocument, LinesRoundTripAndADamagedLineIsNamed) {
  const std::string document =
      "socks5://proxy.test:1080?dialer-proxy=Osaka#Tokyo\n"
      "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#Osaka\n";
  auto nodes = VeskNodeDocument::decode(document);
  ASSERT_TRUE(nodes.ok()) << nodes.error().description;
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].name, "Tokyo");
  EXPECT_EQ((*nodes)[0].dialerProxy, "Osaka");
  EXPECT_EQ(VeskNodeDocument::encode(*nodes), document);
  // Blank lines and surrounding blanks are no nodes.
  EXPECT_EQ(VeskNodeDocument::decode("\n  " + document + "\n\n")->size(), 2u);
  EXPECT_TRUE(VeskNodeDocument::decode("")->empty());

  const std::string damaged = document + "trojan://host.test:443#secretless\n";
  auto refused = VeskNodeDocument::decode(damaged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "invalidNodeDocument");
  EXPECT_EQ(refused.error().description, "Node 3 of the profile cannot be read: The Trojan link carries no password.");
  EXPECT_EQ(VeskNodeDocument::readableNodes(damaged).size(), 2u);
}

}  // namespace
}  // namespace kit
