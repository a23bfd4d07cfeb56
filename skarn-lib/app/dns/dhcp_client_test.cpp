/*
 * Tests DHCP discovery at three levels: the bytes of the messages, a real probe against dnsmasq in
 * a private network namespace, and the refresh timing with a fake reader, prober and clock. The
 * namespace test needs root and dnsmasq and is skipped without them. The timing test sends no
 * packets; it counts how often the client calls the functions it was given.
 */
#include "skarn-lib/app/dns/dhcp_client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <thread>

#include "skarn-lib/app/dns/client_builder.h"
#include "skarn-lib/app/dns/dhcp_message.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::dns {
namespace {

namespace t = proxy::testing;
using boost::asio::ip::make_address_v4;

// Builds a server reply: a 236-byte header, the cookie, the message type and, if given, option 6
// with the DNS servers. The xid is big-endian in bytes 4 to 7, so 7 becomes 0, 0, 0, 7. A missing
// dns leaves option 6 out, while an empty vector writes it with length 0.
std::vector<uint8_t> offer(uint32_t xid, uint8_t type, std::optional<std::vector<uint8_t>> dns) {
  std::vector<uint8_t> m(236, 0);
  m[0] = 2;
  m[4] = static_cast<uint8_t>(xid >> 24);
  m[5] = static_cast<uint8_t>(xid >> 16);
  m[6] = static_cast<uint8_t>(xid >> 8);
  m[7] = static_cast<uint8_t>(xid);
  // The pad option is a single byte without a length, so a parser that expects a length after it
  // would misread option 6.
  m.insert(m.end(), {99, 130, 83, 99, 53, 1, type, 0 /* pad */});
  if (dns) {
    m.push_back(6);
    m.push_back(static_cast<uint8_t>(dns->size()));
    m.insert(m.end(), dns->begin(), dns->end());
  }
  m.push_back(255);
  return m;
}

TEST(DhcpMessage, DiscoverLayout) {
  auto mac = dhcp::parse_mac("02:00:00:00:00:01").value();
  auto m = dhcp::encode_discover(0x11223344, mac);
  // Header, cookie, message type (3 bytes), parameter request list (2 + 4 bytes) and end mark: 250
  // bytes.
  ASSERT_EQ(m.size(), 236u + 4 + 3 + 6 + 1);
  // The last two bytes, 8000, are the broadcast flag, which asks the server to broadcast its reply
  // instead of sending it to an address the client does not have yet.
  EXPECT_EQ(utils::encode_hex(std::span(m.data(), 12)), "010106001122334400008000");
  // The hardware address field is 16 bytes wide: 6 of MAC followed by 10 zeros.
  EXPECT_EQ(utils::encode_hex(std::span(m.data() + 28, 16)), "02000000000100000000000000000000");
  EXPECT_EQ(utils::encode_hex(std::span(m.data() + 236, m.size() - 236)), "638253633501013704010306" "0fff");
  // A non-hex digit, an empty group, an empty string and a group of three digits all give the same
  // error.
  for (const char* bad : {"02:00:zz:00:00:01", "02::00", "", "123:00"})
    EXPECT_EQ(dhcp::parse_mac(bad).error().display(), "malformed MAC addr") << bad;
}

TEST(DhcpMessage, OnlyTheOfferOfTheProbeCounts) {
  const std::vector<uint8_t> two{192, 0, 2, 1, 192, 0, 2, 2};
  auto servers = dhcp::offered_nameservers(offer(7, 2, two), 7);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::vector{make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")}));
  // An empty list is still a valid offer and ends a probe, unlike the ignored datagrams below,
  // which give no value and keep it waiting.
  EXPECT_EQ(dhcp::offered_nameservers(offer(7, 2, std::vector<uint8_t>{}), 7)->size(), 0u);
  struct Case { const char* what; std::vector<uint8_t> datagram; };
  auto cut = offer(7, 2, two);
  // Removes the end mark and three address bytes: option 6 still claims 8 bytes, but only 5
  // follow.
  cut.resize(cut.size() - 4);
  auto bad_cookie = offer(7, 2, two);
  // The cookie begins right after the 236-byte header.
  bad_cookie[236] = 0;
  const Case ignored[] = {
      {"other xid", offer(8, 2, two)},
      {"DHCPACK", offer(7, 5, two)},
      {"DHCPNAK", offer(7, 6, two)},
      {"no option 6", offer(7, 2, std::nullopt)},
      {"option 6 not whole addresses", offer(7, 2, std::vector<uint8_t>{192, 0, 2})},
      {"option past the end", cut},
      {"no magic cookie", bad_cookie},
      {"too short", std::vector<uint8_t>(100, 0)},
  };
  for (const auto& c : ignored) EXPECT_FALSE(dhcp::offered_nameservers(c.datagram, 7)) << c.what;
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A veth pair in a network namespace of its own: dnsmasq serves DHCP (and
// DNS at 10.77.0.1) on one end and offers two nameservers; the client probes
// on the other, while a stray server keeps broadcasting offers for another
// transaction.
TEST(DhcpClientNetns, FindsBothNameserversInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  auto dnsmasq = t::find_program("dnsmasq");
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq is not installed";
  bool unshared = false, setup = false;
  Result<std::vector<asio::ip::address_v4>> probed = SkarnError::other("not run");
  std::vector<std::string> ids;
  std::optional<Result<wire::Message>> answer;
  // The worker only fills the variables above; skips and assertions follow on the test's own
  // thread after the join.
  std::thread worker([&] {
    // unshare moves only the calling thread into the new namespace, and processes started from it
    // inherit that. The rest of the test program keeps its network.
    if (::unshare(CLONE_NEWNET) != 0) return;
    unshared = true;
    setup = sh("ip link set lo up") == 0 && sh("ip link add dh0 type veth peer name dh0p") == 0 &&
            sh("ip addr add 10.77.0.1/24 dev dh0p") == 0 && sh("ip addr add 10.77.0.2/24 dev dh0") == 0 &&
            sh("ip link set dh0p up") == 0 && sh("ip link set dh0 up") == 0;
    // Both ends live in this namespace: let each accept packets whose
    // source is the other's (local) address.
    for (const char* conf : {"all", "default", "dh0", "dh0p"})
      sh(std::string("sysctl -qw net.ipv4.conf.") + conf + ".accept_local=1 net.ipv4.conf." + conf + ".rp_filter=0");
    if (!setup) return;
    // Declared before the two processes, so it is destroyed after them and the lease file and
    // script outlast their users.
    t::TempDir dir;
    t::ChildProcess server({*dnsmasq, "--no-daemon", "-C", "/dev/null", "--no-resolv", "--no-hosts",
                            "--interface=dh0p", "--bind-interfaces", "--except-interface=lo",
                            "--address=/skarn.test/10.1.2.3", "--dhcp-range=10.77.0.50,10.77.0.60,255.255.255.0,1h",
                            "--dhcp-option=6,10.77.0.1,10.77.0.3", "--no-ping", "--pid-file", "--user=",
                            "--dhcp-leasefile=" + (dir.path() / "leases").string()});
    dir.write("stray.py", R"(import socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"dh0p")
m = bytes([2, 1, 6, 0]) + struct.pack("!I", 0) + bytes(228) + bytes([99, 130, 83, 99, 53, 1, 2, 6, 4, 203, 0, 113, 9, 255])
while True:
    s.sendto(m, ("255.255.255.255", 68))
    time.sleep(0.002)
)");
    t::ChildProcess stray({"/usr/bin/python3", (dir.path() / "stray.py").string()});
    bool serving = false;  // dnsmasq's DNS port on the server end, polled briefly
    for (int i = 0; i < 250 && !serving; ++i) {
      serving = sh("nc -z -w 1 10.77.0.1 53") == 0;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Returning here leaves probed at "not run", so the test fails instead of being skipped: the
    // network was set up but the server did not come up.
    if (!serving) return;
    auto found = net::find_interface("dh0");
    if (!found) return;
    asio::io_context ioc;
    auto iface = *found;
    probed = runtime::sync_wait(ioc, DhcpClient::probe_nameservers(iface));
    // This client starts without servers, so its first exchange runs a second probe of its own.
    auto client = DhcpClient::create(iface, std::nullopt);
    answer = runtime::sync_wait(
        ioc, client->exchange(wire::Message::query(wire::Name::from_text("x.skarn.test").value(), wire::RecordType::A)));
    for (const auto& c : client->clients()) ids.push_back(c->id());
  });
  worker.join();
  if (!unshared) GTEST_SKIP() << "network namespaces are not allowed here";
  if (!setup) GTEST_SKIP() << "veth links unavailable";
  ASSERT_TRUE(probed.ok()) << probed.error().display();
  EXPECT_EQ(*probed, (std::vector{make_address_v4("10.77.0.1"), make_address_v4("10.77.0.3")}));
  EXPECT_EQ(ids, (std::vector<std::string>{"UDP#10.77.0.1:53", "UDP#10.77.0.3:53"}));
  ASSERT_TRUE(answer && answer->ok()) << (answer ? answer->error().display() : "no exchange");
  EXPECT_EQ((*answer)->answer_addresses(), std::vector{asio::ip::make_address("10.1.2.3")});
}

// The refresh rules on a virtual clock: the interface is looked at no more
// than every 20 s, read afresh each time, and a changed network or an hour
// probes again.
TEST(DhcpClient, WhenTheInterfaceIsLookedAtAndProbedAgain) {
  using namespace std::chrono_literals;
  session::OutboundInterface iface;
  iface.name = "eth9";
  iface.addr_v4 = make_address_v4("10.0.0.2");
  iface.netmask_v4 = make_address_v4("255.255.255.0");
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  int reads = 0, probes = 0;
  session::OutboundInterface current = iface;
  // The reader and the clock capture by reference, so later changes to current and now are seen by
  // the client. The prober ignores the interface and always offers the same two servers.
  auto client = std::make_shared<DhcpClient>(
      iface, std::nullopt,
      [&](const std::string&) {
        ++reads;
        return std::optional(current);
      },
      [&](session::OutboundInterface) -> asio::awaitable<Result<std::vector<asio::ip::address_v4>>> {
        ++probes;
        co_return std::vector{make_address_v4("192.0.2.1"), make_address_v4("192.0.2.2")};
      },
      [&] { return now; });
  asio::io_context ioc;
  // Returns running totals since the start, not the calls made by this step.
  auto step = [&](std::chrono::seconds later) {
    now += later;
    auto clients = runtime::sync_wait(ioc, client->current_clients());
    EXPECT_TRUE(clients.ok());
    return std::pair{reads, probes};
  };
  EXPECT_EQ(step(0s), std::pair(0, 1));  // the first query probes
  std::vector<std::string> ids;
  for (const auto& c : client->clients()) ids.push_back(c->id());
  EXPECT_EQ(ids, (std::vector<std::string>{"UDP#192.0.2.1:53", "UDP#192.0.2.2:53"}));
  // The clock started at 1000 s and the next check is due at 1020. This step is at 1005; the
  // following one, at 1025, is past the limit and reads the interface once.
  EXPECT_EQ(step(5s), std::pair(0, 1));    // before the check: nothing looked at
  EXPECT_EQ(step(20s), std::pair(1, 1));   // looked at, unchanged: no probe
  EXPECT_EQ(step(25s), std::pair(2, 1));
  current.addr_v4 = make_address_v4("10.0.1.7");
  EXPECT_EQ(step(25s), std::pair(3, 2));   // a new address (read afresh): probe
  EXPECT_EQ(step(25s), std::pair(4, 2));
  // 1100 + 3601 = 4701, past 4675, so the client probes although the network is unchanged.
  EXPECT_EQ(step(3601s), std::pair(5, 3));  // an hour since the last refresh
  // The reader still finds the interface, but without an IPv4 address; the call then fails even
  // though clients from the last probe are kept.
  current.addr_v4.reset();
  now += 25s;
  auto failed = runtime::sync_wait(ioc, client->current_clients());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no address on interface: eth9");
}

TEST(DhcpClient, IdAndUnknownInterface) {
  session::OutboundInterface iface;
  iface.name = "eth9";
  auto client = DhcpClient::create(iface, std::nullopt);
  EXPECT_EQ(client->id(), "dhcp#eth9");
  EXPECT_EQ(client->debug_string(), "DhcpClient { iface: eth9 }");
  asio::io_context ioc;
  // The record has no MAC address either, so the probe cannot get as far as sending, whatever the
  // machine allows.
  auto probe = runtime::sync_wait(ioc, DhcpClient::probe_nameservers(iface, std::chrono::milliseconds(50)));
  EXPECT_FALSE(probe.ok());  // no such interface (or no right to port 68)
}

}  // namespace
}  // namespace skarn::dns
