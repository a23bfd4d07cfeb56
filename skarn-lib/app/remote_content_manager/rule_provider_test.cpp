/*
 * Exercises rule providers end to end against real files in temporary directories. Options are
 * built first, then load() creates and initialises the provider on an event loop of its own, and
 * the tests ask search() about session destinations. Covered are text, YAML and MRS content,
 * inline rules, exact error texts and the reload after a file changes. Provider and loop stay
 * together in one object because update() and the following of a file need the loop to run again
 * later.
 */
#include "skarn-lib/app/remote_content_manager/rule_provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "skarn-lib/app/remote_content_manager/testing/run_until.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::RuleSetBehavior;
using config::RuleSetFormat;

// The host must parse, because the result is dereferenced without a check. The default port
// matters to DST-PORT rules: a rule for 8443 matches only when the test passes that port.
session::Session to(const std::string& host, uint16_t port = 443) {
  session::Session s;
  s.destination = *session::SocksAddr::try_from_host_port(host, port);
  return s;
}

// Truncation makes a second call replace the old content, and binary mode keeps "\r\n" and stray
// bytes exactly as given. The stream closes on return, so the data is in the file before a
// provider reads it.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Members are destroyed in reverse order, so the provider goes before the loop it was initialised
// on.
struct Loaded {
  asio::io_context ioc;
  RuleProviderPtr provider;
  Result<void> result;
};

// Returns a pointer because an io_context can be neither copied nor moved. A failed initialisation
// is kept in `result` rather than asserted, so that error tests can read it.
std::unique_ptr<Loaded> load(RuleProvider::Options options) {
  auto loaded = std::make_unique<Loaded>();
  loaded->provider = RuleProvider::create(std::move(options));
  loaded->result = runtime::sync_wait(loaded->ioc, loaded->provider->initialize());
  return loaded;
}

// Sets no inline rules; a test that wants some adds them to the options before load().
RuleProvider::Options file_options(const fs::path& path, RuleSetBehavior behavior, RuleSetFormat format) {
  RuleProvider::Options o;
  o.name = "set";
  o.behavior = behavior;
  o.format = format;
  o.vehicle = std::make_shared<FileVehicle>(path);
  return o;
}

TEST(RuleProviderTest, TextClassicalKeepsLogicalLinesWhole) {
  proxy::testing::TempDir dir;
  // Six lines with mixed line endings, both comment styles, a blank line and padding must give
  // exactly three rules. The commas inside the AND line must not split it.
  write_file(dir.path() / "c.txt",
             "# comment\r\n// another\r\n\r\n  DOMAIN-SUFFIX,site.test  \r\n"
             "AND,((DOMAIN-KEYWORD,api),(DST-PORT,8443))\nIP-CIDR,10.0.0.0/8,no-resolve\n");
  auto o = file_options(dir.path() / "c.txt", RuleSetBehavior::Classical, RuleSetFormat::Text);
  o.inline_rules = std::vector<std::string>{"DOMAIN,inline.test"};
  auto loaded = load(std::move(o));
  ASSERT_TRUE(loaded->result.ok()) << loaded->result.error().display();
  auto& p = *loaded->provider;
  EXPECT_TRUE(p.search(to("a.site.test")));
  // Both halves of the AND must hold: port 8443 satisfies DST-PORT, while the same host on 443
  // fails it and no other rule covers that name.
  EXPECT_TRUE(p.search(to("api.other.test", 8443)));
  EXPECT_FALSE(p.search(to("api.other.test", 443)));
  EXPECT_TRUE(p.search(to("10.2.3.4")));
  EXPECT_TRUE(p.search(to("inline.test")));
  EXPECT_FALSE(p.search(to("other.test")));
  // Text: the file's lines first, then the inline ones.
  EXPECT_EQ(p.rule_lines(10), (std::vector<std::string>{"DomainSuffix,site.test",
                                                         "AND,((DOMAIN-KEYWORD,api),(DST-PORT,8443))",
                                                         "IPCIDR,10.0.0.0/8", "Domain,inline.test"}));
  // The argument is a cap: four rules are loaded, one line comes back.
  EXPECT_EQ(p.rule_lines(1).size(), 1u);
  auto view = p.as_map();
  EXPECT_EQ(view["name"], "set");
  EXPECT_EQ(view["type"], "Rule");
  EXPECT_EQ(view["vehicleType"], "File");
  EXPECT_EQ(view["behavior"], "Classical");
  EXPECT_EQ(view["format"], "text");
  EXPECT_TRUE(view.contains("updatedAt"));
}

TEST(RuleProviderTest, ContentErrors) {
  struct Case {
    std::string content;
    RuleSetBehavior behavior;
    RuleSetFormat format;
    std::string message;
  };
  // Each entry must fail initialisation with exactly this message. The byte 0xff never occurs in
  // UTF-8, so it rejects the whole text even though the line before it is good. The last entry is
  // refused for its pairing of MRS with classical behaviour.
  const std::vector<Case> cases = {
      {"DOMAIN\n", RuleSetBehavior::Classical, RuleSetFormat::Text, "invalid config: invalid rule line: DOMAIN"},
      {"RULE-SET,other\n", RuleSetBehavior::Classical, RuleSetFormat::Text,
       "invalid config: nested rule-set rules are unavailable"},
      {"rules: []\n", RuleSetBehavior::Domain, RuleSetFormat::Yaml,
       "rule provider parse error (yaml) set: missing field `payload`"},
      {"a.test\n\xff\n", RuleSetBehavior::Domain, RuleSetFormat::Text,
       "invalid utf-8 in text rule provider set: invalid utf-8 sequence"},
      {"payload: [a.test]\n", RuleSetBehavior::Classical, RuleSetFormat::Mrs,
       "MRS format is not supported for classical behavior in rule provider set"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the files apart. The file name has no extension, so the
    // format has to come from the options.
    proxy::testing::TempDir dir;
    write_file(dir.path() / "r", c.content);
    auto loaded = load(file_options(dir.path() / "r", c.behavior, c.format));
    ASSERT_FALSE(loaded->result.ok()) << c.content;
    EXPECT_EQ(loaded->result.error().display(), c.message);
  }
}

TEST(RuleProviderTest, DomainAndNetworkSets) {
  proxy::testing::TempDir dir;
  // The entry that is no domain name must not fail the load, whereas a bad line in a classical set
  // does.
  write_file(dir.path() / "d.yaml", "payload:\n  - '+.site.test'\n  - exact.test\n  - 10.1.2.3\n  - 'not a name'\n");
  auto o = file_options(dir.path() / "d.yaml", RuleSetBehavior::Domain, RuleSetFormat::Yaml);
  o.inline_rules = std::vector<std::string>{"inline.test"};
  auto domains = load(std::move(o));
  ASSERT_TRUE(domains->result.ok()) << domains->result.error().display();
  // "+.site.test" covers site.test itself as well as names below it. A plain entry such as
  // exact.test matches only that name.
  EXPECT_TRUE(domains->provider->search(to("site.test")));
  EXPECT_TRUE(domains->provider->search(to("a.b.site.test")));
  EXPECT_TRUE(domains->provider->search(to("exact.test")));
  EXPECT_FALSE(domains->provider->search(to("a.exact.test")));
  EXPECT_TRUE(domains->provider->search(to("inline.test")));
  EXPECT_TRUE(domains->provider->search(to("10.1.2.3")));  // an IP destination by its text

  // As with domains, the line that is no network is tolerated and the IPv4 and IPv6 networks
  // around it still answer.
  write_file(dir.path() / "n.txt", "10.0.0.0/8\nnot-a-network\n2001:db8::/32\n");
  auto networks = load(file_options(dir.path() / "n.txt", RuleSetBehavior::Ipcidr, RuleSetFormat::Text));
  ASSERT_TRUE(networks->result.ok());
  EXPECT_TRUE(networks->provider->search(to("10.9.9.9")));
  EXPECT_TRUE(networks->provider->search(to("2001:db8::5")));
  auto resolved = to("ten.test");
  resolved.resolved_ip = boost::asio::ip::make_address("10.1.1.1");
  EXPECT_FALSE(networks->provider->search(resolved));  // the resolved address is not used
  EXPECT_TRUE(networks->provider->search(*[] {
    static session::Session s;
    s.destination = *session::SocksAddr::domain("10.4.4.4", 80);
    return &s;
  }()));

  // A file without rules is no error: the set loads and matches nothing.
  write_file(dir.path() / "empty.txt", "# only comments\n\n");
  auto empty = load(file_options(dir.path() / "empty.txt", RuleSetBehavior::Classical, RuleSetFormat::Text));
  ASSERT_TRUE(empty->result.ok());
  EXPECT_FALSE(empty->provider->search(to("a.test")));
}

TEST(RuleProviderTest, MrsFiles) {
  // The shell returns 0 only when both tools are found; otherwise the test is skipped, not failed.
  if (std::system("command -v python3 >/dev/null && command -v zstd >/dev/null") != 0) {
    GTEST_SKIP() << "python3 or the zstd command is not installed";
  }
  proxy::testing::TempDir dir;
  // The script path is relative, so the result depends on the directory the test runs in. The
  // script receives the temporary directory, quoted for the shell, and the two .mrs files read
  // below are expected there.
  const std::string command = "python3 ../router/mrs/testdata/write_mrs_fixtures.py '" + dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto domains = load(file_options(dir.path() / "domain.mrs", RuleSetBehavior::Domain, RuleSetFormat::Mrs));
  ASSERT_TRUE(domains->result.ok()) << domains->result.error().display();
  EXPECT_TRUE(domains->provider->search(to("a.site.test")));
  EXPECT_FALSE(domains->provider->search(to("other.test")));
  auto networks = load(file_options(dir.path() / "ipcidr.mrs", RuleSetBehavior::Ipcidr, RuleSetFormat::Mrs));
  ASSERT_TRUE(networks->result.ok()) << networks->result.error().display();
  EXPECT_TRUE(networks->provider->search(to("10.0.0.7")));
  EXPECT_FALSE(networks->provider->search(to("10.0.2.7")));
}

TEST(RuleProviderTest, InlineProvidersAndLiveFiles) {
  RuleProvider::Options o;
  o.name = "inline";
  o.behavior = RuleSetBehavior::Classical;
  o.inline_rules = std::vector<std::string>{"DOMAIN,a.test", "FOO,x"};
  // load() takes its options by value, so `o` can be changed and used again. One unsupported rule
  // fails the whole provider, although the first rule is valid.
  auto bad = load(o);
  ASSERT_FALSE(bad.get()->result.ok());
  EXPECT_EQ(bad->result.error().display(),
            "failed to initialize inline rule provider inline: invalid config: unsupported rule type: FOO");
  // Drops "FOO,x", which leaves only the valid rule.
  o.inline_rules->pop_back();
  auto good = load(o);
  ASSERT_TRUE(good->result.ok());
  EXPECT_TRUE(good->provider->search(to("a.test")));
  // With no vehicle set there is nothing to fetch, yet update() must still succeed.
  EXPECT_TRUE(runtime::sync_wait(good->ioc, good->provider->update()).ok());
  EXPECT_EQ(good->provider->as_map()["vehicleType"], "Inline");
  EXPECT_FALSE(good->provider->as_map().contains("updatedAt"));

  // A file provider follows its file: the new rules answer once written.
  proxy::testing::TempDir dir;
  write_file(dir.path() / "live.txt", "DOMAIN,old.test\n");
  auto live = load(file_options(dir.path() / "live.txt", RuleSetBehavior::Classical, RuleSetFormat::Text));
  ASSERT_TRUE(live->result.ok());
  EXPECT_TRUE(live->provider->search(to("old.test")));
  write_file(dir.path() / "live.txt", "DOMAIN,new.test\n");
  // The test never calls update(): the change has to be noticed while run_until() turns the loop,
  // which checks the condition between turns.
  EXPECT_TRUE(testing::run_until(live->ioc, [&] { return live->provider->search(to("new.test")); }));
  // A reload replaces the old rules instead of adding to them.
  EXPECT_FALSE(live->provider->search(to("old.test")));
}

}  // namespace
}  // namespace skarn::app::remote
