/*
 * Checks the error tables and the bridge between a packet flow and the protocol engine, with a
 * scripted fake in the engine's place. FakeBridge wires a bridge to its own gate, temporary root
 * and in-memory flow; a test sets the fake's static hooks, starts the bridge, then pushes packets
 * or control calls through and looks at what came out. Since the fake's state is static and shared
 * by the tests, the fixture clears it first and waits for the engine to end last. Output tests
 * make the flow refuse writes so that packets pile up, then let it accept them and check order,
 * batch sizes and limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/core/bytes.h"
#include "kit/core/testing.h"
#include "packet-tunnel/bridge_errors.h"
#include "packet-tunnel/engine_core_bridge.h"
#include "packet-tunnel/packet_tunnel_provider.h"
#include "packet-tunnel/testing/captured_log.h"
#include "packet-tunnel/testing/fake_engine.h"
#include "packet-tunnel/testing/memory_packet_flow.h"

namespace corvane::tunnel {
namespace {

using namespace std::chrono_literals;
using Sel = PacketTunnelSelectorError;
using testing::FakeEngine;
using Failure = kit::ProxySelectionProviderFailure;

TEST(BridgeErrors, EngineStatusMappingTable) {
  struct Row {
    std::uint32_t status;
    std::optional<Sel> other, select, routing;
  };
  // Columns are status, then the result for other, select and routingMode calls. Only status 1
  // differs between them; 2, 3, 9, 255 and 1000 exercise the default branch.
  const std::vector<Row> rows = {
      {0, std::nullopt, std::nullopt, std::nullopt},
      {1, Sel::unavailable, Sel::rejected, Sel::rejected},
      {2, Sel::internalFailure, Sel::internalFailure, Sel::internalFailure},
      {3, Sel::internalFailure, Sel::internalFailure, Sel::internalFailure},
      {4, Sel::unavailable, Sel::unavailable, Sel::unavailable},
      {5, Sel::busy, Sel::busy, Sel::busy},
      {6, Sel::responseTooLarge, Sel::responseTooLarge, Sel::responseTooLarge},
      {7, Sel::unavailable, Sel::unavailable, Sel::unavailable},
      {8, Sel::unavailable, Sel::unavailable, Sel::unavailable},
      {9, Sel::internalFailure, Sel::internalFailure, Sel::internalFailure},
      {255, Sel::internalFailure, Sel::internalFailure, Sel::internalFailure},
      {1000, Sel::internalFailure, Sel::internalFailure, Sel::internalFailure},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(map_engine_status(r.status, EngineCall::other), r.other) << r.status;
    EXPECT_EQ(map_engine_status(r.status, EngineCall::select), r.select) << r.status;
    EXPECT_EQ(map_engine_status(r.status, EngineCall::routingMode), r.routing) << r.status;
  }
  // And how the provider answers each case.
  const std::vector<std::pair<Sel, Failure>> answers = {
      {Sel::invalidName, Failure::invalidRequest},       {Sel::unavailable, Failure::unavailable},
      {Sel::timedOut, Failure::unavailable},             {Sel::rejected, Failure::rejected},
      {Sel::selectionNotApplied, Failure::rejected},     {Sel::busy, Failure::limitExceeded},
      {Sel::responseTooLarge, Failure::limitExceeded},   {Sel::invalidSnapshot, Failure::limitExceeded},
      {Sel::invalidLatency, Failure::limitExceeded},     {Sel::internalFailure, Failure::internalFailure}};
  // The case travels as the error's code string here, so this also fails if a name in the selector
  // table no longer lines up with its enum case.
  for (auto [error, code] : answers) EXPECT_EQ(failure_code(selector_error(error)), code) << selector_error(error).code;
  // These two codes belong to no selector case: "malformed" still counts as a bad request, while
  // an unknown code falls back to internalFailure.
  EXPECT_EQ(failure_code(kit::make_error("malformed", "x")), Failure::invalidRequest);
  EXPECT_EQ(failure_code(kit::make_error("somethingElse", "x")), Failure::internalFailure);
  EXPECT_EQ(packet_tunnel_error(PacketTunnelError::engineFailed, "boom").description, "The protocol engine failed: boom");
}

TEST(BridgeErrors, NamesAndUrls) {
  // 1024 bytes is the longest name accepted; one more is refused.
  EXPECT_TRUE(is_engine_name(std::string(1024, 'g')));
  EXPECT_FALSE(is_engine_name(std::string(1025, 'g')));
  EXPECT_FALSE(is_engine_name(""));
  // The explicit length of 3 keeps the NUL inside the string. Without it the constructor would
  // stop at the NUL and test the plain name "a".
  EXPECT_FALSE(is_engine_name(std::string("a\0b", 3)));
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(is_engine_name("\xff"));
  EXPECT_TRUE(is_test_url("http://x"));
  EXPECT_TRUE(is_test_url("https://x"));
  EXPECT_FALSE(is_test_url("HTTP://x"));
  EXPECT_FALSE(is_test_url("ftp://x"));
  // 8 bytes of scheme plus 2041 make 2049, so this one is refused for its length and not for its
  // form.
  EXPECT_FALSE(is_test_url("https://" + std::string(2041, 'a')));
}

TEST(EngineCoreBridge, RestorableSelections) {
  const std::string profile =
      "proxies: []\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: Select, proxies: [DIRECT]}\n"
      "  - {name: Auto, type: url-test, proxies: [DIRECT], url: 'http://x', interval: 300}\n"
      "rules: []\n";
  using S = kit::ProxySelections;
  // With nothing saved, the result still holds an entry for GLOBAL, set to DIRECT.
  EXPECT_EQ(EngineCoreBridge::restorable_selections(profile, {}), (S{{"GLOBAL", "DIRECT"}}));
  // The saved choice for Auto is dropped because that group is a url-test, not a select group.
  // Proxy is kept although the profile spells its type "Select".
  EXPECT_EQ(EngineCoreBridge::restorable_selections(profile, {{"GLOBAL", "Proxy"}, {"Auto", "DIRECT"}, {"Proxy", "DIRECT"}}),
            (S{{"GLOBAL", "Proxy"}, {"Proxy", "DIRECT"}}));
}

// A bridge over the fake engine, with its own gate and root.
struct FakeBridge {
  // Members are destroyed in reverse order, so the bridge goes before the gate it points to. Keep
  // gate declared above bridge.
  kit::testing::TempRoot root;
  std::shared_ptr<kit::ManualScheduler> clock = std::make_shared<kit::ManualScheduler>();
  EngineLifecycleGate gate{EngineLifecycleGate::Actions{[] { FakeEngine::interface().shutdown(); },
                                                        [] { return std::int64_t{0}; }, [](int) {}, clock}};
  std::shared_ptr<testing::MemoryPacketFlow> flow = std::make_shared<testing::MemoryPacketFlow>();
  std::shared_ptr<EngineCoreBridge> bridge;
  std::promise<std::optional<kit::Error>> done;

  FakeBridge() {
    // Must run before the test sets a hook, or it would wipe that hook; it also removes what an
    // earlier test left behind.
    FakeEngine::clear();
    BridgeEnvironment env;
    env.engine = FakeEngine::interface();
    env.gate = &gate;
    env.applicationGroup = [this]() -> kit::Result<kit::AppGroupRoot> { return root.root; };
    // Kept short because the reset test waits this time out in full; the readiness limit is long
    // so that a slow machine does not fail a normal start.
    env.resetTimeout = 200ms;
    env.readinessTimeout = 10s;
    bridge = EngineCoreBridge::make(flow, env);
  }
  // The order matters: stop the core if one is running, wait for its completion, wait until the
  // fake is no longer running, then wait for the gate's joins. The gate and the static fake are
  // then idle before members go away. stopCore gives an empty handle when nothing was started or
  // the test has already stopped it.
  ~FakeBridge() {
    if (auto handle = bridge->stopCore()) handle->completion->wait();
    FakeEngine::wait_running(false);
    gate.wait_for_joins();
  }

  // A key_bytes of 0 leaves fakeIPCacheKey at its default; other values fill a key of that length,
  // right or wrong, with the byte 7.
  static kit::ProviderLaunchSnapshot snapshot(std::size_t key_bytes = 32) {
    kit::ProviderLaunchSnapshot s;
    s.profileText = "proxies: []\nrules: []\n";
    if (key_bytes) s.fakeIPCacheKey = kit::Bytes(key_bytes, 7);
    return s;
  }
  // An error found at once comes back as the result, while the outcome of the startup itself
  // arrives through done. A promise can be set only once, so a fixture serves one completed start.
  kit::Result<void> start(std::size_t key_bytes = 32) {
    return bridge->start(kit::TunnelConfiguration{}, snapshot(key_bytes),
                         [this](std::optional<kit::Error> e) { done.set_value(std::move(e)); });
  }
  // Starts and waits until the fake reports ready and the start completed.
  void start_ready() {
    FakeEngine::ready = true;
    // A failed ASSERT leaves only this helper, not the test that called it, so the test body goes
    // on after the failure is recorded.
    ASSERT_TRUE(start().ok());
    // The future can be taken from a promise once. A test that uses start_ready must not call
    // done.get_future() itself.
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_FALSE(f.get().has_value());
  }
};

TEST(EngineCoreBridge, CacheKeyOfTheWrongLengthFailsBeforeTheGate) {
  // One byte to either side of the required 32. An idle phase and zero installs show that the key
  // is checked before the gate is claimed or the engine touched.
  for (std::size_t n : {std::size_t{31}, std::size_t{33}}) {
    FakeBridge b;
    auto r = b.start(n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "invalidKeyLength");
    EXPECT_EQ(b.gate.phase(), kit::EngineLifecyclePhase::idle());
    EXPECT_EQ(FakeEngine::installs.load(), 0);
  }
  FakeBridge b;
  EXPECT_EQ(b.start(0).error().description, "The key has 0 bytes instead of 32.");
}

// The start claims a generation at the gate and then fails to install the callbacks. It must give
// the generation back, or the gate would stay occupied and block later starts.
TEST(EngineCoreBridge, FailedInstallAbandonsTheGeneration) {
  testing::CapturedLog log;
  FakeBridge b;
  FakeEngine::install_ok = false;
  auto r = b.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "bridgeInstallationFailed");
  EXPECT_EQ(b.gate.phase(), kit::EngineLifecyclePhase::idle());
  // A new gate counts its first claim as generation 1.
  EXPECT_TRUE(log.contains("stage=engineLifecycle abandoned generation=1"));
  EXPECT_FALSE(b.bridge->is_active());
}

// The bridge is never started here, so "unavailable" means that the arguments passed their checks
// and the call got as far as looking for an engine. Another code means that an argument was
// refused first.
TEST(EngineCoreBridge, ArgumentChecksComeBeforeTheEngine) {
  FakeBridge b;
  auto& br = *b.bridge;
  EXPECT_EQ(br.selectorSnapshot(std::string(1025, 'g')).error().code, "invalidName");
  EXPECT_EQ(br.selectorSnapshot(std::string(1024, 'g')).error().code, "unavailable");  // not started
  EXPECT_EQ(br.selectProxy("g", "").error().code, "invalidName");
  EXPECT_EQ(br.testLatency("g", "HTTP://x", 1000).error().code, "invalidLatency");
  // The accepted timeouts run from 100 to 30000, both ends included; the next line shows the two
  // ends passing.
  for (std::uint32_t t : {99u, 30001u}) EXPECT_EQ(br.testLatency("g", "http://x", t).error().code, "invalidLatency");
  for (std::uint32_t t : {100u, 30000u}) EXPECT_EQ(br.testActiveLatency("g", "http://x", t).error().code, "unavailable");
  // Both 0 and 129 are refused as counts, before the lack of an engine is noticed.
  for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t{129}}) EXPECT_EQ(br.telemetrySnapshot(n).error().code, "rejected");
  EXPECT_EQ(br.closeConnections(kit::to_bytes("QVC1")).error().code, "rejected");
  EXPECT_EQ(br.resetNetworkState(0).error().code, "unavailable");
  EXPECT_EQ(br.setRoutingMode(kit::RoutingMode::direct).error().code, "unavailable");
}

// Encodes a selector snapshot: the tag QVS1, the index of the selected member, the member count,
// then the names in order. The index is not checked here, so tests can build broken snapshots with
// it.
kit::Bytes qvs1(std::uint32_t selected, const std::vector<std::string>& members) {
  kit::ByteWriter w;
  w.raw(std::string_view("QVS1"));
  w.u32(selected);
  w.u32(static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) w.text32(m);
  return w.take();
}

// Plays the engine's side of a two-step read. The needed size is reported in each case; a null dst
// is only a size query and succeeds, and a buffer that is too small gets status 6, which maps to
// responseTooLarge.
std::uint32_t answer(const kit::Bytes& blob, std::uint8_t* dst, std::size_t capacity, std::size_t* out) {
  *out = blob.size();
  if (!dst) return 0;
  if (capacity < blob.size()) return 6;
  std::memcpy(dst, blob.data(), blob.size());
  return 0;
}

TEST(EngineCoreBridge, SelectorSnapshotsAndSelections) {
  FakeBridge b;
  b.start_ready();
  auto& br = *b.bridge;

  // The index counts from zero, so 1 selects "b".
  FakeEngine::snapshot = [](std::uint8_t* d, std::size_t c, std::size_t* o) { return answer(qvs1(1, {"a", "b"}), d, c, o); };
  auto s = br.selectorSnapshot("Proxy");
  ASSERT_TRUE(s.ok()) << s.error().code;
  EXPECT_EQ(s->selected, "b");
  EXPECT_EQ(s->members, (std::vector<std::string>{"a", "b"}));

  // The index 0xFFFFFFFF stands for no selection and is valid even with no members.
  FakeEngine::snapshot = [](std::uint8_t* d, std::size_t c, std::size_t* o) {
    return answer(qvs1(0xFFFFFFFF, {}), d, c, o);
  };
  s = br.selectorSnapshot("Proxy");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->selected);
  EXPECT_TRUE(s->members.empty());

  struct Bad {
    const char* what;
    kit::Bytes blob;
  };
  // Each blob breaks one rule: bytes left over after the last name, an index of 1 with only one
  // member, and an empty member name.
  auto trailing = qvs1(0, {"a"});
  trailing.push_back(0);
  for (const auto& bad : std::vector<Bad>{{"trailing byte", trailing},
                                           {"selected == count", qvs1(1, {"a"})},
                                           {"empty name", qvs1(0, {"a", ""})}}) {
    // The blob is copied into the hook, which stays installed after the temporary list of cases is
    // gone.
    FakeEngine::snapshot = [blob = bad.blob](std::uint8_t* d, std::size_t c, std::size_t* o) { return answer(blob, d, c, o); };
    auto r = br.selectorSnapshot("Proxy");
    ASSERT_FALSE(r.ok()) << bad.what;
    EXPECT_EQ(r.error().code, "invalidSnapshot") << bad.what;
  }

  // The snapshot grows between the size query and every read.
  auto size = std::make_shared<std::size_t>(12);
  // Each call adds 8 to the size: the query reports 20, the first read already needs 28, and so
  // on. A buffer sized from the last answer is therefore too small each time, and the bridge has
  // to give up instead of retrying forever.
  FakeEngine::snapshot = [size](std::uint8_t* d, std::size_t, std::size_t* o) -> std::uint32_t {
    *o = (*size += 8);
    return d ? 6 : 0;
  };
  EXPECT_EQ(br.selectorSnapshot("Proxy").error().code, "responseTooLarge");
  // A snapshot read counts as an "other" call, so status 1 means unavailable here, while the same
  // status from select below means rejected.
  FakeEngine::snapshot = [](std::uint8_t*, std::size_t, std::size_t*) -> std::uint32_t { return 1; };
  EXPECT_EQ(br.selectorSnapshot("Proxy").error().code, "unavailable");

  // Selections: refused, applied, and accepted but not applied.
  FakeEngine::select = [](const std::string&, const std::string& m) -> std::uint32_t { return m == "zz" ? 1 : 0; };
  // The engine keeps reporting "a" as selected whatever was chosen. Selecting "a" is confirmed by
  // this read-back; selecting "b" is accepted with status 0 but not confirmed, hence
  // selectionNotApplied.
  FakeEngine::snapshot = [](std::uint8_t* d, std::size_t c, std::size_t* o) { return answer(qvs1(0, {"a", "b"}), d, c, o); };
  EXPECT_EQ(br.selectProxy("Proxy", "zz").error().code, "rejected");
  EXPECT_EQ(br.selectProxy("Proxy", "a")->selected, "a");
  EXPECT_EQ(br.selectProxy("Proxy", "b").error().code, "selectionNotApplied");
}

TEST(EngineCoreBridge, ResetIsBoundedAndOneAtATime) {
  FakeBridge b;
  b.start_ready();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The hook blocks until release is set and uses this test's locals by reference, so it has to be
  // let go before the test ends.
  FakeEngine::reset = [&](std::uint32_t) -> std::uint32_t {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return 0;
  };
  // Returns after the fixture's 200 ms limit although the engine call is still blocked.
  EXPECT_EQ(b.bridge->resetNetworkState(3).error().code, "timedOut");
  EXPECT_EQ(b.bridge->resetNetworkState(3).error().code, "busy");  // the first still runs
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Once the hung call returned the flag clears; a reset then succeeds.
  bool ok = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The hung call finishes on its own time, so busy is an acceptable answer for a while. Any other
  // error fails at once, and the deadline keeps the loop from running forever.
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    auto r = b.bridge->resetNetworkState(3);
    ok = r.ok();
    if (!ok) ASSERT_EQ(r.error().code, "busy");
    std::this_thread::yield();
  }
  EXPECT_TRUE(ok);
  // Nothing is running now, so this busy comes from engine status 5 and not from the bridge's own
  // one-at-a-time flag.
  FakeEngine::reset = [](std::uint32_t) -> std::uint32_t { return 5; };
  EXPECT_EQ(b.bridge->resetNetworkState(3).error().code, "busy");
}

// Makes a bare 20-byte IPv4 header: 0x45 is version 4 with a header of five 32-bit words. The
// number goes big-endian into the last four bytes, the destination address field, so 4999 (0x1387)
// ends in 0x13, 0x87.
kit::Bytes numbered_packet(std::uint32_t n) {
  kit::Bytes p(20, 0);
  p[0] = 0x45;
  p[16] = static_cast<std::uint8_t>(n >> 24);
  p[17] = static_cast<std::uint8_t>(n >> 16);
  p[18] = static_cast<std::uint8_t>(n >> 8);
  p[19] = static_cast<std::uint8_t>(n);
  return p;
}
// Reads back what numbered_packet stored; the packet must have at least 20 bytes.
std::uint32_t number_of(const kit::Bytes& p) {
  return (std::uint32_t{p[16]} << 24) | (std::uint32_t{p[17]} << 16) | (std::uint32_t{p[18]} << 8) | p[19];
}

TEST(EngineCoreBridge, OutputQueueIsBoundedAndKeepsOrderInBatches) {
  FakeBridge b;
  b.start_ready();
  // With writes refused, 5000 packets overrun the queue, which has to drop some of them.
  b.flow->refuse_writes(true);
  std::size_t most = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    auto p = numbered_packet(i);
    EngineCoreBridge::packet_output(p.data(), p.size(), 4, b.bridge.get());
    most = std::max(most, b.bridge->pending_packet_count());
  }
  // The queue holds 4096 packets, and a refused batch of 32 may be put back on top of that: 4096 +
  // 32 = 4128.
  EXPECT_LE(most, 4128u);
  EXPECT_GE(most, 4096u);
  // Inputs that never reach the system.
  auto p = numbered_packet(9999);
  // Unknown IP versions 5 and 0, a null packet, a zero length and a null context are each ignored.
  // Were one of the first two queued, 9999 would be the last number written instead of 4999.
  EngineCoreBridge::packet_output(p.data(), p.size(), 5, b.bridge.get());
  EngineCoreBridge::packet_output(p.data(), p.size(), 0, b.bridge.get());
  EngineCoreBridge::packet_output(nullptr, 20, 4, b.bridge.get());
  EngineCoreBridge::packet_output(p.data(), 0, 4, b.bridge.get());
  EngineCoreBridge::packet_output(p.data(), p.size(), 4, nullptr);
  const auto queued = b.bridge->pending_packet_count();

  b.flow->refuse_writes(false);
  // The count leaves out a batch the writer holds while the flow refuses
  // it: the last packet shows that all went.
  ASSERT_TRUE(b.flow->wait_written([&](const auto& w) { return !w.empty() && number_of(w.back()) == 4999u; }));
  auto written = b.flow->written();
  // Numbers must rise but may skip, because packets were dropped while the queue was full.
  for (std::size_t i = 1; i < written.size(); ++i) ASSERT_LT(number_of(written[i - 1]), number_of(written[i]));
  // The count may have been taken while the writer held one batch, so up to 32 more packets than
  // counted can come out.
  EXPECT_GE(written.size(), queued);
  EXPECT_LE(written.size(), queued + 32);
  for (auto n : b.flow->batches()) EXPECT_LE(n, 32u);
  for (auto proto : b.flow->protocols()) ASSERT_EQ(proto, kProtocolIPv4);
}

// Over a flow that can, a packet goes to the system at once from the
// engine's memory; one it cannot take waits in the queue, and while
// anything waits there the next ones queue behind it, in order.
TEST(EngineCoreBridge, OutputIsWrittenAtOnceUnlessPacketsWait) {
  FakeBridge b;
  b.flow->write_now(true);
  b.start_ready();
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto p = numbered_packet(i);
    EngineCoreBridge::packet_output(p.data(), p.size(), 4, b.bridge.get());
    ASSERT_EQ(b.flow->written().size(), i + 1);  // already written when the call returns
  }
  b.flow->refuse_writes(true);
  // These 37 packets are more than one batch of 32, so the order must also hold from one batch to
  // the next.
  for (std::uint32_t i = 3; i < 40; ++i) {
    auto p = numbered_packet(i);
    EngineCoreBridge::packet_output(p.data(), p.size(), 4, b.bridge.get());
  }
  b.flow->refuse_writes(false);
  ASSERT_TRUE(b.flow->wait_written([](const auto& w) { return w.size() == 40; }));
  // The queue may or may not have drained fully by now, so packet 40 can go out directly or
  // through the queue. The test waits for it instead of expecting it on return.
  auto p = numbered_packet(40);
  EngineCoreBridge::packet_output(p.data(), p.size(), 4, b.bridge.get());
  ASSERT_TRUE(b.flow->wait_written([](const auto& w) { return w.size() == 41; }));
  auto written = b.flow->written();
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(number_of(written[i]), i);
  for (auto n : b.flow->batches()) EXPECT_LE(n, 32u);
}

// Packets the system vouches for go in through the engine's verified input.
TEST(EngineCoreBridge, ReadsTheSystemVouchesForAreNotSummedAgain) {
  FakeBridge b;
  b.start_ready();
  b.flow->inject(numbered_packet(1));
  // Turned on between the two packets, so both count as inputs but only the second as a verified
  // one.
  b.flow->verify_reads(true);
  b.flow->inject(numbered_packet(2));
  EXPECT_EQ(FakeEngine::inputs.load(), 2);
  EXPECT_EQ(FakeEngine::verified_inputs.load(), 1);
}

TEST(EngineCoreBridge, HundredPacketsGoOutAsThreeFullBatchesAndFour) {
  FakeBridge b;
  b.start_ready();
  // Refusing writes first lets all 100 packets gather before the flow accepts one; otherwise the
  // writer could send small batches as they arrive.
  b.flow->refuse_writes(true);
  for (std::uint32_t i = 0; i < 100; ++i) b.bridge->enqueueOutgoingPacket(numbered_packet(i), 4);
  b.flow->refuse_writes(false);
  ASSERT_TRUE(b.flow->wait_written([](const auto& w) { return w.size() == 100; }));
  // 100 = 3 × 32 + 4. The refused first batch must return to the front of the queue, which the
  // next check confirms with packet 0.
  EXPECT_EQ(b.flow->batches(), (std::vector<std::size_t>{32, 32, 32, 4}));
  EXPECT_EQ(number_of(b.flow->written().front()), 0u);
}

// Offloaded output is asked for only over a flow that writes it, and each
// packet's segment size stays with it through the queue, a refused batch
// included; an offloaded packet counts as one packet of the queue.
TEST(EngineCoreBridge, OffloadedOutputOnlyOverAFlowThatTakesItWithEachPacketsSegmentSize) {
  {
    // A flow without offload support gets the plain callback, and the offload one stays unset.
    FakeBridge plain;
    plain.start_ready();
    EXPECT_TRUE(FakeEngine::callback);
    EXPECT_FALSE(FakeEngine::offload_callback);
  }
  {
    // The engine is told the longest packet the flow's system takes.
    FakeBridge large;
    // The flow's abilities are set before the start because the callback and the size limit are
    // handed to the engine during it.
    large.flow->take_offloaded(true);
    large.flow->take_largest(256 * 1024);
    large.start_ready();
    EXPECT_EQ(FakeEngine::largest_offloaded, 256u * 1024);
  }
  FakeBridge b;
  b.flow->take_offloaded(true);
  b.start_ready();
  ASSERT_TRUE(FakeEngine::offload_callback);
  EXPECT_FALSE(FakeEngine::callback);
  // The limit when the flow names no larger one.
  EXPECT_EQ(FakeEngine::largest_offloaded, 65535u);
  b.flow->refuse_writes(true);
  std::vector<std::uint16_t> want;
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto p = numbered_packet(i);
    // Mixes plain packets with segmented ones: 0, 1401, 1402, 0, 1404 and so on. A size that
    // slipped to a neighbouring packet would show in the comparison with want.
    const std::uint32_t segment = i % 3 == 0 ? 0 : 1400 + i;
    FakeEngine::offload_callback(p.data(), p.size(), 4, segment, FakeEngine::context);
    want.push_back(std::uint16_t(segment));
  }
  // A segment size no virtio header carries, or an unknown IP version: dropped.
  auto p = numbered_packet(99);
  FakeEngine::offload_callback(p.data(), p.size(), 4, 65536, FakeEngine::context);
  FakeEngine::offload_callback(p.data(), p.size(), 5, 1448, FakeEngine::context);
  ASSERT_TRUE(b.flow->wait_write_calls(2));  // the first batch refused, and refused again
  // A refused batch is out of the queue while its write is tried, and back
  // in it between tries.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Exactly 40 also proves that the two bad packets above were dropped, since they would have made
  // it 42.
  while (b.bridge->pending_packet_count() != 40u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(b.bridge->pending_packet_count(), 40u);
  b.flow->refuse_writes(false);
  ASSERT_TRUE(b.flow->wait_written([](const auto& w) { return w.size() == 40; }));
  auto written = b.flow->written();
  for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(number_of(written[i]), i);
  EXPECT_EQ(b.flow->segments(), want);
  // Packets are batched by count, whatever their segment size: 40 = 32 + 8.
  EXPECT_EQ(b.flow->batches(), (std::vector<std::size_t>{32, 8}));
}

// A packet the engine hands in runs (headers, payload) is written from
// them at once where the flow can, and otherwise joined and queued with
// its segment size; runs that do not add up to the length are dropped.
TEST(EngineCoreBridge, OutputInPartsIsWrittenAtOnceOrJoinedAndQueued) {
  FakeBridge b;
  b.flow->take_offloaded(true);
  b.flow->write_now(true);
  b.start_ready();
  ASSERT_TRUE(FakeEngine::parts_callback);
  // Cuts a packet into 40 header bytes, the bytes up to split and the rest, so split must lie
  // between 40 and the packet's size. For the first packet the runs are 40, 60 and 2900 bytes,
  // together 3000.
  auto give = [](const Packet& p, std::size_t split) {
    const SkarnPacketPart parts[3] = {{p.data(), 40}, {p.data() + 40, split - 40}, {p.data() + split, p.size() - split}};
    FakeEngine::parts_callback(parts, 3, p.size(), 4, 1448, FakeEngine::context);
  };
  auto first = numbered_packet(0);
  first.resize(3000, 0x5a);
  give(first, 100);
  ASSERT_EQ(b.flow->written().size(), 1u);  // written when the call returns
  EXPECT_EQ(b.flow->written().front(), first);
  b.flow->refuse_writes(true);
  for (std::uint32_t i = 1; i < 5; ++i) {
    auto p = numbered_packet(i);
    // Length and fill byte both depend on i, so a packet joined wrongly shows up: packet 3 must
    // have 2003 bytes and end in 3.
    p.resize(2000 + i, std::uint8_t(i));
    give(p, 1000);
  }
  auto p = numbered_packet(99);
  // The runs add up to 30 while the stated length is 20, so the packet must be dropped. Otherwise
  // six packets would come out below instead of five.
  const SkarnPacketPart short_runs[2] = {{p.data(), 20}, {p.data() + 20, 10}};
  FakeEngine::parts_callback(short_runs, 2, p.size(), 4, 1448, FakeEngine::context);
  b.flow->refuse_writes(false);
  ASSERT_TRUE(b.flow->wait_written([](const auto& w) { return w.size() == 5; }));
  auto written = b.flow->written();
  for (std::uint32_t i = 1; i < 5; ++i) {
    EXPECT_EQ(number_of(written[i]), i);
    EXPECT_EQ(written[i].size(), 2000u + i);
    EXPECT_EQ(written[i].back(), std::uint8_t(i));
  }
  EXPECT_EQ(b.flow->segments(), (std::vector<std::uint16_t>(5, 1448)));
}

// Offloaded packets are bounded by bytes as well: while the system refuses
// writes, 200 packets of 60,000 bytes keep only the newest that fit in 4096
// packets of the MTU (a batch in its write may come back on top), in order.
TEST(EngineCoreBridge, OffloadedOutputQueueIsBoundedInBytes) {
  FakeBridge b;
  b.flow->take_offloaded(true);
  b.start_ready();
  ASSERT_TRUE(FakeEngine::offload_callback);
  b.flow->refuse_writes(true);
  constexpr std::size_t kSize = 60000;
  std::size_t most = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    auto p = numbered_packet(i);
    p.resize(kSize);
    FakeEngine::offload_callback(p.data(), p.size(), 4, 1448, FakeEngine::context);
    most = std::max(most, b.bridge->pending_packet_count());
  }
  // Whole packets of 60,000 bytes that fit within the byte limit. It is far fewer than the packet
  // limit allows, so here the bytes are what bounds the queue.
  const std::size_t fit = EngineCoreBridge::kQueueByteLimit / kSize;
  EXPECT_LE(most, fit + EngineCoreBridge::kBatchSize);
  EXPECT_GE(most, fit);
  const auto queued = b.bridge->pending_packet_count();
  b.flow->refuse_writes(false);
  ASSERT_TRUE(b.flow->wait_written([&](const auto& w) { return w.size() >= queued; }));
  auto written = b.flow->written();
  for (std::size_t i = 1; i < written.size(); ++i) ASSERT_LT(number_of(written[i - 1]), number_of(written[i]));
  // The oldest packets make room for new ones, so the last one handed in has to survive.
  EXPECT_EQ(number_of(written.back()), 199u);
}

TEST(EngineCoreBridge, StopEmptiesTheQueueAndEndsTheReadLoop) {
  testing::CapturedLog log;
  FakeBridge b;
  b.start_ready();
  ASSERT_TRUE(b.flow->read_armed());
  // Shows that the read loop works before the stop, so the unchanged count of 1 afterwards means
  // something.
  b.flow->inject(numbered_packet(1));
  EXPECT_EQ(FakeEngine::inputs.load(), 1);
  b.flow->refuse_writes(true);
  b.bridge->enqueueOutgoingPacket(numbered_packet(2), 4);
  auto handle = b.bridge->stopCore();
  ASSERT_TRUE(handle);
  // The queue is already empty when stopCore returns, without waiting for the engine to finish.
  EXPECT_EQ(b.bridge->pending_packet_count(), 0u);
  EXPECT_FALSE(b.bridge->stopCore());  // a second stop finds nothing
  b.flow->inject(numbered_packet(3));  // completes the armed read after the stop
  EXPECT_EQ(FakeEngine::inputs.load(), 1);
  EXPECT_FALSE(b.flow->read_armed());
  // The worker logs its stop while ending, so the log is checked only after completion.
  handle->completion->wait();
  EXPECT_TRUE(log.contains("stage=engineWorker stopped generation=1"));
  // Packet 2 was queued while writes were refused, and the stop discarded it instead of sending it
  // late.
  EXPECT_TRUE(b.flow->written().empty());
}

TEST(EngineCoreBridge, EngineFailureWhileWaitingCarriesTheWholeText) {
  testing::CapturedLog log;
  FakeBridge b;
  ASSERT_TRUE(b.start().ok());
  // The fake was not told to become ready, so the crash below hits a start that is still waiting.
  ASSERT_TRUE(FakeEngine::wait_running(true));
  // 7 + 693 makes 700 characters, longer than the part that goes into the log.
  const std::string text = "Error: " + std::string(693, 'x');
  FakeEngine::crash(text);
  auto f = b.done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto error = f.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "engineFailed");
  EXPECT_EQ(error->description, "The protocol engine failed: " + text);
  // The log keeps the last 500 characters: substr(200) leaves 500 and must appear, substr(199)
  // leaves 501 and must not. The error handed to the caller above still has all 700.
  EXPECT_TRUE(log.contains("errorTail=" + text.substr(200) ));
  EXPECT_FALSE(log.contains("errorTail=" + text.substr(199)));
  EXPECT_TRUE(log.contains("stage=engineLifecycle retiredUnexpectedly generation=1"));
}

TEST(EngineCoreBridge, EngineEndingAfterStartupIsReported) {
  FakeBridge b;
  std::promise<kit::Error> died;
  // Set before the start, so no stop can slip past it. Once startup has completed, its callback is
  // used up and a later end of the engine is reported here instead.
  b.bridge->setUnexpectedStopHandler([&](kit::Error e) { died.set_value(std::move(e)); });
  b.start_ready();
  FakeEngine::crash(std::string());
  auto f = died.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().code, "engineStoppedUnexpectedly");
}

}  // namespace
}  // namespace corvane::tunnel
