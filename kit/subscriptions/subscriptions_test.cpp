/*
 * Tests that follow subscription content from address and response body to a stored record. Share
 * links are normalized into a profile, addresses, usage text and update intervals are checked,
 * profile texts pass or fail import validation, and a client downloads from a local HTTPS server.
 * The same link list feeds the normalizer test and the server fixture, so a change to it alters
 * the node counts expected in both. The client tests are skipped when the server cannot start.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "kit/net/testing/https_test_server.h"
#include "kit/profiles/profile_override_compiler.h"
#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/subscriptions/profile_import_validator.h"
#include "kit/subscriptions/profile_subscription_client.h"
#include "kit/subscriptions/subscription_payload_normalizer.h"

namespace kit {
namespace {

// Seven lines, of which the blank one and the '#' comment do not count. Of the remaining five, the
// two named "HK 01" are usable and three are skipped. The shared name is deliberate input for the
// renaming check, and %40 keeps an '@' in the password apart from the '@' before the host.
const std::string kShareLinks =
    "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#HK 01\n"
    "not a link\n"
    "\n"
    "# a comment\n"
    "trojan://pass%40word@tr.test:443?sni=tr.test#HK 01\n"
    "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#DIRECT\n"
    "vmess://@@@\n";

std::string base64_of(const std::string& text, int variant) {
  // The length libsodium returns includes the terminating NUL, and the encoder needs room for it.
  // One byte of padded text gives four characters plus the NUL, so the buffer holds five until it
  // is cut back below.
  std::string out(sodium_base64_encoded_len(text.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TEST(SubscriptionPayloadNormalizer, ShareLinksPlainOrBase64BecomeAProfile) {
  // The three bodies share one set of expectations, so the result must not depend on whether the
  // list came plain, in padded standard base64 or in unpadded URL-safe base64.
  for (const std::string& body :
       {kShareLinks, base64_of(kShareLinks, sodium_base64_VARIANT_ORIGINAL),
        base64_of(kShareLinks, sodium_base64_VARIANT_URLSAFE_NO_PADDING)}) {
    auto payload = SubscriptionPayloadNormalizer::normalize(to_bytes(body));
    ASSERT_TRUE(payload.ok()) << payload.error().description;
    EXPECT_TRUE(payload->fromShareLinks);
    EXPECT_EQ(payload->usableNodeCount, 2);
    EXPECT_EQ(payload->skippedNodeCount, 3);  // the text, the reserved name and the broken vmess link
    EXPECT_EQ(ProfileOverrideCompiler::nodeNames(payload->yaml), (std::vector<std::string>{"HK 01", "HK 01 2"}));
    // A generated profile must also pass the import check with application rules disallowed, which
    // ties the normalizer's output to what the validator accepts.
    EXPECT_TRUE(ProfileImportValidator::validate(to_bytes(payload->yaml), false).ok());
  }
  const std::string profile = "proxies: []\nproxy-groups: [{name: G, type: select, proxies: [DIRECT]}]\n";
  // A leading UTF-8 byte order mark is the one thing removed here: the three bytes go and the rest
  // of the profile must come back byte for byte.
  auto kept = SubscriptionPayloadNormalizer::normalize(to_bytes("\xEF\xBB\xBF" + profile));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->yaml, profile);
  EXPECT_FALSE(kept->fromShareLinks);
  // An empty body, prose and an HTML page must all end in a refusal, so that a block page sent in
  // place of a subscription does not become a profile.
  for (const char* junk : {"", "hello world", "<html>blocked</html>", "bm90IGEgbGluaw=="})
    EXPECT_EQ(SubscriptionPayloadNormalizer::normalize(to_bytes(junk)).error().code, "invalidSubscriptionContent")
        << junk;
}

TEST(ProfileSubscription, AddressesUsageAndSchedule) {
  // Surrounding spaces and line breaks, as left by pasting, must not make an address invalid.
  EXPECT_FALSE(subscription_address_error(" https://sub.example/x \n").has_value());
  const auto plain = subscription_address_error("http://sub.example/x");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->code, "insecureSubscriptionURL");
  EXPECT_EQ(plain->description,
            "Subscription addresses must start with https://. A subscription carries node passwords, so it is only "
            "downloaded over an encrypted connection.");
  // These have no usable https address: a missing scheme, a missing host or a space inside. They
  // get a different code from a well-formed http address, which is refused for being unencrypted.
  for (const char* bad : {"", "sub.example", "https://", "https://a b"})
    EXPECT_EQ(subscription_address_error(bad)->code, "invalidSubscriptionURL") << bad;

  const Date at = date_from_unix_ms(5000);
  // Spacing after the semicolons varies, 2.5e2 must read as 250 bytes, and the unknown key must be
  // ignored. The expiry is in Unix seconds while date_from_unix_ms takes milliseconds, hence the
  // three extra zeros expected below.
  auto usage = parse_subscription_usage("upload=100; download=2.5e2;total=1000; expire=1700000000; extra=1", at);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->uploadBytes, 100u);
  EXPECT_EQ(usage->downloadBytes, 250u);
  EXPECT_EQ(usage->totalBytes, 1000u);
  EXPECT_EQ(usage->expiresAt, date_from_unix_ms(1700000000000));
  // An expiry of zero stands for no expiry, not for 1970, while the upload figure alone is enough
  // to yield a usage record.
  EXPECT_FALSE(parse_subscription_usage("upload=100; expire=0", at)->expiresAt.has_value());
  EXPECT_FALSE(parse_subscription_usage("nothing here", at).has_value());

  using namespace std::chrono_literals;
  ProfileSubscription s = ProfileSubscription::fresh("https://sub.example/x");
  // With the last update at the epoch and no check recorded, the default interval of 21600 seconds
  // makes the record due at exactly 6 hours, since the boundary itself counts.
  s.lastUpdatedAt = date_from_unix_ms(0);
  EXPECT_FALSE(s.isDue(s.lastUpdatedAt + 5h));
  EXPECT_TRUE(s.isDue(s.lastUpdatedAt + 6h));
  s.providerUpdateInterval = 3600;
  // withAutoUpdate returns a changed copy, so s keeps its own policy for the calls below. The copy
  // follows the provider's 3600 seconds and is due after one hour instead of six.
  auto following = s.withAutoUpdate(std::nullopt, true);
  ASSERT_TRUE(following.ok());
  EXPECT_TRUE(following->isDue(s.lastUpdatedAt + 1h));
  // No interval and no following means updates are off, so even 1000 hours later nothing is due.
  auto off = s.withAutoUpdate(std::nullopt, false);
  EXPECT_FALSE(off->isDue(s.lastUpdatedAt + 1000h));
  EXPECT_EQ(s.withAutoUpdate(60, false).error().code, "invalidAutoUpdateInterval");
  EXPECT_EQ(s.withAutoUpdate(43200, false)->autoUpdateInterval, 43200);
  // From 15 minutes to 7 days, both ends included.
  EXPECT_EQ(s.withAutoUpdate(900, false)->autoUpdateInterval, 900);
  EXPECT_EQ(s.withAutoUpdate(7 * 86400, false)->autoUpdateInterval, 7 * 86400);
  EXPECT_EQ(s.withAutoUpdate(7 * 86400 + 1, false).error().code, "invalidAutoUpdateInterval");
  EXPECT_EQ(s.withAutoUpdate(7 * 86400 + 1, false).error().description,
            "Choose a subscription update interval between 15 minutes and 7 days.");
}

TEST(ProfileImportValidator, RefusesWhatTheLibraryMustNotHold) {
  // The valid base for most cases below. Because a case usually adds one section to it, a refusal
  // can be traced to that section rather than to the proxies.
  const std::string ok_profile = "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 1, cipher: aes-128-gcm, password: p}\n";
  const std::string app_rules = ok_profile + "rules:\n  - VESK-APP,com.example.app;,DIRECT\n  - MATCH,a\n";
  struct Case {
    std::string text;
    bool allowApps;
    std::string code;  // empty: accepted
  };
  // Each code names the check expected to stop the text. The last entry is 16777217 bytes, one
  // more than 16 MiB, and consists of '#' so that its size is the reason for refusal.
  const std::vector<Case> cases = {
      {ok_profile, false, ""},
      {app_rules, false, "applicationRulesNotAllowed"},
      {app_rules, true, ""},
      {"a: \xFF\xFE\n", false, "profileNotUTF8"},
      {"a: \xED\xA0\x80\n", false, "profileNotUTF8"},  // a surrogate
      {"port: [\n", false, "invalidProfile"},
      {"mixed-port: 7890\n", false, "emptyProfile"},
      {ok_profile + "hooks:\n  on-connect: {command: /usr/bin/touch}\n", false, "executableProfileKey"},
      {ok_profile + "script:\n  code: x\n", false, "executableProfileKey"},
      {ok_profile + "dns:\n  exec: /bin/true\n", false, "executableProfileKey"},
      // A provider's own settings are settings, whatever it is called.
      {ok_profile + "rule-providers:\n  lists:\n    {type: http, url: 'https://a.example/r', shell: sh}\n", false,
       "executableProfileKey"},
      // Names the user chose run nothing: a rule provider, a sub-rule set
      // and hosts called "script" or "shell".
      {ok_profile + "rule-providers:\n  script: {type: http, behavior: domain, url: 'https://a.example/r', "
                    "path: ./script.yaml, interval: 86400}\n",
       false, ""},
      {ok_profile + "hosts:\n  shell: 10.0.0.1\ndns:\n  nameserver-policy:\n    program: 1.1.1.1\n", false, ""},
      {ok_profile + "proxy-groups:\n  - {name: script, type: select, proxies: [a]}\n  - {name: shell, type: select, "
                    "proxies: [script]}\n",
       false, ""},
      {ok_profile + "sub-rules:\n  command:\n    - MATCH,DIRECT\n", false, ""},
      {std::string((16u << 20) + 1, '#'), false, "profileTooLarge"},
  };
  for (const Case& c : cases) {
    auto report = ProfileImportValidator::validate(to_bytes(c.text), c.allowApps);
    if (c.code.empty()) {
      EXPECT_TRUE(report.ok()) << c.text << ": " << report.error().description;
    } else {
      ASSERT_FALSE(report.ok()) << c.text;
      EXPECT_EQ(report.error().code, c.code) << report.error().description;
    }
  }
  // The callback reports cancellation at once, so even a valid profile must end in the cancel
  // error instead of a report.
  EXPECT_EQ(ProfileImportValidator::validate(to_bytes(ok_profile), false, [] { return true; }).error().code,
            "importCancelled");

  // What the engine itself refuses at connect is refused at import, in the
  // words of its reader (the one `skarn check` runs).
  struct Refusal {
    std::string text;
    std::string says;
  };
  // In order: a port above 65535, a group member that no proxy or group defines, a rule aimed at
  // an undefined policy, and an unclosed brace, where the message must point to a line.
  const std::vector<Refusal> refusals = {
      {"proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 99999, cipher: aes-128-gcm, password: p}\n",
       "99999"},
      {ok_profile + "proxy-groups:\n  - {name: Exit, type: select, proxies: [a, Gone]}\n", "Gone"},
      {ok_profile + "rules:\n  - MATCH,Nowhere\n", "Nowhere"},
      {"proxies:\n  - {name: a, type: ss\n  server: x\n", "line"},
  };
  for (const Refusal& r : refusals) {
    auto report = ProfileImportValidator::validate(to_bytes(r.text), false);
    ASSERT_FALSE(report.ok()) << r.text;
    EXPECT_EQ(report.error().code, "invalidProfile") << report.error().description;
    // Looking for the offending value rather than the full sentence leaves the wording free to
    // change while the user still learns what to correct.
    EXPECT_NE(report.error().description.find(r.says), std::string::npos) << report.error().description;
    // A sentence for the user: neither the engine's prefixes nor its type names.
    for (const char* raw : {"invalid config:", "couldn't not parse", "expected u16"}) {
      EXPECT_EQ(report.error().description.find(raw), std::string::npos) << report.error().description;
    }
  }
  EXPECT_EQ(ProfileImportValidator::validate(to_bytes(ok_profile), false)->proxyCount, 1);
}

// Runs a local HTTPS server for each test and serves the shared link list with the response
// headers that the client turns into record fields.
class SubscriptionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without a server nothing is written and the test body does
    // not run. The redirect target is plain http, which the client has to refuse.
    if (!server.start("location = /sub { default_type text/plain;\n"
                      "    add_header subscription-userinfo \"upload=1; download=2; total=30; expire=1800000000\";\n"
                      "    add_header profile-update-interval 12;\n"
                      "    add_header Content-Disposition \"attachment; filename*=UTF-8''My%20Airport.yaml\"; }\n"
                      "  location = /to-http { return 302 http://127.0.0.1:1/sub; }"))
      GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
    // The body is base64, so a download also exercises the decoding in the normalizer.
    server.write("sub", base64_of(kShareLinks, sodium_base64_VARIANT_ORIGINAL));
  }
  // The getter is given the test server's CA file, without which its certificate would not verify.
  ProfileSubscriptionClient client() const {
    return ProfileSubscriptionClient(std::make_shared<CurlHttpsGetter>(server.caFile()));
  }
  testing::HttpsTestServer server;
};

TEST_F(SubscriptionClientTest, DownloadsOnceThenAsksConditionally) {
  auto c = client();
  const Date now = date_from_unix_ms(1'000'000);
  auto first = c.fetch(ProfileSubscription::fresh(server.url("sub")), now);
  ASSERT_TRUE(first.ok()) << first.error().description;
  ASSERT_EQ(first->kind, ProfileSubscriptionUpdate::Kind::newContent);
  EXPECT_EQ(first->usableNodeCount, 2);
  EXPECT_EQ(first->skippedNodeCount, 3);
  // A reference into the first result, which must therefore outlive the second fetch that sends
  // this record back.
  const ProfileSubscription& record = first->subscription;
  // These two values let the next request be conditional; the server can then answer that nothing
  // changed instead of sending the body again.
  EXPECT_TRUE(record.entityTag.has_value());
  EXPECT_TRUE(record.lastModified.has_value());
  EXPECT_EQ(record.lastUpdatedAt, now);
  // The header counts hours and the record seconds: 12 becomes 43200.
  EXPECT_EQ(record.providerUpdateInterval, 12 * 3600);
  EXPECT_EQ(record.providerProfileName, "My Airport.yaml");
  ASSERT_TRUE(record.usage.has_value());
  EXPECT_EQ(record.usage->totalBytes, 30u);
  EXPECT_EQ(record.usage->expiresAt, date_from_unix_ms(1'800'000'000'000));

  auto second = c.fetch(record, now + std::chrono::hours(1));
  ASSERT_TRUE(second.ok()) << second.error().description;
  EXPECT_EQ(second->kind, ProfileSubscriptionUpdate::Kind::unchanged);
  // An unchanged answer moves the check time but not the update time. isDue counts from the later
  // of the two, so a check also postpones the next update.
  EXPECT_EQ(second->subscription.lastUpdatedAt, now);
  EXPECT_EQ(second->subscription.lastCheckedAt, now + std::chrono::hours(1));
}

TEST_F(SubscriptionClientTest, RefusesPlainHttpAndFailedAnswers) {
  std::string many;
  // The bound is inclusive, so the list holds one link more than the limit. The names are
  // distinct, which keeps renaming out of the picture.
  for (int i = 0; i <= VeskNodeProfileCompiler::kNodeLimit; ++i)
    many += "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#N" + std::to_string(i) + "\n";
  server.write("many", many);
  server.write("big", std::string((16u << 20) + 5, 'a'));
  server.write("broken", "# nodes\n\nvmess://@@@\nalso broken\n");
  server.write("gopher", "gopher://node.test:70#G\n");
  auto c = client();
  struct Case {
    std::string url;
    std::string code;
    // The arguments are compared along with the code, because they carry the size, status, limit
    // or scheme apart from the English description.
    std::vector<ErrorArgument> arguments;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/sub", "insecureSubscriptionURL", {}},
      {server.url("to-http"), "insecureSubscriptionRedirect", {}},
      {server.url("missing"), "subscriptionHTTPStatus", {std::int64_t{404}}},
      // nginx announces the length, so the size is the whole body's.
      {server.url("big"), "subscriptionTooLarge", {std::int64_t{(16 << 20) + 5}}},
      {server.url("many"), "tooManySubscriptionNodes", {std::int64_t{VeskNodeProfileCompiler::kNodeLimit}}},
      {server.url("broken"), "invalidSubscriptionNode", {std::int64_t{1}}},
      {server.url("gopher"), "unsupportedShareLinkScheme", {std::string("gopher")}},
  };
  for (const Case& k : cases) {
    auto update = c.fetch(ProfileSubscription::fresh(k.url));
    ASSERT_FALSE(update.ok()) << k.url;
    EXPECT_EQ(update.error().code, k.code) << k.url << ": " << update.error().description;
    EXPECT_EQ(update.error().arguments, k.arguments) << k.url << ": " << update.error().description;
  }
}

}  // namespace
}  // namespace kit
