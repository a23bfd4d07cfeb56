/*
 * Tests the system resolver in two settings. The first test uses only literals, refusals and
 * inherited defaults, so it depends on no name service. The lookups themselves need known hosts,
 * so the last test starts this same binary again inside new network and mount namespaces, with
 * fixture files mounted over /etc/hosts and /etc/resolv.conf. An environment variable tells the
 * inner test that it runs there; in an ordinary run it skips itself.
 */
#include "skarn-lib/app/dns/resolver/system_resolver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::dns {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;

// Drives one coroutine to its end on an io_context of its own, so no loop state carries over
// between calls.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  return runtime::sync_wait(ioc, std::move(work));
}

TEST(SystemResolver, AnswersLiteralsAndRefusesWhatItDoesNotKeep) {
  // The capture has to exist before the resolver, since the constructor writes the line checked
  // below, at debug level.
  log::ScopedCapture capture(log::Level::Debug);
  auto resolver = SystemResolver::create(false);
  EXPECT_TRUE(capture->has("creating system resolver with ipv6=false"));
  for (std::string literal : {"127.0.0.1", "::1"}) {
    auto found = run(resolver->resolve(literal, true));
    ASSERT_TRUE(found.ok()) << literal;
    EXPECT_EQ(found->value(), ip::make_address(literal));
  }
  auto v6 = run(resolver->resolve_v6("localhost", false));
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().text(), "ipv6 disabled");
  auto exchanged = run(resolver->exchange(wire::Message::query(*wire::Name::from_text("a.test"), wire::RecordType::A)));
  ASSERT_FALSE(exchanged.ok());
  EXPECT_EQ(exchanged.error().text(),
            "system resolver does not support advanced dns features, please enable the dns server in your config");
  EXPECT_EQ(resolver->kind(), ResolverKind::System);
  EXPECT_FALSE(resolver->fake_ip_enabled());
  // SystemResolver overrides none of the queries below, so these checks pin down the defaults it
  // inherits from DnsResolver.
  const auto any = ip::make_address("198.18.0.2");
  EXPECT_FALSE(run(resolver->reverse_lookup(any)));
  EXPECT_FALSE(run(resolver->cached_for(any)));
  EXPECT_FALSE(run(resolver->is_fake_ip(any)));
  EXPECT_FALSE(run(resolver->in_fake_ip_range(any)));
  run(resolver->reset_clients());
  resolver->set_ipv6(true);
  EXPECT_TRUE(resolver->ipv6());
}

constexpr const char* kInsideEnv = "SKARN_SYSTEM_RESOLVER_INSIDE";

// Runs inside a network and mount namespace of its own whose /etc/hosts is
// the fixture below and whose nameserver cannot be reached (started by the
// test after it).
TEST(SystemResolverInside, FiltersFamiliesOfTheHostsFile) {
  if (!std::getenv(kInsideEnv)) GTEST_SKIP() << "runs only inside its own namespaces";
  log::ScopedCapture capture(log::Level::Warn);
  auto off = SystemResolver::create(false);
  auto only6 = run(off->resolve("only6.skarn.test", false));
  ASSERT_TRUE(only6.ok()) << only6.error().display();
  // The lookup succeeds, the filter drops fd00::6, and pick gets an empty list: success without an
  // address.
  EXPECT_FALSE(*only6);
  // Compares the whole log, so a second warning fails too. That relies on the SOCK_STREAM hint,
  // without which one address can be listed once per socket type.
  EXPECT_EQ(capture->messages(),
            std::vector<std::string>{"resolved v6 address fd00::6 for only6.skarn.test but ipv6 is disabled"});
  auto both = run(off->resolve("both.skarn.test", false));
  ASSERT_TRUE(both.ok());
  // Dropping fd00::3 leaves one candidate, so the random pick has a fixed result here.
  EXPECT_EQ(both->value(), ip::make_address("10.0.0.3"));
  EXPECT_EQ(run(off->resolve_v6("both.skarn.test", false)).error().text(), "ipv6 disabled");

  auto on = SystemResolver::create(true);
  EXPECT_EQ(run(on->resolve("only6.skarn.test", false))->value(), ip::make_address("fd00::6"));
  EXPECT_EQ(run(on->resolve_v6("both.skarn.test", false))->value(), ip::make_address_v6("fd00::3"));
  EXPECT_EQ(run(on->resolve_v4("both.skarn.test", false))->value(), ip::make_address_v4("10.0.0.3"));
  auto v4_of_only6 = run(on->resolve_v4("only6.skarn.test", false));
  ASSERT_TRUE(v4_of_only6.ok());
  EXPECT_FALSE(*v4_of_only6);
  // The name exists with IPv4 addresses only, so the answer is an empty success and not an error.
  auto v6_of_multi = run(on->resolve_v6("multi.skarn.test", false));
  ASSERT_TRUE(v6_of_multi.ok());
  EXPECT_FALSE(*v6_of_multi);

  std::set<std::string> seen;
  // The pick is random, so it is repeated until both addresses were seen. With an even choice, 64
  // draws that all give the same address have a chance of 2 in 2^64.
  for (int i = 0; i < 64 && seen.size() < 2; ++i) {
    auto found = run(on->resolve_v4("multi.skarn.test", false));
    ASSERT_TRUE(found.ok());
    seen.insert(found->value().to_string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));

  auto missing = run(on->resolve("missing.skarn.test", false));
  ASSERT_FALSE(missing.ok());
  // Only the prefix is compared, because the rest is the system's own error text and varies.
  EXPECT_NE(missing.error().text().find("failed to lookup address information: "), std::string::npos)
      << missing.error().text();
}

TEST(SystemResolverNamespace, RunsTheHostsFileCaseInsideItsNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  auto unshare = t::find_program("unshare");
  if (!unshare) GTEST_SKIP() << "unshare (util-linux) is not installed";
  t::TempDir dir;
  // The names cover the filter's cases: two IPv4 addresses, IPv6 alone, and one of each family.
  dir.write("hosts",
            "10.0.0.1 multi.skarn.test\n10.0.0.2 multi.skarn.test\nfd00::6 only6.skarn.test\n"
            "10.0.0.3 both.skarn.test\nfd00::3 both.skarn.test\n");
  // One attempt of one second keeps the lookup of the missing name short.
  dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // Resolved here, because /proc/self inside the shell would name the shell and not this test
  // binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The mounts stay within the new mount namespace. The && chain starts the test only when both
  // succeeded, and 2>&1 brings mount errors into the output examined below.
  const std::string script = "mount --bind " + (dir.path() / "hosts").string() + " /etc/hosts && mount --bind " +
                             (dir.path() / "resolv.conf").string() + " /etc/resolv.conf && exec env " +
                             kInsideEnv + "=1 " + self +
                             " --gtest_filter=SystemResolverInside.* --gtest_brief=0 2>&1";
  auto result = t::run_program({*unshare, "--net", "--mount", "/bin/sh", "-c", script});
  // A failure before gtest printed its RUN line means that unshare or a mount was refused, so the
  // test skips. After that line, a non-zero status is a real failure.
  if (result.status != 0 && result.out.find("[ RUN      ]") == std::string::npos) {
    GTEST_SKIP() << "namespaces are not allowed here: " << result.out;
  }
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
  // A skipped test also exits with 0, so the status alone would not show that the inner test
  // missed its variable.
  EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace skarn::dns
