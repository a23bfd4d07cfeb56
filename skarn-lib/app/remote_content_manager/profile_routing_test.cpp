// A realistic rules section loaded through the profile loader: every rule
// kind, file rule sets in text, yaml and mrs, an inline one, AND/OR/NOT,
// no-resolve and interface options, 300 filler lines between them. Each
// session of the table gives the target, the rule type and how often the
// router asked the resolver.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>

#include "skarn-lib/app/remote_content_manager/rule_providers.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/app/router/testing/counting_resolver.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;

const std::vector<std::string> kRules = {
    "DOMAIN,exact.example,P1",
    "DOMAIN-SUFFIX,suffix.example,P2",
    "DOMAIN-KEYWORD,keyword,P1",
    "DOMAIN-REGEX,^re[0-9]+\\.example$,P2",
    "RULE-SET,ads-text,REJECT",
    "IP-CIDR,203.0.113.0/24,P1,no-resolve",
    "RULE-SET,cdn-yaml,P2",
    "GEOIP,private,DIRECT,no-resolve",
    "SRC-IP-CIDR,10.99.0.0/16,P2,no-resolve",
    "SRC-PORT,1111,P1",
    "DST-PORT,8080,P2",
    "PROCESS-NAME,curl,P1,interface=lo",
    "PROCESS-PATH,/opt/tool/bin/tool,P2",
    "PROCESS-PATH-REGEX,^/usr/local/,P1",
    "VESK-APP,org.sample;,P2",
    "AND,((DOMAIN-SUFFIX,and.example),(NETWORK,UDP)),P1",
    "OR,((DOMAIN,or1.example),(DOMAIN,or2.example)),P2",
    "AND,((DOMAIN-SUFFIX,not.example),(NOT,((DOMAIN,keep.not.example)))),REJECT",
    "RULE-SET,mrs-domain,P1",
    "RULE-SET,mrs-ip,P2",
    "RULE-SET,lan-yaml,DIRECT",
    "IP-CIDR,198.18.0.0/15,REJECT",
    "GEOIP,private,DIRECT",
    "RULE-SET,inline-cls,P1",
};

// Filler lines of the indexed kinds that no session of the table meets,
// except the few that aim at a filler on purpose.
std::string filler(int n) {
  switch (n % 5) {
    case 0: return fmt::format("DOMAIN-SUFFIX,f{}.filler.test,P1", n);
    case 1: return fmt::format("DOMAIN,d{}.filler.test,P2", n);
    case 2: return fmt::format("DOMAIN-KEYWORD,fkw{}x,P1", n);
    case 3: return fmt::format("IP-CIDR,100.64.{}.0/24,P2,no-resolve", n % 256);
    default: return fmt::format("DST-PORT,{},P1", 20000 + n);
  }
}

// Builds 337 rule lines: 13 fillers before each of the 24 rules make 312, then come the rules
// themselves and the closing MATCH. As 13 is more than twice the five filler kinds, every gap
// holds each kind at least twice.
std::string profile_text() {
  std::string rules;
  int n = 0;
  for (const auto& rule : kRules) {
    for (int i = 0; i < 13; ++i) rules += "  - '" + filler(n++) + "'\n";
    rules += "  - '" + rule + "'\n";
  }
  // Has to be last, as it takes every session that gets this far.
  rules += "  - 'MATCH,P2'\n";
  // P1 and P2 must be defined here because the rules name them as targets; the test only asks for
  // routes and sends nothing through them.
  return "mode: rule\n"
         "proxies:\n"
         "  - {name: P1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: a}\n"
         "  - {name: P2, type: ss, server: 127.0.0.1, port: 2, cipher: aes-128-gcm, password: b}\n"
         "rule-providers:\n"
         "  ads-text: {type: file, path: ads.txt, behavior: classical, format: text}\n"
         "  cdn-yaml: {type: file, path: cdn.yaml, behavior: domain, format: yaml}\n"
         "  lan-yaml: {type: file, path: lan.yaml, behavior: ipcidr, format: yaml}\n"
         "  mrs-domain: {type: file, path: domain.mrs, behavior: domain, format: mrs}\n"
         "  mrs-ip: {type: file, path: ipcidr.mrs, behavior: ipcidr, format: mrs}\n"
         "  inline-cls: {type: inline, behavior: classical, payload: ['DOMAIN,inline.test', 'NETWORK,UDP']}\n"
         "rules:\n" +
         rules;
}

// One table row: what labels a failure, target and type are the expected answer, and calls is the
// exact number of lookups, so a needless lookup fails the test too.
struct Probe {
  std::string what;
  session::Session session;
  std::string target;
  std::string type;
  int calls;
};

session::Session to(const std::string& host, uint16_t port = 443) {
  session::Session s;
  s.destination = *session::SocksAddr::try_from_host_port(host, port);
  s.source = session::SocketAddr(make_address("172.16.9.9"), 40000);
  return s;
}
// Identifier and path are separate, so a probe can show that one of them alone is enough for a
// match.
session::Session with_app(session::Session s, std::optional<std::string> id, std::optional<std::string> path) {
  s.source_app = session::SourceApp{std::move(id), std::move(path)};
  return s;
}
// Takes and returns the session by value, so the helpers can be nested around to.
session::Session udp(session::Session s) {
  s.network = session::Network::Udp;
  return s;
}
session::Session from(session::Session s, const std::string& ip, uint16_t port) {
  s.source = session::SocketAddr(make_address(ip), port);
  return s;
}

TEST(ProfileRouting, ARealisticRulesSection) {
  if (std::system("command -v python3 >/dev/null && command -v zstd >/dev/null") != 0) {
    GTEST_SKIP() << "python3 or the zstd command is not installed (the mrs rule sets are written with them)";
  }
  proxy::testing::TempDir dir;
  // The script path is relative, so the test must run from a directory whose parent holds router.
  // The script has to leave domain.mrs and ipcidr.mrs in dir, the names the profile reads.
  const std::string command = "python3 ../router/mrs/testdata/write_mrs_fixtures.py '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The AND line needs both parts: tracker.test on port 443 contains track and is rejected.
  dir.write("ads.txt", "# ads\nDOMAIN-SUFFIX,ads.test\nAND,((DOMAIN-KEYWORD,track),(DST-PORT,443))\n"
                       "IP-CIDR,198.51.100.0/24,no-resolve\n");
  dir.write("cdn.yaml", "payload:\n  - '+.cdn.test'\n  - static.test\n");
  dir.write("lan.yaml", "payload:\n  - 100.100.0.0/16\n  - 2001:db8:2::/48\n");

  auto config = config::load_config(config::ConfigSource::text(profile_text()));
  ASSERT_TRUE(config.ok()) << config.error().display();
  ASSERT_GE(config->rules.size(), 300u);

  auto resolver = std::make_shared<router::testing::CountingResolver>();
  resolver->answers = {{"bench.example", make_address("198.18.1.1")},
                       {"home.example", make_address("192.168.5.5")},
                       {"public.example", make_address("93.184.216.34")}};
  boost::asio::io_context ioc;
  // The file sets must be on disk by now; the profile gives them as paths relative to dir.
  auto providers =
      runtime::sync_wait(ioc, load_rule_providers(config->rule_providers, dir.path(), resolver, {}, false));
  ASSERT_TRUE(providers.ok()) << providers.error().display();
  router::RouterDeps deps;
  deps.resolver = resolver;
  deps.providers = std::move(*providers);
  auto router = router::RuleRouter::create(config->rules, std::move(deps));
  ASSERT_TRUE(router.ok()) << router.error().display();

  // The lookup counts tell three cases apart. A literal address, or a session settled early,
  // expects 0. A name with an answer expects 1, even when it runs on to MATCH like public.example,
  // so later rules must reuse the address. A name without an answer expects 2, as the next rule
  // that wants an address asks again. x.and.example shows the network part: over UDP the AND rule
  // takes it, over TCP it runs on to MATCH with 2.
  const std::vector<Probe> table = {
      {"exact domain", to("exact.example"), "P1", "Domain", 0},
      {"suffix itself", to("suffix.example"), "P2", "DomainSuffix", 0},
      {"suffix child", to("a.b.suffix.example"), "P2", "DomainSuffix", 0},
      {"keyword", to("my-keyword-site.test"), "P1", "DomainKeyword", 0},
      {"regex", to("re42.example"), "P2", "DomainRegex", 0},
      {"regex miss falls to MATCH", to("re42.example.other"), "P2", "Match", 2},
      {"classical text set, suffix", to("x.ads.test"), "REJECT", "RuleSet", 0},
      {"classical text set, AND line", to("tracker.test", 443), "REJECT", "RuleSet", 0},
      {"classical text set, network", to("198.51.100.7"), "REJECT", "RuleSet", 0},
      {"IP rule, no-resolve", to("203.0.113.9"), "P1", "IPCIDR", 0},
      {"yaml domain set", to("img.cdn.test"), "P2", "RuleSet", 0},
      {"yaml domain set, exact", to("static.test"), "P2", "RuleSet", 0},
      {"private address", to("192.168.1.1"), "DIRECT", "GeoIP", 0},
      {"private IPv6", to("fe80::1"), "DIRECT", "GeoIP", 0},
      {"source network", from(to("public.test"), "10.99.1.2", 5000), "P2", "IPCIDR", 0},
      {"source port", from(to("public.test"), "172.16.0.1", 1111), "P1", "Port", 0},
      {"destination port", to("public.test", 8080), "P2", "Port", 0},
      {"filler port", to("public.test", 20004), "P1", "Port", 0},
      {"process name", with_app(to("public.test"), std::nullopt, "/usr/bin/curl"), "P1", "ProcessName", 0},
      {"process name from identifier", with_app(to("public.test"), "com.vendor.curl", std::nullopt), "P1",
       "ProcessName", 0},
      {"process path", with_app(to("public.test"), std::nullopt, "/opt/tool/bin/tool"), "P2", "ProcessPath", 0},
      {"process path regex", with_app(to("public.test"), std::nullopt, "/usr/local/bin/x"), "P1",
       "ProcessPathRegex", 0},
      {"application", with_app(to("public.test"), "org.sample.agent", std::nullopt), "P2", "VeskApp", 0},
      {"AND, UDP", udp(to("x.and.example")), "P1", "AND", 0},
      {"AND, TCP misses", to("x.and.example"), "P2", "Match", 2},
      {"OR", to("or2.example"), "P2", "OR", 0},
      {"NOT inside AND", to("a.not.example"), "REJECT", "AND", 0},
      {"NOT keeps one name", to("keep.not.example"), "P2", "Match", 2},
      {"mrs domain set", to("deep.site.test"), "P1", "RuleSet", 0},
      {"mrs network set behind the private rule", to("10.0.1.3"), "DIRECT", "GeoIP", 0},
      {"mrs IPv6 network set, range", to("2001:db8::5"), "P2", "RuleSet", 0},
      {"mrs IPv6 network set", to("2001:db8:1::7"), "P2", "RuleSet", 0},
      {"yaml network set", to("100.100.3.4"), "DIRECT", "RuleSet", 0},
      {"resolved into a network", to("bench.example"), "REJECT", "IPCIDR", 1},
      {"resolved into a private address", to("home.example"), "DIRECT", "GeoIP", 1},
      {"resolved, no rule wants it", to("public.example"), "P2", "Match", 1},
      {"unresolvable: each rule asks", to("nowhere.example"), "P2", "Match", 2},
      {"inline set after the resolving rules", to("inline.test"), "P1", "RuleSet", 2},
      {"inline set, UDP", udp(to("8.8.8.8", 53)), "P1", "RuleSet", 0},
      {"IP literal written as a name", [] {
         // The address is stored as a domain name here; the router must still send it to the
         // private rule without a lookup.
         session::Session s;
         s.destination = *session::SocksAddr::domain("192.168.7.7", 80);
         return s;
       }(), "DIRECT", "GeoIP", 0},
      {"filler suffix", to("x.f15.filler.test"), "P1", "DomainSuffix", 0},
      {"filler keyword", to("a-fkw2x-b.test"), "P1", "DomainKeyword", 0},
      {"public address", to("8.8.8.8"), "P2", "Match", 0},
  };
  for (const auto& probe : table) {
    // The resolver is shared by all probes, so the count starts afresh for each.
    resolver->calls = 0;
    session::Session s = probe.session;
    auto answer = runtime::sync_wait(ioc, (*router)->match_route(s));
    EXPECT_EQ(answer.target, probe.target) << probe.what;
    // An answer that carries no rule is read as Match.
    const std::string type = answer.rule ? answer.rule->info.type_name : "Match";
    EXPECT_EQ(type == "Match" && !answer.rule ? "Match" : type, probe.type) << probe.what;
    EXPECT_EQ(resolver->calls, probe.calls) << probe.what;
  }
  // The table does not look at rule options, so the interface=lo of the curl rule is checked here.
  session::Session curl = with_app(to("public.test"), std::nullopt, "/usr/bin/curl");
  auto answer = runtime::sync_wait(ioc, (*router)->match_route(curl));
  ASSERT_TRUE(answer.rule);
  EXPECT_EQ(answer.rule->interface, "lo");
}

}  // namespace
}  // namespace skarn::app::remote
