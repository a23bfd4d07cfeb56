#include "kit/profiles/vesk_node_profile_compiler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kit/profiles/vesk_node_uri.h"
#include "skarn-lib/config/load_config.h"

namespace kit {
namespace {

using Kind = VeskNodeProfileCompilerError::Kind;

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
  return nodes;
}

TEST(VeskNodeProfileCompiler, TheEnginesLoaderAcceptsWhatIsCompiled) {
  const std::vector<VeskNode> nodes = one_of_each();
  auto yaml = VeskNodeProfileCompiler::compile(nodes);
  ASSERT_TRUE(yaml.ok()) << yaml.error().description;
  auto config = skarn::config::load_config(skarn::config::ConfigSource::text(*yaml));
  ASSERT_TRUE(config.ok()) << config.error().display() << "\n" << *yaml;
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
