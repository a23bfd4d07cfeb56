/*
 * Runs the fake-IP pool over real stores and checks the exact addresses it gives out. The `pool`
 * helper turns range text into a pool, and lookups then move that pool's cursor, so the expected
 * addresses depend on the order of the calls in a test. Small ranges such as /29 and /30 make
 * wrap-around and eviction reachable within a few names. The last test drives the memory and
 * profile-cache stores directly, then puts a pool on top of a cache that already holds a mapping.
 */
#include "skarn-lib/app/dns/fakeip/fake_dns.h"

#include <gtest/gtest.h>

#include "skarn-lib/app/dns/fakeip/file_store.h"
#include "skarn-lib/app/dns/fakeip/mem_store.h"
#include "skarn-lib/common/data_plane_counters.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::dns::fakeip {
namespace {

config::IpNet net(const std::string& text) {
  auto slash = text.find('/');
  return config::IpNet{ip::make_address(text.substr(0, slash)),
                       static_cast<std::uint8_t>(std::stoi(text.substr(slash + 1)))};
}

// Without filter entries the trie stays null, which makes `is_filtered` answer false for every
// name. The default store is built anew on each call, so pools share no mappings. The check is an
// EXPECT because gtest's ASSERT macros only work in functions returning void.
std::unique_ptr<FakeDns> pool(const std::string& range, std::vector<std::string> filter = {},
                              FakeIpStorePtr store = std::make_unique<MemStore>()) {
  // Not const here because entries are still inserted; it converts to a pointer to const when
  // handed to the pool.
  std::shared_ptr<StringTrie<bool>> trie;
  if (!filter.empty()) {
    trie = std::make_shared<StringTrie<bool>>();
    for (const auto& f : filter) trie->insert(f, std::make_shared<const bool>(true));
  }
  auto made = FakeDns::create(std::move(store), trie, net(range));
  EXPECT_TRUE(made.ok()) << range;
  return std::move(made).value();
}

std::string text(const ip::address_v4& a) { return a.to_string(); }

TEST(FakeDns, HandsOutRisingAddressesAndMapsThemBack) {
  auto fake = pool("198.18.0.1/16");
  EXPECT_EQ(fake->capacity(), 65533u);
  EXPECT_EQ(text(fake->lookup("a.test")), "198.18.0.2");
  EXPECT_EQ(text(fake->lookup("b.test")), "198.18.0.3");
  EXPECT_EQ(text(fake->lookup("c.test")), "198.18.0.4");
  EXPECT_EQ(text(fake->lookup("a.test")), "198.18.0.2");
  EXPECT_EQ(text(fake->lookup("d.test")), "198.18.0.5");  // the repeat did not move the cursor
  EXPECT_EQ(fake->reverse(ip::make_address("198.18.0.3")), "b.test");
  EXPECT_EQ(fake->reverse(ip::make_address("::1")), std::nullopt);
  EXPECT_TRUE(fake->is_mapped(ip::make_address("198.18.0.4")));
  for (const char* inside : {"198.18.0.0", "198.18.0.1", "198.18.255.255", "198.18.9.9"})
    EXPECT_TRUE(fake->in_range(ip::make_address(inside))) << inside;
  for (const char* outside : {"198.19.0.1", "10.0.0.1", "fd00::1"})
    EXPECT_FALSE(fake->in_range(ip::make_address(outside))) << outside;
}

TEST(FakeDns, MissingMappingsCountOnlyForAddressesThePoolHandsOut) {
  auto fake = pool("198.18.0.1/16");
  fake->lookup("a.test");
  // The counter belongs to no single pool, so earlier tests may have raised it; only the
  // difference from this reading means anything.
  const auto before = diagnostics::read(diagnostics::Counter::FakeIpMappingMissing);
  EXPECT_FALSE(fake->is_mapped(ip::make_address("198.18.0.9")));
  EXPECT_EQ(diagnostics::read(diagnostics::Counter::FakeIpMappingMissing), before + 1);
  // Network, gateway and broadcast were never handed out; outside the range,
  // IPv6, the limited broadcast and multicast are no fake addresses at all.
  for (const char* never : {"198.18.0.0", "198.18.0.1", "198.18.255.255", "10.0.0.1", "fd00::1", "255.255.255.255"})
    EXPECT_FALSE(fake->is_mapped(ip::make_address(never))) << never;
  EXPECT_EQ(diagnostics::read(diagnostics::Counter::FakeIpMappingMissing), before + 1);
  auto multicast = pool("224.0.0.1/8");
  EXPECT_FALSE(multicast->is_mapped(ip::make_address("224.0.0.9")));
  EXPECT_EQ(diagnostics::read(diagnostics::Counter::FakeIpMappingMissing), before + 1);
}

TEST(FakeDns, ASlash30PoolHasOneAddressThatEveryNewNameTakesOver) {
  // Here n is 3 - 2 = 1, so the cursor's step (0 + 1) % 1 lands where it began: the search for a
  // free address ends at once and every allocation goes through the eviction branch, even the
  // first, when there is nothing to evict.
  auto fake = pool("10.0.0.0/30");
  EXPECT_EQ(fake->capacity(), 1u);
  EXPECT_EQ(text(fake->lookup("a.test")), "10.0.0.2");
  EXPECT_EQ(text(fake->lookup("b.test")), "10.0.0.2");
  EXPECT_EQ(fake->reverse(ip::make_address("10.0.0.2")), "b.test");
  EXPECT_EQ(text(fake->lookup("a.test")), "10.0.0.2");
  EXPECT_EQ(fake->reverse(ip::make_address("10.0.0.2")), "a.test");
}

TEST(FakeDns, WrapsAroundEvictingInAddressOrder) {
  // /29: network .0, gateway .1, addresses .2 to .6, broadcast .7.
  auto fake = pool("10.0.0.0/29");
  std::vector<std::string> handed;
  // The cursor starts at 0 and is advanced before use, so the names get offsets 1, 2, 3, 4 and
  // then 0. Offset 0 stands for the last address: 2 + (0 + 5 - 1) % 5 = 6.
  for (int i = 0; i < 5; ++i) handed.push_back(text(fake->lookup("n" + std::to_string(i) + ".test")));
  EXPECT_EQ(handed, (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}));
  // The search goes once round without finding a free address and stops back at offset 0; the next
  // step, offset 1, evicts n0 from .2.
  EXPECT_EQ(text(fake->lookup("n5.test")), "10.0.0.2");
  EXPECT_EQ(fake->reverse(ip::make_address("10.0.0.2")), "n5.test");
  EXPECT_EQ(text(fake->lookup("n6.test")), "10.0.0.3");
  // n0 lost its address: asking again allocates anew (evicting n2's).
  EXPECT_EQ(text(fake->lookup("n0.test")), "10.0.0.4");
  // 33 more names go round the five addresses over six times, so a slip onto the gateway or
  // broadcast address at the wrap would show.
  for (int i = 7; i < 40; ++i) {
    const auto a = text(fake->lookup("n" + std::to_string(i) + ".test"));
    EXPECT_NE(a, "10.0.0.1");
    EXPECT_NE(a, "10.0.0.7");
  }
}

// A tunnel's own addresses inside the range: the pool cycles through every
// other address, first free ones, then evicting, and never hands one out.
TEST(FakeDns, NeverHandsOutTheTunnelsOwnAddresses) {
  struct Case {
    const char* range;
    std::vector<const char*> reserved;
    std::vector<std::string> cycle;  // the addresses the names take, in order
  };
  const Case cases[] = {
      // The packet tunnel's: gateway .1 (the device), DNS server .2.
      {"10.0.0.1/29", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"}},
      // Reserved inside, at the last address and outside the range; twice.
      {"10.0.0.0/29", {"10.0.0.4", "10.0.0.6", "10.0.0.4", "10.9.9.9", "10.0.0.7"}, {"10.0.0.2", "10.0.0.3", "10.0.0.5"}},
      // All but one reserved: every new name takes that one over.
      {"10.0.0.0/29", {"10.0.0.2", "10.0.0.3", "10.0.0.5", "10.0.0.6"}, {"10.0.0.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<ip::address_v4> reserved;
    for (const char* r : c.reserved) reserved.push_back(ip::make_address_v4(r));
    auto made = FakeDns::create(std::make_unique<MemStore>(), nullptr, net(c.range), reserved);
    ASSERT_TRUE(made.ok());
    auto fake = std::move(made).value();
    EXPECT_EQ(fake->capacity(), c.cycle.size());
    // Three times round: free addresses first, then each eviction in order.
    for (std::size_t i = 0; i < 3 * c.cycle.size(); ++i) {
      const std::string name = "n" + std::to_string(i) + ".test";
      EXPECT_EQ(text(fake->lookup(name)), c.cycle[i % c.cycle.size()]) << name;
      // The second lookup finds the stored mapping and leaves the cursor alone; otherwise the
      // cycle expected above would skip addresses.
      EXPECT_EQ(fake->reverse(fake->lookup(name)), name);
    }
    const auto before = diagnostics::read(diagnostics::Counter::FakeIpMappingMissing);
    // Reserved addresses are never handed out, so a missing mapping for one must not count as a
    // lost one.
    for (const char* r : c.reserved) EXPECT_FALSE(fake->is_mapped(ip::make_address(r))) << r;
    EXPECT_EQ(diagnostics::read(diagnostics::Counter::FakeIpMappingMissing), before);
  }
  // Nothing left for names.
  auto none = FakeDns::create(std::make_unique<MemStore>(), nullptr, net("10.0.0.0/30"), {ip::make_address_v4("10.0.0.2")});
  // The only candidate, .2, is reserved: one kept address against 3 - 2 = 1 available makes
  // creation fail.
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("invalid fake ip range: 10.0.0.0/30"), std::string::npos);
}

// A cache written before the reservation may hold a name at the DNS
// server's address: the name moves, the address stays the tunnel's.
TEST(FakeDns, AStoredMappingToAReservedAddressIsReplaced) {
  // Filled before the pool exists, since creating the pool takes over ownership of the store.
  auto store = std::make_unique<MemStore>();
  store->store_ip(ip::make_address("198.18.0.2"), "old.test");
  store->store_host("old.test", ip::make_address("198.18.0.2"));
  auto made = FakeDns::create(std::move(store), nullptr, net("198.18.0.1/16"),
                              {ip::make_address_v4("198.18.0.1"), ip::make_address_v4("198.18.0.2")});
  ASSERT_TRUE(made.ok());
  auto fake = std::move(made).value();
  // The stored .2 is dropped, then the cursor passes offset 1 (.2, reserved) and stops at offset
  // 2, which is .3.
  EXPECT_EQ(text(fake->lookup("old.test")), "198.18.0.3");
  EXPECT_EQ(fake->reverse(ip::make_address("198.18.0.2")), std::nullopt);
  EXPECT_EQ(text(fake->lookup("new.test")), "198.18.0.4");
}

TEST(FakeDns, FilteredNamesAndBadRanges) {
  auto fake = pool("198.18.0.1/16", {"+.shop.test"});
  // The "+." pattern covers the bare domain as well as the names below it.
  EXPECT_TRUE(fake->is_filtered("shop.test"));
  EXPECT_TRUE(fake->is_filtered("a.shop.test"));
  EXPECT_FALSE(fake->is_filtered("shop.test.example"));
  EXPECT_FALSE(pool("198.18.0.1/16")->is_filtered("shop.test"));
  // Prefixes 31 and 32 leave no address between gateway and broadcast, prefix 0 would need a shift
  // by the full 32 bits, which C++ leaves undefined, and the last range is IPv6.
  for (const char* bad : {"10.0.0.0/31", "10.0.0.0/32", "0.0.0.0/0", "fd00::/64"}) {
    auto made = FakeDns::create(std::make_unique<MemStore>(), nullptr, net(bad));
    ASSERT_FALSE(made.ok()) << bad;
    EXPECT_NE(made.error().text().find("invalid fake ip range"), std::string::npos);
  }
}

TEST(FakeIpStores, MemoryForgetsTheLeastRecentAndTheProfileCacheParsesAddresses) {
  MemStore mem;
  for (int i = 0; i <= 1000; ++i) {
    const auto a = ip::address(ip::address_v4(0x0a000000u + i));
    mem.store_ip(a, "n" + std::to_string(i));
    mem.store_host("n" + std::to_string(i), a);
  }
  EXPECT_FALSE(mem.contains_ip(ip::make_address("10.0.0.0")));
  EXPECT_FALSE(mem.lookup_host("n0"));
  EXPECT_TRUE(mem.contains_ip(ip::make_address("10.0.0.1")));
  mem.remove_ip(ip::make_address("10.0.0.1"));
  // Removal by address takes the name's entry along, so the name cannot lead back to a freed
  // address.
  EXPECT_FALSE(mem.lookup_host("n1"));

  proxy::testing::TempDir dir;
  auto cache = app::profile::CacheFile::load(dir.path() / "cache.db", true);
  FileStore file(cache);
  file.store_ip(ip::make_address("198.18.0.2"), "a.test");
  file.store_host("a.test", ip::make_address("198.18.0.2"));
  EXPECT_EQ(file.lookup_host("a.test"), ip::make_address("198.18.0.2"));
  EXPECT_EQ(file.lookup_ip(ip::make_address("198.18.0.2")), "a.test");
  EXPECT_TRUE(file.contains_ip(ip::make_address("198.18.0.2")));
  // Written past the store, because `store_host` only takes real addresses.
  cache->set_host_to_ip("broken.test", "not an address");
  EXPECT_FALSE(file.lookup_host("broken.test"));
  file.remove_ip(ip::make_address("198.18.0.2"));
  EXPECT_FALSE(file.contains_ip(ip::make_address("198.18.0.2")));
  EXPECT_FALSE(file.lookup_host("a.test"));
  // A pool over the profile cache skips what an earlier run left there.
  cache->set_ip_to_host("198.18.0.2", "old.test");
  cache->set_host_to_ip("old.test", "198.18.0.2");
  auto fake = pool("198.18.0.1/16", {}, std::make_unique<FileStore>(cache));
  // The new pool's cursor starts at the beginning again, finds .2 taken in the cache and moves on
  // to .3.
  EXPECT_EQ(text(fake->lookup("new.test")), "198.18.0.3");
  EXPECT_EQ(text(fake->lookup("old.test")), "198.18.0.2");
}

}  // namespace
}  // namespace skarn::dns::fakeip
