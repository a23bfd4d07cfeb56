// The engine's blob writers do not exist in the tree yet, so these readers
// are checked against blobs built here byte by byte from the format.
#include "kit/codecs/engine_blob_codecs.h"

#include <gtest/gtest.h>

#include "kit/codecs/close_request_codec.h"

namespace kit {
namespace {

// One connection record for the writer below. The list of texts has a free length because QVT1
// needs four and the later versions six; the writer emits whatever it is given.
struct Conn {
  std::uint8_t network;
  std::uint16_t port;
  std::uint64_t up, down, start;
  std::vector<std::string> texts;
};

// The third counter is written for version 3 only, so a test can set it and check that older blobs
// lack it.
struct Flow {
  std::uint64_t a, b, c;
  std::string t1, t2, chain;
};

// A telemetry blob of version 0 to 3 ("QVT1" to "QVT4").
Bytes telemetry_blob(int version, const std::vector<Conn>& conns, const std::vector<Flow>& flows, std::uint64_t extra) {
  ByteWriter w;
  w.raw("QVT");
  w.u8(static_cast<std::uint8_t>('1' + version));
  // These five header values are the same in every blob; the tests below compare against them.
  for (std::uint64_t v : {100, 200, 3000, 4000, 5000}) w.u64(v);
  w.u32(static_cast<std::uint32_t>(conns.size()));
  for (const auto& c : conns) {
    w.u8(c.network);
    w.u8(0);
    w.u16(c.port);
    w.u64(c.up);
    w.u64(c.down);
    w.u64(c.start);
    // All lengths go out before the first text, and they count bytes: an arrow takes three, so "x
    // → y" has length 7.
    for (const auto& t : c.texts) w.u32(static_cast<std::uint32_t>(t.size()));
    for (const auto& t : c.texts) w.raw(t);
  }
  if (version >= 2) {
    // Callers may pass an extra value for any version, but below 3 it is left out.
    if (version == 3) w.u64(extra);
    w.u32(static_cast<std::uint32_t>(flows.size()));
    for (const auto& f : flows) {
      w.u64(f.a);
      w.u64(f.b);
      if (version == 3) w.u64(f.c);
      w.u32(static_cast<std::uint32_t>(f.t1.size()));
      w.u32(static_cast<std::uint32_t>(f.t2.size()));
      w.u32(static_cast<std::uint32_t>(f.chain.size()));
      w.raw(f.t1);
      w.raw(f.t2);
      w.raw(f.chain);
    }
  }
  return w.take();
}

TEST(TelemetryCodec, ReadsEveryVersion) {
  Conn tcp{1, 443, 10, 20, 1700000000000ull, {"example.com", "DOMAIN-SUFFIX", "example.com", "c → b → a", "", "/usr/bin/curl"}};
  Conn udp{2, 53, 1, 2, 0, {"8.8.8.8", "MATCH", "", "DIRECT", "id", ""}};
  Flow flow{7, 8, 9, "first", "second", "x → y"};

  // The blob stops after the flows, which QVT4 allows when no listener is down.
  auto v4 = NetworkTelemetryCodec::decode(telemetry_blob(3, {tcp, udp}, {flow}, 42));
  ASSERT_TRUE(v4.ok()) << v4.error().description;
  EXPECT_EQ(v4->uploadRate, 100u);
  EXPECT_EQ(v4->engineMemoryBytes, 5000u);
  EXPECT_EQ(v4->extraValue, 42u);
  ASSERT_EQ(v4->connections.size(), 2u);
  EXPECT_EQ(v4->connections[0], (ConnectionTelemetry{NetworkTelemetryTransport::tcp, "example.com", 443, 10, 20,
                                                     1700000000000ull, "DOMAIN-SUFFIX", "example.com", "c → b → a", "",
                                                     "/usr/bin/curl"}));
  EXPECT_EQ(v4->connections[1].transport, NetworkTelemetryTransport::udp);
  EXPECT_EQ(v4->flows, (std::vector<FlowTelemetry>{{7, 8, 9, "first", "second", "x → y"}}));

  auto v3 = NetworkTelemetryCodec::decode(telemetry_blob(2, {tcp}, {flow}, 0));
  ASSERT_TRUE(v3.ok());
  EXPECT_EQ(v3->flows[0].third, 0u);  // only QVT4 carries it
  // Below version 2 the writer emits no flow section, not even a zero count, so the blob ends with
  // the connections.
  auto v2 = NetworkTelemetryCodec::decode(telemetry_blob(1, {tcp}, {}, 0));
  ASSERT_TRUE(v2.ok());
  EXPECT_TRUE(v2->flows.empty());
  Conn four_texts = tcp;
  // QVT1 expects four texts. With all six written, the decoder would take the fifth length for the
  // start of the first text.
  four_texts.texts.resize(4);
  auto v1 = NetworkTelemetryCodec::decode(telemetry_blob(0, {four_texts}, {}, 0));
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->connections[0].sourceExecutablePath, "");
  NetworkTelemetrySnapshot empty;
  empty.uploadRate = 100;
  empty.downloadRate = 200;
  empty.uploadTotal = 3000;
  empty.downloadTotal = 4000;
  empty.engineMemoryBytes = 5000;
  // Comparing the whole snapshot also catches a field that was filled without any data for it.
  EXPECT_EQ(*NetworkTelemetryCodec::decode(telemetry_blob(3, {}, {}, 0)), empty);
}

TEST(TelemetryCodec, RefusesDamagedBlobs) {
  Conn tcp{1, 443, 10, 20, 1, {"a", "b", "c", "d", "e", "f"}};
  auto good = telemetry_blob(3, {tcp}, {{1, 2, 3, "x", "y", "z"}}, 5);
  // Every proper prefix has to fail, from no bytes to one short. This works because the blob ends
  // in a required flow text, so no cut falls on a point where it could validly end.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(NetworkTelemetryCodec::decode(ByteView(good).first(cut)).ok()) << cut;
  auto trailing = good;
  // In QVT4 a byte after the flows begins the listener section, so this one fails as a count that
  // is too short.
  trailing.push_back(0);
  EXPECT_FALSE(NetworkTelemetryCodec::decode(trailing).ok());
  Conn bad_network = tcp;
  // Only 1 and 2 are networks.
  bad_network.network = 3;
  EXPECT_FALSE(NetworkTelemetryCodec::decode(telemetry_blob(3, {bad_network}, {}, 0)).ok());
  Conn bad_text = tcp;
  // The byte 0xFF occurs nowhere in UTF-8. The length is correct, so it is the encoding check that
  // refuses.
  bad_text.texts[0] = "\xff";
  EXPECT_FALSE(NetworkTelemetryCodec::decode(telemetry_blob(3, {bad_text}, {}, 0)).ok());
  // One connection above the limit of 128, each of them well formed.
  EXPECT_FALSE(NetworkTelemetryCodec::decode(telemetry_blob(3, std::vector<Conn>(129, tcp), {}, 0)).ok());
  auto wrong = good;
  // Index 3 holds the version digit, and '5' is just past the last known one.
  wrong[3] = '5';
  EXPECT_FALSE(NetworkTelemetryCodec::decode(wrong).ok());
}

TEST(CloseRequestCodec, WritesTheEngineLayoutAndKeepsItsBounds) {
  // Kind 2: network, host, port, start time.
  auto one = ConnectionCloseRequestCodec::encode(
      {ConnectionCloseRequest::Connection{NetworkTelemetryTransport::udp, "ab", 53, 0x0102030405060708ull}});
  ASSERT_TRUE(one.ok());
  // After the magic and the kind come network 2, the host length in two bytes, the host, the port
  // in two bytes and the start time in eight, high byte first.
  EXPECT_EQ(*one, (Bytes{'Q', 'V', 'C', '1', 2, 2, 0, 2, 'a', 'b', 0, 53, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(*ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::all()), (Bytes{'Q', 'V', 'C', '1', 0}));
  auto app = ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::closing({{"", "/bin/x"}}));
  // One application takes kind 1 with no count: the empty identifier is only its length 0, and the
  // path follows length 6.
  EXPECT_EQ(*app, (Bytes{'Q', 'V', 'C', '1', 1, 0, 0, 0, 6, '/', 'b', 'i', 'n', '/', 'x'}));

  std::vector<ConnectionCloseRequest> requests = {
      ConnectionCloseRequest::all(), ConnectionCloseRequest::proxy("node-a"),
      ConnectionCloseRequest::closing({{"id", "/a"}}), ConnectionCloseRequest::closing({{"id", "/a"}, {"", "/b"}}),
      ConnectionCloseRequest::connection(
          {NetworkTelemetryTransport::tcp, "example.com", 443, 1, 2, 99, "", "", "", "", ""})};
  // The connection request is built from a whole telemetry record, but only network, host, port
  // and start time are part of it.
  for (const auto& r : requests) EXPECT_EQ(*ConnectionCloseRequestCodec::decode(*ConnectionCloseRequestCodec::encode(r)), r);

  EXPECT_TRUE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 0}));
  // Kind 0 has no body, so one more byte makes it invalid; without the kind byte, as in the next
  // case, the magic alone is not enough.
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 0, 0}));
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1'}));
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 3, 0, 0}));
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 4, 0, 0}));
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 5}));
  // The size is right for an empty host, with 1 byte of network, 2 of length, 2 of port and 8 of
  // start time, but the network is 3.
  EXPECT_FALSE(ConnectionCloseRequestCodec::isValid(Bytes{'Q', 'V', 'C', '1', 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A request out of bounds is refused with an error code on the sending side and is not cut down
  // to fit.
  EXPECT_EQ(ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::closing(std::vector<ConnectionCloseApp>(65))).error().code,
            "invalidCloseRequest");
  EXPECT_EQ(ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::proxy("")).error().code, "invalidCloseRequest");
  EXPECT_EQ(ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::proxy(std::string(5000, 'x'))).error().code,
            "invalidCloseRequest");
}

TEST(EngineBlobs, DiagnosticsSelectorAndLatency) {
  ByteWriter d;
  d.raw("QVD1");
  d.u32(12);
  // Counter i holds ten times i, so a value names its slot: 110 comes from slot 11 and 60 from
  // slot 6.
  for (std::uint64_t i = 0; i < 12; ++i) d.u64(i * 10);
  auto diag = decode_data_plane_diagnostics(d.bytes());
  ASSERT_TRUE(diag.ok());
  EXPECT_EQ(diag->fakeIPReverseLookupFailures(), 110u);
  EXPECT_EQ(diag->tcpBindFailures(), 60u);
  // The size must be exact; 103 of 104 bytes already fail.
  EXPECT_FALSE(decode_data_plane_diagnostics(ByteView(d.bytes()).first(103)).ok());

  // Builds a blob with the fixed members "a" and "b", so only the index varies between the cases.
  auto selector = [](std::uint32_t index) {
    ByteWriter w;
    w.raw("QVS1");
    w.u32(index);
    w.u32(2);
    w.text32("a");
    w.text32("b");
    return w.take();
  };
  EXPECT_EQ(*decode_selector_snapshot(selector(1)), (ProxySelectionState{"b", {"a", "b"}}));
  EXPECT_EQ(*decode_selector_snapshot(selector(0xFFFFFFFF)), (ProxySelectionState{std::nullopt, {"a", "b"}}));
  // Two is the first index past the two members. It must be an error and not be read as no
  // selection.
  EXPECT_FALSE(decode_selector_snapshot(selector(2)).ok());

  ByteWriter l;
  l.raw("QVL1");
  l.u32(2);
  l.text32("a");
  l.u32(25);
  l.text32("b");
  l.u32(0xFFFFFFFF);
  EXPECT_EQ(*decode_latency_results(l.bytes()), (ProxyLatencyState{{{"a", 25}, {"b", std::nullopt}}}));
  // The missing byte belongs to the last delay, which is required even for a failed test.
  EXPECT_FALSE(decode_latency_results(ByteView(l.bytes()).first(l.size() - 1)).ok());
}

}  // namespace
}  // namespace kit
