/*
 * Checks the hash helpers, the three strategies and the connect path against fake members named A,
 * B, C and so on. Expected members come from a second implementation of the hash and bucket
 * functions, whose bucket number is turned into a letter. Time comes from a manual clock shared
 * with the group, so expiry and the sticky draws are repeatable. The tests hand the provider's own
 * list to the pick, so editing that list changes the membership without rebuilding the group.
 */
#include "skarn-lib/proxy/group/load_balance.h"

#include <gtest/gtest.h>

#include <cstring>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/group/balance_hash.h"
#include "skarn-lib/proxy/group/group_testing.h"

namespace skarn::proxy::group {
namespace {

using testing::FakeMember;
using testing::ListProvider;
using testing::RecordTable;

// The hash and the bucket function written out again from their published
// descriptions, byte by byte, so the group's versions are checked against
// something other than themselves.
std::uint32_t reference_murmur3(const std::string& key) {
  auto mix = [](std::uint32_t k) {
    k *= 0xcc9e2d51u;
    k = (k << 15) | (k >> 17);
    return k * 0x1b873593u;
  };
  std::uint32_t h = 0;
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    // The casts to uint8_t keep a byte of 0x80 or above from being sign-extended where char is
    // signed and spilling into the higher bytes.
    const std::uint32_t k = std::uint32_t(std::uint8_t(key[i])) | std::uint32_t(std::uint8_t(key[i + 1])) << 8 |
                            std::uint32_t(std::uint8_t(key[i + 2])) << 16 |
                            std::uint32_t(std::uint8_t(key[i + 3])) << 24;
    h ^= mix(k);
    h = (h << 13) | (h >> 19);
    h = h * 5 + 0xe6546b64u;
  }
  std::uint32_t tail = 0;
  // The one to three leftover bytes are read from the end back, so the first of them ends up
  // lowest: "ab" gives 0x6261.
  for (std::size_t j = key.size(); j > i; --j) tail = (tail << 8) | std::uint8_t(key[j - 1]);
  if (key.size() > i) h ^= mix(tail);
  h ^= std::uint32_t(key.size());
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  return h ^ (h >> 16);
}

// Jumps forward through ever higher buckets and returns the last one below n. With key 0 and n 5,
// bucket becomes 0 and key 1, then next is 2^31, which ends the loop with 0. For n of zero or less
// the loop never runs and the result is -1.
std::int32_t reference_jump(std::uint64_t key, std::int32_t n) {
  std::int64_t bucket = -1;
  for (std::int64_t next = 0; next < n;) {
    bucket = next;
    key = key * 2862933555777941757ULL + 1;
    next = std::int64_t(double(bucket + 1) * (double(1LL << 31) / double((key >> 33) + 1)));
  }
  return std::int32_t(bucket);
}

// Builds a session to port 443 of an IP address or, when the host does not parse as one, of a
// domain name. The error_code overload keeps that failed parse from throwing. The host must be
// valid as one or the other, since the domain result is dereferenced unchecked.
session::Session to(const std::string& host, const char* source = "10.0.0.2") {
  session::Session s;
  s.source = session::SocketAddr(boost::asio::ip::make_address(source), 50000);
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    s.destination = session::SocketAddr(ip, 443);
  } else {
    s.destination = *session::SocksAddr::domain(host, 443);
  }
  return s;
}

class LoadBalanceTest : public ::testing::Test {
 protected:
  // Each call replaces provider_, and pick() below passes that newest list, so a group made
  // earlier would then be asked to choose among the later group's members.
  std::shared_ptr<LoadBalance> group(BalanceStrategy strategy, int members = 3, bool udp = true) {
    std::vector<AnyOutboundHandler> list;
    for (int i = 0; i < members; ++i) list.push_back(std::make_shared<FakeMember>(std::string(1, char('A' + i)), ioc_));
    provider_ = std::make_shared<ListProvider>(list);
    return std::make_shared<LoadBalance>(LoadBalanceOptions{{"LB", std::nullopt, std::nullopt}, udp, strategy},
                                         std::vector<ProxyProviderPtr>{provider_}, records_, clock_);
  }
  // A failure comes back as its error text, so tests compare names and errors in the same way.
  std::string pick(LoadBalance& lb, const session::Session& s) {
    auto picked = lb.pick(provider_->list, s);
    return picked.ok() ? (*picked)->name() : picked.error().display();
  }

  // Declared before provider_, so it is destroyed after the provider whose members were built on
  // it.
  boost::asio::io_context ioc_;
  std::shared_ptr<ListProvider> provider_;
  std::shared_ptr<RecordTable> records_ = std::make_shared<RecordTable>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST(BalanceHash, KnownVectorsAndTheReference) {
  EXPECT_EQ(murmur3_32(""), 0u);
  EXPECT_EQ(murmur3_32("hello"), 0x248bfa47u);
  EXPECT_EQ(murmur3_32("The quick brown fox jumps over the lazy dog"), 0x2e4ff723u);
  // The first five keys cover a tail of one, two and three bytes, a full block with no tail, and a
  // block plus one byte.
  for (const char* key : {"a", "ab", "abc", "abcd", "abcde", "example.com", "10.0.0.2-example.co.uk"}) {
    EXPECT_EQ(murmur3_32(key), reference_murmur3(key)) << key;
  }
  // A count of zero or less must give -1, because the group relies on that to report that it has
  // no member.
  EXPECT_EQ(jump_consistent_hash(42, 0), -1);
  EXPECT_EQ(jump_consistent_hash(42, -3), -1);
  for (std::uint64_t key : {0ULL, 1ULL, 0xdeadbeefULL, ~0ULL}) {
    for (std::int32_t n : {1, 2, 3, 10, 1000}) EXPECT_EQ(jump_consistent_hash(key, n), reference_jump(key, n));
  }
}

TEST(BalanceHash, KeysAreRegistrableDomainsOrAddresses) {
  // Letter case is folded, and labels in front of the registrable domain are dropped, also under a
  // two-part suffix such as co.uk.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"www.example.com", "example.com"},  {"a.b.example.co.uk", "example.co.uk"},
      {"WWW.Example.COM", "example.com"},  {"host.unlisted-tld-zz", "host.unlisted-tld-zz"},
      {"co.uk", ""},                       {"com", ""},
      {".example.com", ""},                {"example.com.", ""},
      {"a..example.com", ""},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(strategy_key(*session::SocksAddr::domain(host, 443)), key) << host;
  EXPECT_EQ(strategy_key(to("203.0.113.7").destination), "203.0.113.7");
  EXPECT_EQ(strategy_key(to("2001:db8::1").destination), "2001:db8::1");
}

TEST_F(LoadBalanceTest, RoundRobinStartsAtTheSecondMember) {
  auto lb = group(BalanceStrategy::RoundRobin);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) order.push_back(pick(*lb, to("x.test")));
  // The index starts at 0 and moves before it is read: 1, 2, 0, 1.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A", "B"}));
  auto one = group(BalanceStrategy::RoundRobin, 1);
  // With a single member (0 + 1) % 1 is 0, so the index stays put.
  EXPECT_EQ(pick(*one, to("x.test")), "A");
  EXPECT_EQ(pick(*one, to("x.test")), "A");
  provider_->list.clear();
  EXPECT_EQ(pick(*one, to("x.test")), "no proxy found");
}

TEST_F(LoadBalanceTest, ConsistentHashingFollowsTheGoldenBuckets) {
  auto lb = group(BalanceStrategy::ConsistentHashing, 5);
  for (const char* host : {"example.com", "video.example.net", "203.0.113.7", "shop.example.co.uk", "x.unlisted-zz"}) {
    const auto session = to(host);
    const std::string key = strategy_key(session.destination);
    const auto golden = reference_jump(reference_murmur3(key), 5);
    EXPECT_EQ(pick(*lb, session), std::string(1, char('A' + golden))) << host;
  }
  // Names under one registrable domain share a member; so do names
  // without one.
  EXPECT_EQ(pick(*lb, to("a.example.org")), pick(*lb, to("b.c.example.org")));
  EXPECT_EQ(pick(*lb, to("co.uk")), pick(*lb, to(".example.org")));
  // Key 0 over five buckets gives bucket 0, so both names above land on A.
  EXPECT_EQ(pick(*lb, to("co.uk")), std::string(1, char('A' + reference_jump(0, 5))));

  // Appending members moves a key only into a new bucket.
  for (const char* host : {"example.com", "example.net", "example.org", "a.test", "b.test", "c.test"}) {
    // The list holds A to E here, so the appended F is bucket 5. A key may stay or move to F, but
    // must not move between the old members. F is removed again so that the next host starts from
    // five.
    const auto before = pick(*lb, to(host));
    provider_->list.push_back(std::make_shared<FakeMember>("F", ioc_));
    const auto after = pick(*lb, to(host));
    provider_->list.pop_back();
    EXPECT_TRUE(after == before || after == "F") << host;
  }
  provider_->list.clear();
  EXPECT_EQ(pick(*lb, to("example.com")), "no proxy found");
}

TEST_F(LoadBalanceTest, StickySessionsStayOnALiveMemberAndExpire) {
  auto lb = group(BalanceStrategy::StickySession, 4);
  const auto session = to("www.example.com");
  const std::uint32_t hash = reference_murmur3("10.0.0.2-example.com");
  const auto first = pick(*lb, session);
  // With nothing cached, the pick draws from the hash plus the wall clock. The manual clock has
  // not moved since the pick, so the same sum can be formed here.
  EXPECT_EQ(first, std::string(1, char('A' + reference_jump(std::uint64_t{hash} + clock_->unix_nanos(), 4))));
  // One second short of the lifetime, so the entry still holds.
  clock_->advance(std::chrono::seconds(599));
  EXPECT_EQ(pick(*lb, to("mail.example.com")), first);  // same site, the time refreshed
  // This lookup refreshes the entry as well, so reading the cache in a test also postpones its
  // expiry.
  EXPECT_EQ(lb->sticky_cache().get(hash), std::uint32_t(first[0] - 'A'));

  // A dead cached member moves the key and overwrites the entry.
  // The fresh candidates hash the wall clock in: move it to where the
  // first one differs.
  records_->tested(first, std::nullopt);
  // Predicts the draw a pick makes at the present clock. Once it differs from the dead member, the
  // pick spends its first attempt on the cached index and succeeds on the second, since the other
  // three members are alive.
  auto fresh = [&] { return reference_jump(std::uint64_t{hash} + clock_->unix_nanos(), 4); };
  while (fresh() == first[0] - 'A') clock_->advance(std::chrono::nanoseconds(1));
  const auto moved = pick(*lb, session);
  EXPECT_EQ(moved, std::string(1, char('A' + fresh())));
  EXPECT_EQ(lb->sticky_cache().get(hash), std::uint32_t(moved[0] - 'A'));

  // Left alone for 600 s the entry is gone and the next pick is afresh.
  clock_->advance(std::chrono::seconds(600));
  // Exactly 600 s after the lookup above, which is already expired. This lookup also erases the
  // entry.
  EXPECT_EQ(lb->sticky_cache().get(hash), std::nullopt);
  // Revives the member marked dead earlier, so that any bucket the fresh draw gives is accepted at
  // once.
  records_->records.clear();
  EXPECT_EQ(pick(*lb, session),
            std::string(1, char('A' + reference_jump(std::uint64_t{hash} + clock_->unix_nanos(), 4))));

  // Every member dead: five attempts, then index 0 is cached.
  for (const char* name : {"A", "B", "C", "D"}) records_->tested(name, std::nullopt);
  // The clock stands still during the pick, so the fresh draws all repeat one bucket; with every
  // member dead the outcome is the same.
  EXPECT_EQ(pick(*lb, session), "no proxy found");
  EXPECT_EQ(lb->sticky_cache().get(hash), 0u);
}

TEST_F(LoadBalanceTest, ConnectionsCarryTheGroupAndViewsHaveNoNow) {
  auto lb = group(BalanceStrategy::RoundRobin);
  auto stream = runtime::sync_wait(ioc_, lb->connect_stream(to("x.test"), nullptr));
  ASSERT_TRUE(stream.ok());
  // The rotation starts at B, and the group's name comes after the member's.
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"B", "LB"}));
  // Connections do not touch the providers: that would hold off their lazy
  // health checks for as long as traffic flows.
  runtime::sync_wait(ioc_, lb->connect_stream(to("y.test"), nullptr));
  EXPECT_EQ(provider_->touches, 0);
  auto map = runtime::sync_wait(ioc_, group_map(lb));
  EXPECT_FALSE(map.contains("now"));
  EXPECT_EQ(map["all"], nlohmann::json({"A", "B", "C"}));
  EXPECT_EQ(display_name(lb->proto()), "LoadBalance");
  session::Session s;
  // The group overrides only the stream form of connecting through a connector, so the datagram
  // form gives the inherited refusal.
  auto refused = runtime::sync_wait(ioc_, lb->connect_datagram_with_connector(s, nullptr, nullptr));
  EXPECT_EQ(refused.error().display(), "udp relay not supported for LoadBalance");
  EXPECT_TRUE(runtime::sync_wait(ioc_, lb->support_udp()));
  EXPECT_FALSE(runtime::sync_wait(ioc_, group(BalanceStrategy::RoundRobin, 3, false)->support_udp()));
}

}  // namespace
}  // namespace skarn::proxy::group
