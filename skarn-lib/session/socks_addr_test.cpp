/*
 * Checks how host and port text becomes either an IP address or a domain, and how each form is
 * written back. Inputs go through the three factories, whose results are compared by form, log
 * text or error text. The table of from_str cases holds the parsing edges. The death test covers
 * the one conversion that aborts instead of returning an error.
 */
#include "skarn-lib/session/socks_addr.h"

#include <gtest/gtest.h>

namespace skarn::session {
namespace {

TEST(SocksAddrTest, TryFromHostPortPicksIpOrDomain) {
  auto v4 = SocksAddr::try_from_host_port("192.168.1.1", 53);
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v4->is_ip());
  EXPECT_EQ(v4->to_string(), "192.168.1.1:53");

  auto v6 = SocksAddr::try_from_host_port("::1", 443);
  ASSERT_TRUE(v6.ok());
  ASSERT_TRUE(v6->is_ip());
  EXPECT_EQ(v6->to_string(), "[::1]:443");

  // 255 bytes is the longest name allowed; one more, below, is refused. The hex digit a could
  // belong to an IPv6 literal, but text over 45 characters is ruled out as an address first.
  auto name255 = SocksAddr::try_from_host_port(std::string(255, 'a'), 1);
  ASSERT_TRUE(name255.ok());
  EXPECT_TRUE(name255->is_domain());

  auto name256 = SocksAddr::try_from_host_port(std::string(256, 'a'), 1);
  ASSERT_FALSE(name256.ok());
  EXPECT_EQ(name256.error().display(), "domain too long");
  EXPECT_EQ(name256.error().kind(), SkarnError::Kind::Io);
}

TEST(SocksAddrTest, DomainNamesAreLowerCased) {
  // try_from_host_port and from_str both end in domain() for a name, where the lower-casing
  // happens, so the three routes must agree.
  for (auto made : {SocksAddr::try_from_host_port("Shop.Test", 443), SocksAddr::domain("SHOP.test", 443),
                    SocksAddr::from_str("sHoP.TeSt:443")}) {
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->domain()->name, "shop.test");
  }
  // Only ASCII letters change.
  EXPECT_EQ(SocksAddr::domain("\xc3\x84-X_1.test", 1)->domain()->name, "\xc3\x84-x_1.test");
}

TEST(SocksAddrTest, FromStrCases) {
  struct Case {
    std::string input;
    std::string log_form;  // empty: an error is expected
    std::string error;
    bool is_ip = false;
  };
  const std::vector<Case> cases = {
      {"example.org", "example.org:80", "", false},
      {"1.2.3.4", "1.2.3.4:80", "", true},
      {"[::1]:8080", "[::1]:8080", "", true},
      {"[fe80::1%3]:80", "[fe80::1%3]:80", "", true},
      {"example.org:443", "example.org:443", "", false},
      {"1.2.3.4:+80", "1.2.3.4:80", "", false},  // a sign makes it a name
      {":80", ":80", "", false},
      {"::1", "", "SocksAddr parse error, value: ::1", false},
      {"a:b:c", "", "SocksAddr parse error, value: a:b:c", false},
      {"example.org:70000", "", "number too large to fit in target type", false},
      {"example.org:", "", "cannot parse integer from empty string", false},
      {"example.org:+", "", "invalid digit found in string", false},
      {"example.org:http", "", "invalid digit found in string", false},
      {std::string(300, 'h') + ":80", "", "domain too long", false},
  };
  for (const auto& c : cases) {
    auto r = SocksAddr::from_str(c.input);
    if (c.log_form.empty()) {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().display(), c.error) << c.input;
    } else {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().display();
      EXPECT_EQ(r->to_string(), c.log_form) << c.input;
      EXPECT_EQ(r->is_ip(), c.is_ip) << c.input;
    }
  }
}

TEST(SocksAddrTest, ConversionsAndForms) {
  // domain() does not look for IP literals, so the form stays Domain; try_to_ip parses the name on
  // request, while into_socket_addr goes by the form alone.
  auto literal = SocksAddr::domain("10.0.0.1", 80);
  ASSERT_TRUE(literal.ok());
  EXPECT_TRUE(literal->is_domain());
  ASSERT_TRUE(literal->try_to_ip().has_value());
  EXPECT_EQ(literal->try_to_ip()->to_string(), "10.0.0.1");
  EXPECT_FALSE(literal->into_socket_addr().has_value());

  auto name = SocksAddr::domain("example.org", 443);
  EXPECT_FALSE(name->try_to_ip().has_value());
  EXPECT_EQ(name->host(), "example.org");
  EXPECT_EQ(name->port(), 443);
  EXPECT_EQ(name->debug_string(), "Domain(\"example.org\", 443)");

  auto v6 = SocksAddr::from_str("[2001:db8::1]:443");
  EXPECT_EQ(v6->to_string(), "[2001:db8::1]:443");
  EXPECT_EQ(v6->host(), "2001:db8::1");
  EXPECT_EQ(v6->debug_string(), "Ip([2001:db8::1]:443)");
  EXPECT_EQ(v6->must_into_socket_addr().port, 443);

  auto scoped = SocksAddr::from_str("[fe80::1%3]:80");
  EXPECT_EQ(scoped->host(), "fe80::1");  // the host text has no scope
  EXPECT_EQ(fmt::format("{}", *scoped), "[fe80::1%3]:80");
}

TEST(SocksAddrDeathTest, MustIntoSocketAddrOnDomainStops) {
  auto name = SocksAddr::domain("example.org", 443);
  // gtest runs the statement in a child process and matches the pattern against its stderr, where
  // the text is printed before the abort.
  EXPECT_DEATH((void)name->must_into_socket_addr(), "not a socket address: Domain");
}

}  // namespace
}  // namespace skarn::session
