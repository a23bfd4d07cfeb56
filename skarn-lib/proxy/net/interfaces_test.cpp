/*
 * Checks how outbound interfaces are listed, ranked and chosen, mostly against made-up records so
 * that the outcome does not depend on the machine. Small builders turn literals into records, and
 * fake() wraps those as the SelectionPlatform that select_outbound_interface questions in place of
 * the system. The last test takes the real path: it builds links in a private network namespace
 * and carries the results out to be asserted. The set of own TUN names and the stored default
 * outlive a call, so the tests that fill them also clear them.
 */
#include "skarn-lib/proxy/net/interfaces.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/common/log.h"

namespace skarn::net {
namespace {

namespace ip = boost::asio::ip;

// make_address throws on malformed text, so a typo in a table cannot pass as an address.
InterfaceAddress addr(const char* text) { return InterfaceAddress{.addr = ip::make_address(text)}; }

InterfaceRecord record(std::string name, std::uint32_t index, std::vector<InterfaceAddress> addrs,
                       bool loopback = false) {
  // Designated initializers have to follow the order of declaration; mac_addr is skipped and stays
  // empty.
  return InterfaceRecord{.name = std::move(name), .addresses = std::move(addrs), .index = index,
                         .loopback = loopback};
}

SelectionPlatform fake(std::vector<InterfaceRecord> records, std::vector<ip::address> sources,
                       std::function<bool(const OutboundInterface&, bool)> reaches = nullptr) {
  // The lambdas hold copies, so the platform can be asked repeatedly after the arguments are gone.
  // With empty `sources` the kernel step has nothing to offer and the ranking decides.
  return SelectionPlatform{
      [records] { return Result<std::vector<InterfaceRecord>>(records); },
      [sources] { return sources; },
      reaches ? reaches : [](const OutboundInterface&, bool) { return true; }};
}

TEST(InterfaceAddresses, AcceptanceByClass) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // 2001:2::1 is refused while 2001:1::1, 2001:3::1 and 2001:20::1 pass, so the special ranges
  // must be matched one by one; refusing 2001::/23 as a whole would fail here.
  const Case cases[] = {
      {"192.168.1.10", true},  {"0.0.0.0", false},        {"127.0.0.5", false},
      {"169.254.3.4", false},  {"fd12::1", true},         {"2a00:1450::1", true},
      {"fe80::1", false},      {"::1", false},            {"2001:db8::1", false},
      {"2001:2::1", false},    {"2001:3::1", true},       {"2001:1::1", true},
      {"2002::1", false},      {"::ffff:1.2.3.4", false}, {"3fff::1", false},
      {"2001:20::1", true},
  };
  for (const auto& c : cases) {
    const auto a = ip::make_address(c.text);
    // to_v4 and to_v6 throw for the other family, so the family is tested first.
    const bool got = a.is_v4() ? is_acceptable_v4(a.to_v4()) : is_acceptable_v6(a.to_v6());
    EXPECT_EQ(got, c.accepted) << c.text;
  }
}

TEST(InterfaceList, SkipsLoopbackVirtualAndAddresslessAndKeepsOrder) {
  std::vector<InterfaceRecord> records = {
      record("lo", 1, {addr("127.0.0.1")}, true),
      record("utun3", 2, {addr("10.1.0.1")}),
      record("bridge0", 3, {addr("10.2.0.1")}),
      record("en1", 4, {addr("169.254.1.1")}),
      record("en0", 5, {addr("fe80::1"), addr("192.168.1.2"), addr("2a00::5"), addr("10.0.0.9")}),
      record("eth7", 6, {addr("10.9.0.1")}),
  };
  auto list = list_interfaces(records);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "en0");
  // Both families held: later addresses of a held family are not looked at.
  EXPECT_EQ(list[0].addr_v4, ip::make_address_v4("192.168.1.2"));
  EXPECT_EQ(list[0].addr_v6, ip::make_address_v6("2a00::5"));
  EXPECT_EQ(list[1].name, "eth7");
}

TEST(InterfaceSelection, KernelStepSkipsTheEnginesTunnelButNotOtherUtuns) {
  auto src = ip::make_address("198.18.0.1");
  // The kernel's source address belongs to utun4, which is still passed over. Every probe fails
  // too, yet en0 is returned, because the ranking then falls back to the full list.
  auto tun = fake({record("utun4", 9, {addr("198.18.0.1")}), record("en0", 4, {addr("192.168.1.2")})},
                  {src}, [](const OutboundInterface&, bool) { return false; });
  auto chosen = select_outbound_interface(std::nullopt, tun);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "en0");  // fallback, not the tunnel

  // A utun name is left out of the list, so utun2 can only come from the kernel step.
  auto other = fake({record("utun2", 7, {addr("10.8.0.2")})}, {ip::make_address("10.8.0.2")});
  chosen = select_outbound_interface(std::nullopt, other);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "utun2");
}

TEST(InterfaceSelection, TheEnginesOwnTunIsNeverChosen) {
  auto src = ip::make_address("198.18.0.1");
  auto platform = fake({record("sktun0", 9, {addr("198.18.0.1")}), record("eth0", 4, {addr("192.168.1.2")})},
                       {src}, [](const OutboundInterface&, bool) { return false; });
  // While the name is registered, the kernel's source address no longer leads to sktun0 and the
  // ranking finds eth0.
  add_own_tun_interface("sktun0");
  auto chosen = select_outbound_interface(std::nullopt, platform);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "eth0");
  remove_own_tun_interface("sktun0");
  chosen = select_outbound_interface(std::nullopt, platform);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "sktun0");  // the kernel's choice once it is not ours
}

TEST(InterfaceSelection, FallbackRanking) {
  // Name prefixes first: en0 (IPv4 only) before pdp_ip0 (both families).
  auto p = fake({record("pdp_ip0", 2, {addr("10.0.0.2"), addr("2a00::2")}),
                 record("en0", 5, {addr("192.168.1.2")})},
                {});
  // pdp_ip0 has the lower index and both families and still loses, since the name prefix is
  // compared before either.
  EXPECT_EQ(select_outbound_interface(std::nullopt, p)->name, "en0");

  // Same prefix: IPv4 first, then IPv6, global unicast before ULA, then index.
  p = fake({record("en3", 3, {addr("fd00::3")}), record("en2", 2, {addr("10.0.0.2"), addr("fd00::2")}),
            record("en1", 1, {addr("10.0.0.1")}), record("en4", 4, {addr("10.0.0.4"), addr("2a00::4")})},
           {});
  // en3 drops out for having no IPv4 and en1 for having no IPv6, despite its lowest index. Between
  // en2 and en4 the global 2a00::4 beats the ULA fd00::2.
  EXPECT_EQ(select_outbound_interface(std::nullopt, p)->name, "en4");

  // Interfaces that do not reach a probe are left out, unless none does.
  p = fake({record("en0", 5, {addr("192.168.1.2")}), record("wlan0", 6, {addr("10.0.0.6")})}, {},
           [](const OutboundInterface& i, bool) { return i.name == "wlan0"; });
  EXPECT_EQ(select_outbound_interface(std::nullopt, p)->name, "wlan0");
  p = fake({record("wlan0", 6, {addr("10.0.0.6")}), record("en0", 5, {addr("192.168.1.2")})}, {},
           [](const OutboundInterface&, bool) { return false; });
  // en0 is second in the input, so the win comes from ranking the unfiltered list and not from
  // taking its first entry.
  EXPECT_EQ(select_outbound_interface(std::nullopt, p)->name, "en0");
}

TEST(InterfaceSelection, HintNeedsNameAndIndex) {
  auto p = fake({record("en0", 5, {addr("192.168.1.2")}), record("wlan0", 6, {addr("10.0.0.6")})}, {});
  // The hint carries no addresses: name and index are enough to match. Without it en0 would win on
  // its prefix.
  OutboundInterface hint{.name = "wlan0", .index = 6};
  EXPECT_EQ(select_outbound_interface(hint, p)->name, "wlan0");
  // With a stale index the hint is ignored and the plain ranking applies.
  hint.index = 99;
  EXPECT_EQ(select_outbound_interface(hint, p)->name, "en0");
}

TEST(InterfaceSelection, NothingUsable) {
  auto p = fake({record("lo", 1, {addr("127.0.0.1")}, true)}, {});
  EXPECT_FALSE(select_outbound_interface(std::nullopt, p));
}

TEST(NeverBound, Table) {
  for (const char* a : {"127.0.0.1", "127.9.9.9", "::1", "100.64.0.1", "100.100.100.100",
                        "100.127.255.255", "fd7a:115c:a1e0::53", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_never_bound(ip::make_address(a))) << a;
  }
  for (const char* a : {"100.128.0.1", "8.8.8.8", "fd7a:115c:a1e1::1", "2a00::1"}) {
    EXPECT_FALSE(is_never_bound(ip::make_address(a))) << a;
  }
}

TEST(DefaultInterface, GenerationAndAtomicIndex) {
  // The counter is compared with its starting value, since earlier stores in the same process may
  // have moved it.
  const auto before = interface_generation();
  OutboundInterface a{.name = "en0", .index = 5};
  EXPECT_TRUE(store_default_outbound_interface(a));
  EXPECT_EQ(default_interface_index(), 5u);
  a.addr_v4 = ip::make_address_v4("10.0.0.1");
  EXPECT_FALSE(store_default_outbound_interface(a));  // same index: not a change
  EXPECT_EQ(interface_generation(), before + 1);
  // Clearing the default counts as a change as well, and index 0 then stands for no interface.
  EXPECT_TRUE(store_default_outbound_interface(std::nullopt));
  EXPECT_EQ(default_interface_index(), 0u);
  EXPECT_EQ(interface_generation(), before + 2);
}

// Runs `body` on a thread of its own inside a fresh network namespace
// (namespaces are per thread); false when that is not possible.
bool in_netns(const std::function<void()>& body) {
  // Written by the thread and read after join(), which orders the two accesses.
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    body();
  });
  t.join();
  return ok;
}

// A child process inherits the calling thread's namespace, so commands started from inside
// in_netns touch only the private one.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A link with no peer of its own: a dummy, or one end of a veth pair where
// the dummy driver is missing (its peer stays address-less).
bool add_link(const std::string& name) {
  if (sh("ip link add " + name + " type dummy") == 0) return true;
  return sh("ip link add " + name + " type veth peer name " + name + "p") == 0 &&
         sh("ip link set " + name + "p up") == 0;
}

TEST(InterfaceSelectionNetns, DummyLinksRankedAndKernelSelected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  bool setup_ok = false;
  std::optional<OutboundInterface> kernel_choice, fallback_choice, by_name;
  std::vector<OutboundInterface> listed;
  // Skips and ASSERTs return only from the function they stand in, so the lambda just gathers
  // results and the test body judges them.
  const bool ran = in_netns([&] {
    setup_ok = sh("ip link set lo up") == 0 && add_link("wan0") && add_link("en5") && add_link("utun9") &&
               sh("ip addr add 10.20.0.2/24 dev wan0") == 0 &&
               sh("ip addr add 10.30.0.2/24 dev en5") == 0 &&
               sh("ip addr add 198.18.0.1/16 dev utun9") == 0 && sh("ip link set wan0 up") == 0 &&
               sh("ip link set en5 up") == 0 && sh("ip link set utun9 up") == 0;
    if (!setup_ok) return;
    listed = list_interfaces();
    // No default route: the kernel names no source; the ranking picks en5.
    fallback_choice = get_outbound_interface();
    // A default route through wan0: the kernel's source address decides.
    sh("ip route add default dev wan0");
    // en5 still ranks higher by name, so getting wan0 shows that the kernel step comes before the
    // ranking.
    kernel_choice = get_outbound_interface();
    by_name = find_interface("lo");
  });
  if (!ran) GTEST_SKIP() << "network namespaces are not allowed here";
  if (!setup_ok) GTEST_SKIP() << "dummy links unavailable";
  ASSERT_EQ(listed.size(), 2u);  // utun9 is a virtual name
  ASSERT_TRUE(fallback_choice);
  EXPECT_EQ(fallback_choice->name, "en5");
  ASSERT_TRUE(kernel_choice);
  EXPECT_EQ(kernel_choice->name, "wan0");
  EXPECT_EQ(kernel_choice->addr_v4, ip::make_address_v4("10.20.0.2"));
  EXPECT_NE(kernel_choice->index, 0u);
  ASSERT_TRUE(by_name);  // loopback found by name
  // Linux gives the loopback device index 1 in a new namespace.
  EXPECT_EQ(by_name->index, 1u);
}

}  // namespace
}  // namespace skarn::net
