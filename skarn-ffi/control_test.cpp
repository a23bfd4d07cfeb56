// The packet family's control calls through the exported C functions: the
// argument checks without an engine, then a running engine with a live tun
// TCP connection read back through blobs decoded here from their layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "skarn-ffi/include/skarn.h"
#include "skarn-ffi/testing/blob_reader.h"
#include "skarn-ffi/testing/tun_test_peers.h"
#include "skarn-lib/app/http/test_peers.h"

namespace {

using namespace skarn::ffi::testing;
using Bytes = std::vector<std::uint8_t>;

const std::string kGroup = "GLOBAL";
// Only its form matters: the calls that use it run without an engine, so nothing connects to it.
const std::string kUrl = "http://127.0.0.1:1/";

uint32_t select(const std::string& group, const std::string& member) {
  return skarn_packet_selector_select_v1(group.data(), group.size(), member.data(), member.size());
}
// Leaves exactly the blob on success and nothing on failure, so a test cannot decode bytes left
// from an earlier call. The other blob helpers do the same.
uint32_t snapshot(const std::string& group, Bytes& out) {
  std::size_t len = 0;
  out.assign(1 << 16, 0);
  uint32_t status = skarn_packet_selector_snapshot_v1(group.data(), group.size(), out.data(), out.size(), &len);
  out.resize(status == 0 ? len : 0);
  return status;
}
uint32_t latency(const std::string& group, const std::string& url, uint32_t timeout, Bytes& out,
                 bool active = false) {
  std::size_t len = 0;
  out.assign(1 << 16, 0);
  auto fn = active ? skarn_packet_selector_active_latency_v1 : skarn_packet_selector_latency_v1;
  uint32_t status = fn(group.data(), group.size(), url.data(), url.size(), timeout, out.data(), out.size(), &len);
  out.resize(status == 0 ? len : 0);
  return status;
}
using TelemetryFn = uint32_t (*)(uint32_t, uint8_t*, size_t, size_t*);
// Indexed by the version number found inside the blob, so entry 0 is the v1 export.
constexpr TelemetryFn kTelemetry[4] = {skarn_packet_telemetry_snapshot_v1, skarn_packet_telemetry_snapshot_v2,
                                       skarn_packet_telemetry_snapshot_v3, skarn_packet_telemetry_snapshot_v4};
uint32_t telemetry(int version, Bytes& out) {
  std::size_t len = 0;
  out.assign(1 << 20, 0);
  uint32_t status = kTelemetry[version](128, out.data(), out.size(), &len);
  out.resize(status == 0 ? len : 0);
  return status;
}
// One counter of the process's "QVD1" snapshot.
std::uint64_t diagnostic(std::size_t index) {
  // Eight bytes come before the counters, which are 8 bytes each: 104 = 8 + 12 * 8, so index runs
  // from 0 to 11. Index 5, for example, starts at byte 48.
  Bytes diag(104);
  std::size_t len = 0;
  EXPECT_EQ(skarn_packet_diagnostics_snapshot_v1(diag.data(), diag.size(), &len), 0u);
  BlobReader r{diag};
  r.at = 8 + 8 * index;
  return r.u64();
}

uint32_t close_request(const Bytes& request, std::uint64_t& closed) {
  return skarn_packet_close_connections_v1(request.data(), request.size(), &closed);
}

// Needs a process with no engine running. Status 4 then shows that a call got past its argument
// checks, and 1 that it was stopped by them.
TEST(PacketControl, WithoutAnEngine) {
  std::size_t len = 7;
  // A null buffer with capacity 0 asks for the size: it succeeds and reports the length needed.
  EXPECT_EQ(skarn_packet_diagnostics_snapshot_v1(nullptr, 0, &len), 0u);
  EXPECT_EQ(len, 104u);
  Bytes diag(104);
  EXPECT_EQ(skarn_flow_diagnostics_snapshot_v1(diag.data(), diag.size(), &len), 0u);
  EXPECT_EQ(std::string(diag.begin(), diag.begin() + 4), "QVD1");
  // One byte too few gives 6, while a null buffer that claims a capacity is a bad argument.
  EXPECT_EQ(skarn_packet_diagnostics_snapshot_v1(diag.data(), 103, &len), 6u);
  EXPECT_EQ(skarn_packet_diagnostics_snapshot_v1(nullptr, 104, &len), 1u);
  EXPECT_EQ(skarn_packet_diagnostics_snapshot_v1(diag.data(), 104, nullptr), 1u);

  // Well-formed calls find no engine.
  Bytes out;
  // Starts at a non-zero value so that the check below proves the failing call cleared it.
  std::uint64_t closed = 5;
  EXPECT_EQ(skarn_packet_set_routing_mode_v1(0), 4u);
  EXPECT_EQ(snapshot(kGroup, out), 4u);
  EXPECT_EQ(select(kGroup, "DIRECT"), 4u);
  EXPECT_EQ(latency(kGroup, kUrl, 5000, out), 4u);
  EXPECT_EQ(latency(kGroup, kUrl, 5000, out, true), 4u);
  for (int v = 0; v < 4; ++v) EXPECT_EQ(telemetry(v, out), 4u) << v;
  EXPECT_EQ(skarn_packet_reset_network_state_v1(), 4u);
  EXPECT_EQ(skarn_packet_reset_network_state_on_interface_v1(1), 4u);
  // The shortest valid request: the magic and a kind byte of 0 with nothing after it.
  EXPECT_EQ(close_request({'Q', 'V', 'C', '1', 0}, closed), 4u);
  EXPECT_EQ(closed, 0u);

  // Bad arguments are refused before the engine is looked for.
  const std::string name1024(1024, 'g'), name1025(1025, 'g'), with_nul("GL\0BAL", 6);
  // The 1024-byte name passes the length check and reaches the search for an engine; one byte more
  // is refused.
  EXPECT_EQ(select(name1024, "DIRECT"), 4u);
  EXPECT_EQ(select(name1025, "DIRECT"), 1u);
  EXPECT_EQ(select(kGroup, name1025), 1u);
  EXPECT_EQ(select(with_nul, "DIRECT"), 1u);
  EXPECT_EQ(select(kGroup, ""), 1u);
  // A lone 0xC3 opens a two-byte UTF-8 sequence that never ends, so it is not valid UTF-8.
  EXPECT_EQ(select(std::string("\xC3", 1), "DIRECT"), 1u);
  EXPECT_EQ(snapshot(name1025, out), 1u);
  EXPECT_EQ(skarn_packet_selector_select_v1(nullptr, 3, "DIRECT", 6), 1u);
  // A status of 4 marks an accepted pair, since only the missing engine stops it.
  struct UrlCase { std::string url; uint32_t timeout; uint32_t status; };
  const std::vector<UrlCase> urls = {
      {"ftp://127.0.0.1/", 5000, 1}, {"HTTP://127.0.0.1/", 5000, 1}, {"", 5000, 1},
      {"http://" + std::string(2042, 'h'), 5000, 1},  // 2049 bytes
      {"http://" + std::string(2041, 'h'), 5000, 4},  // 2048 bytes
      {"https://x/", 5000, 4}, {kUrl, 99, 1}, {kUrl, 100, 4}, {kUrl, 30000, 4}, {kUrl, 30001, 1},
  };
  // Both latency exports must judge a pair alike.
  for (const auto& c : urls) {
    EXPECT_EQ(latency(kGroup, c.url, c.timeout, out), c.status) << c.url.substr(0, 20) << " " << c.timeout;
    EXPECT_EQ(latency(kGroup, c.url, c.timeout, out, true), c.status) << c.url.substr(0, 20);
  }
  // A timeout of 99 is refused, but the length has already been cleared by then.
  len = 9;
  EXPECT_EQ(skarn_packet_selector_latency_v1("G", 1, "http://x/", 9, 99, nullptr, 0, &len), 1u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(skarn_packet_selector_latency_v1("G", 1, "http://x/", 9, 5000, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(skarn_packet_selector_snapshot_v1("G", 1, nullptr, 0, nullptr), 1u);
  for (int v = 0; v < 4; ++v) {
    // Set again on each pass, because the last call in the loop has a valid limit and clears len
    // before it finds no engine. That call must stay behind the check for 9.
    len = 9;
    EXPECT_EQ(kTelemetry[v](0, nullptr, 0, &len), 1u);
    EXPECT_EQ(kTelemetry[v](129, nullptr, 0, &len), 1u);
    EXPECT_EQ(len, 9u);  // left untouched
    EXPECT_EQ(kTelemetry[v](1, nullptr, 0, nullptr), 1u);
    EXPECT_EQ(kTelemetry[v](128, nullptr, 0, &len), 4u);
  }
  EXPECT_EQ(skarn_packet_set_routing_mode_v1(3), 1u);
  // Interface 0 answers 4 even though the argument itself is at fault.
  EXPECT_EQ(skarn_packet_reset_network_state_on_interface_v1(0), 4u);
  EXPECT_EQ(skarn_packet_close_connections_v1(nullptr, 0, nullptr), 1u);
  // In turn: no kind byte, a stray byte after a complete request, and a kind 3 request whose
  // 16-bit length is zero.
  EXPECT_EQ(close_request({'Q', 'V', 'C', '1'}, closed), 1u);
  EXPECT_EQ(close_request({'Q', 'V', 'C', '1', 0, 0}, closed), 1u);
  EXPECT_EQ(close_request({'Q', 'V', 'C', '1', 3, 0, 0}, closed), 1u);

  EXPECT_STREQ(skarn_flow_status_message(4), "invalid flow state");
  EXPECT_STREQ(skarn_flow_status_message(10), "unknown flow engine status");
}

// Runs a real engine on its own thread, because the start call returns only once the engine has
// ended. The test body talks to it through the exported calls, while host_ plays the app's side of
// the packet flow.
class PacketControlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("skarn-packet-control-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The flow must be installed before the engine starts. The host_ address handed over here
    // stays in use until TearDown uninstalls it.
    ASSERT_TRUE(skarn_install_packet_flow(&Host::capture, &host_));
    engine_ = std::thread([this] {
      char* r = skarn_start_packet_flow_with_mode("rules:\n  - MATCH,DIRECT\n", "", dir_.c_str(), 1400,
                                                  SKARN_ROUTING_GLOBAL, 1);
      // The text is copied before the C string is freed. The main thread reads result_ only after
      // the join, so it needs no lock.
      result_ = r ? r : "<null>";
      skarn_free_string(r);
    });
    // A start that never gets ready fails the assertion below after 20 seconds instead of hanging
    // the run.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!skarn_packet_flow_ready() && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(skarn_packet_flow_ready());
  }
  // The order matters: the engine is told to stop, its thread is joined, and only then are the
  // result read, the flow uninstalled and the directory removed. GoogleTest also runs this after a
  // failed SetUp, when the thread may not exist, hence the joinable check.
  void TearDown() override {
    skarn_shutdown();
    if (engine_.joinable()) engine_.join();
    // An empty result is a clean end of the engine.
    EXPECT_EQ(result_, "");
    skarn_uninstall_packet_flow();
    std::filesystem::remove_all(dir_);
  }
  Host host_;
  std::filesystem::path dir_;
  std::thread engine_;
  // Stays like this if the thread never ran, so TearDown's check for an empty result fails.
  std::string result_ = "<running>";
};

// The engine registers its control queue a moment after the tun is ready.
// Global mode: every connection goes through the "GLOBAL" selector.
bool wait_for_control() {
  // The probe sets the mode the engine was started with, so repeating it changes nothing. It
  // answers 4 until the queue is there.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (skarn_packet_set_routing_mode_v1(SKARN_ROUTING_GLOBAL) == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// The blocks build on each other and cannot be reordered: the first connection ends in the close
// block, the selection made next decides which member the active latency test meets, and the
// second connection lives until the reset.
TEST_F(PacketControlEngine, TelemetrySelectionLatencyAndClose) {
  ASSERT_TRUE(wait_for_control());
  // The counters belong to the process, so the test compares against a starting value instead of
  // assuming zero.
  const std::uint64_t unbound_sockets = diagnostic(5);  // loopback is never bound to an interface

  // Two live connections through the tun; each moved 5 bytes each way.
  Server first_server, second_server;
  std::string first_received, second_received;
  hello_world_server(first_server, false, first_received);
  hello_world_server(second_server, false, second_received);
  TunTcpClient first(host_, addr("10.0.0.2", 41001), addr("127.0.0.1", first_server.port));
  ASSERT_TRUE(first.connect());
  ASSERT_TRUE(first.send("hello"));
  ASSERT_EQ(first.receive(5), "world");

  Bytes blob;
  // A download counts once the client's stack has taken it, which the
  // engine sees within one look at the tun's send ring.
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    // If the bytes never show up, the loop just ends and the exact totals below report the
    // failure.
    ASSERT_EQ(telemetry(3, blob), 0u);
    if (read_telemetry(blob).down_total >= 5u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    SCOPED_TRACE("one connection, every telemetry version");
    for (int v = 0; v < 4; ++v) {
      SCOPED_TRACE(v);
      ASSERT_EQ(telemetry(v, blob), 0u);
      auto t = read_telemetry(blob);
      EXPECT_EQ(t.version, v);
      EXPECT_EQ(t.up_total, 5u);
      EXPECT_EQ(t.down_total, 5u);
      // The rate depends on when the sample is taken, so only an upper bound can be checked.
      EXPECT_LE(t.up_rate, 5u);
      EXPECT_GT(t.memory, 0u);
      ASSERT_EQ(t.connections.size(), 1u);
      const auto& c = t.connections[0];
      EXPECT_EQ(c.network, 1);
      EXPECT_EQ(c.port, first_server.port);
      EXPECT_EQ(c.upload, 5u);
      EXPECT_EQ(c.download, 5u);
      EXPECT_GT(c.start, 1600000000000u);
      // No rule in global mode; the chain shows the group first.
      std::vector<std::string> texts{"127.0.0.1", "", "", "GLOBAL \xE2\x86\x92 DIRECT"};
      // The texts grow from four to six from the second version on.
      if (v >= 1) texts.insert(texts.end(), {"", ""});  // no source application on Linux
      EXPECT_EQ(c.texts, texts);
      // A live flow nobody recorded yet: activity 0 in the counter and the flow.
      EXPECT_EQ(t.extra, 0u);
      // Flow records exist only from the third version on.
      ASSERT_EQ(t.flows.size(), v >= 2 ? 1u : 0u);
      if (v >= 2) {
        EXPECT_EQ(t.flows[0].first, 5u);
        EXPECT_EQ(t.flows[0].second, 5u);
        EXPECT_EQ(t.flows[0].texts, (std::vector<std::string>{"", "", "GLOBAL \xE2\x86\x92 DIRECT"}));
      }
    }
    std::size_t len = 0;
    EXPECT_EQ(skarn_packet_telemetry_snapshot_v4(128, nullptr, 0, &len), 0u);
    EXPECT_GT(len, 48u);
    // One byte less than the size just reported must be refused with 6.
    Bytes small(len - 1);
    EXPECT_EQ(skarn_packet_telemetry_snapshot_v4(128, small.data(), small.size(), &len), 6u);
  }

  // Opened only now, because the block above expects exactly one connection.
  TunTcpClient second(host_, addr("10.0.0.2", 41002), addr("127.0.0.1", second_server.port));
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.send("hello"));
  ASSERT_EQ(second.receive(5), "world");
  // At least one more for each of the two connections opened since the starting value was read.
  EXPECT_GE(diagnostic(5), unbound_sockets + 2);
  {
    SCOPED_TRACE("a close built from the first connection's record closes only it");
    ASSERT_EQ(telemetry(0, blob), 0u);
    auto t = read_telemetry(blob);
    ASSERT_EQ(t.connections.size(), 2u);
    // The order of the records is not relied on: the port picks the one to close, and the next
    // line confirms the choice.
    const auto& record = t.connections[0].port == first_server.port ? t.connections[0] : t.connections[1];
    ASSERT_EQ(record.port, first_server.port);
    Bytes request{'Q', 'V', 'C', '1', 2, record.network, 0, std::uint8_t(record.texts[0].size())};
    request.insert(request.end(), record.texts[0].begin(), record.texts[0].end());
    request.push_back(std::uint8_t(record.port >> 8));
    request.push_back(std::uint8_t(record.port));
    for (int shift = 56; shift >= 0; shift -= 8) request.push_back(std::uint8_t(record.start >> shift));
    std::uint64_t closed = 0;
    ASSERT_EQ(close_request(request, closed), 0u);
    // Both connections go to the same address; the port and start time single out one.
    EXPECT_EQ(closed, 1u);
    EXPECT_TRUE(first.wait_end()) << "the tun client never saw the end";
    // Joined before first_received is read, so the comparison cannot meet a write from the
    // server's thread.
    first_server.thread.join();
    EXPECT_EQ(first_received, "hello");

    ASSERT_EQ(telemetry(3, blob), 0u);
    t = read_telemetry(blob);
    ASSERT_EQ(t.connections.size(), 1u);
    EXPECT_EQ(t.connections[0].port, second_server.port);
    // The closed connection's bytes were recorded: the first recording has
    // activity number 1, which is also the table's counter now.
    EXPECT_EQ(t.extra, 1u);
    ASSERT_EQ(t.flows.size(), 1u);
    EXPECT_EQ(t.flows[0].first, 10u);  // 5 stored + 5 live on the same flow key
    EXPECT_EQ(t.flows[0].third, 1u);
  }
  {
    SCOPED_TRACE("selector snapshot and select");
    ASSERT_EQ(snapshot(kGroup, blob), 0u);
    auto s = read_selector(blob);
    EXPECT_EQ(s.members, (std::vector<std::string>{"DIRECT", "REJECT"}));
    EXPECT_EQ(s.selected, 0u);
    EXPECT_EQ(snapshot("NOPE", blob), 1u);
    // Member names are matched by case, so "reject" is not REJECT.
    EXPECT_EQ(select(kGroup, "reject"), 1u);
    EXPECT_EQ(select("NOPE", "REJECT"), 1u);
    EXPECT_EQ(select(kGroup, "REJECT"), 0u);
    ASSERT_EQ(snapshot(kGroup, blob), 0u);
    // The selection is reported as an index into the member list.
    EXPECT_EQ(read_selector(blob).selected, 1u);
    std::size_t len = 0;
    // Too small a buffer still reports the size needed: a 12-byte head, then a 4-byte length and 6
    // bytes of text for each of the two names, 32 in all.
    EXPECT_EQ(skarn_packet_selector_snapshot_v1(kGroup.data(), kGroup.size(), blob.data(), 12, &len), 6u);
    EXPECT_EQ(len, 12u + 4 + 6 + 4 + 6);
  }
  {
    SCOPED_TRACE("latency against a local HTTP server");
    skarn::http::testing::TestHttpServer web([](const auto&) { return skarn::http::testing::Reply{204}; });
    const std::string url = web.url("/generate_204");
    // The group call tests every member: DIRECT reaches the server, while REJECT cannot and
    // reports 0xFFFFFFFF in place of a time.
    ASSERT_EQ(latency(kGroup, url, 2000, blob), 0u);
    auto records = read_latency(blob);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, "DIRECT");
    EXPECT_LT(records[0].second, 2000u);
    EXPECT_EQ(records[1].first, "REJECT");
    EXPECT_EQ(records[1].second, 0xFFFFFFFFu);
    // The member in use is REJECT now.
    ASSERT_EQ(latency(kGroup, url, 2000, blob, true), 0u);
    EXPECT_EQ(read_latency(blob), (std::vector<std::pair<std::string, std::uint32_t>>{{"REJECT", 0xFFFFFFFFu}}));
    // Switching back shows that the active test follows the current selection.
    ASSERT_EQ(select(kGroup, "DIRECT"), 0u);
    ASSERT_EQ(latency(kGroup, url, 2000, blob, true), 0u);
    records = read_latency(blob);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "DIRECT");
    EXPECT_LT(records[0].second, 2000u);
    EXPECT_EQ(latency("NOPE", url, 2000, blob), 1u);
    EXPECT_EQ(latency("DIRECT", url, 2000, blob), 1u);  // not a group
  }
  {
    SCOPED_TRACE("routing mode, network reset, close all");
    EXPECT_EQ(skarn_packet_set_routing_mode_v1(SKARN_ROUTING_DIRECT), 0u);
    EXPECT_EQ(skarn_packet_set_routing_mode_v1(SKARN_ROUTING_GLOBAL), 0u);
    std::uint64_t closed = 9;
    // A well-formed filter that matches nothing succeeds and sets the count to 0. The name "NONE"
    // comes after its 16-bit length, 4.
    EXPECT_EQ(close_request({'Q', 'V', 'C', '1', 3, 0, 4, 'N', 'O', 'N', 'E'}, closed), 0u);
    EXPECT_EQ(closed, 0u);
    // Read just before the reset, so the checks below can expect exactly one more.
    const std::uint64_t resets = diagnostic(8);
    const std::uint64_t with_cleanup = diagnostic(9);
    EXPECT_EQ(skarn_packet_reset_network_state_v1(), 0u);
    EXPECT_TRUE(second.wait_end());  // the reset closes every connection
    second_server.thread.join();
    EXPECT_EQ(diagnostic(8), resets + 1);
    EXPECT_EQ(diagnostic(9), with_cleanup + 1);
  }
}

}  // namespace
