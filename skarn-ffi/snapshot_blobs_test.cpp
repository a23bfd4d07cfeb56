/*
 * Checks the blob writers, the close-request decoder and the output-buffer convention on
 * hand-built values, with no engine running. Snapshot data goes through an encode function, comes
 * back through the readers in skarn-ffi/testing and is compared field by field, so a layout change
 * needs the matching reader changed too. Close requests take the opposite path: literal bytes go
 * in and a filter, or none, comes out. The tests share no state; the two telemetry tests each
 * start from a fresh sample_snapshot.
 */
#include "skarn-ffi/snapshot_blobs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn-ffi/testing/blob_reader.h"

namespace skarn::ffi {
namespace {

using testing::read_latency;
using testing::read_selector;
using testing::read_telemetry;
using Bytes = std::vector<std::uint8_t>;

TEST(StatusTexts, KnownAndUnknownCodes) {
  EXPECT_STREQ(flow_status_message(0), "success");
  EXPECT_STREQ(flow_status_message(6), "bounded flow limit exceeded");
  // 10 lies in the gap between the last consecutive status, 9, and 255, so it must get the
  // fallback text.
  EXPECT_STREQ(flow_status_message(10), "unknown flow engine status");
  EXPECT_STREQ(flow_status_message(255), "internal flow engine error");
}

TEST(SelectorBlob, SelectedIndexAndBounds) {
  auto blob = encode_selector_snapshot({"a", "b", "b"}, std::string("b"));
  ASSERT_TRUE(blob);
  auto s = read_selector(*blob);
  EXPECT_EQ(s.selected, 1u);  // the first equal name
  EXPECT_EQ(s.members, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(read_selector(*encode_selector_snapshot({"a"}, std::nullopt)).selected, 0xFFFFFFFFu);
  // Names match byte for byte, so "A" does not find "a". An unlisted selection still yields a
  // whole blob, with the same index as no selection.
  EXPECT_EQ(read_selector(*encode_selector_snapshot({"a"}, std::string("A"))).selected, 0xFFFFFFFFu);

  // The name bound is inclusive: 1024 bytes pass. One name of 1025, or an empty one, refuses the
  // whole blob rather than being skipped.
  EXPECT_TRUE(encode_selector_snapshot({std::string(1024, 'x')}, std::nullopt));
  EXPECT_FALSE(encode_selector_snapshot({"a", std::string(1025, 'x')}, std::nullopt));
  EXPECT_FALSE(encode_selector_snapshot({""}, std::nullopt));
  EXPECT_FALSE(encode_selector_snapshot(std::vector<std::string>(4097, "m"), std::nullopt));
  // 1100 names of 1000 bytes pass the count bound but not the 1 MiB one.
  EXPECT_FALSE(encode_selector_snapshot(std::vector<std::string>(1100, std::string(1000, 'n')), std::nullopt));
}

TEST(LatencyBlob, FailedTestsCarryAllOnes) {
  auto blob = encode_latency_results({{"fast", 12}, {"down", std::nullopt}});
  ASSERT_TRUE(blob);
  auto records = read_latency(*blob);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (std::pair<std::string, std::uint32_t>{"fast", 12}));
  EXPECT_EQ(records[1], (std::pair<std::string, std::uint32_t>{"down", 0xFFFFFFFFu}));
  EXPECT_FALSE(encode_latency_results({{std::string(1025, 'x'), 1}}));
}

TEST(DiagnosticsBlob, TwelveCountersInOrder) {
  std::uint64_t values[12];
  // Each counter carries its index in both the low bits and from bit 40 up: 3 becomes
  // 0x30000000003. A swapped pair or a value cut to 32 bits therefore shows.
  for (int i = 0; i < 12; ++i) values[i] = std::uint64_t(i) << 40 | std::uint64_t(i);
  Bytes blob = encode_diagnostics(values);
  // 4 bytes of magic, 4 of count and 12 counters of 8 bytes make 104.
  ASSERT_EQ(blob.size(), 104u);
  testing::BlobReader r{blob};
  EXPECT_EQ(r.raw(4), "QVD1");
  EXPECT_EQ(r.u32(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r.u64(), values[i]) << i;
}

TEST(TelemetryText, NulReplacedCutAtCharacterAndChainReversed) {
  // The explicit length 3 keeps the text past its NUL. The expected literal is split before "b"
  // because b is a hex digit and would otherwise be taken into the \xBD escape.
  EXPECT_EQ(clean_text(std::string("a\0b", 3), 100), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(clean_text(std::string(200, 'r'), 128), std::string(128, 'r'));
  // "é" is two bytes: with 127 ASCII bytes before it, byte 128 would split it.
  std::string split = std::string(127, 'r') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clean_text(split, 128), std::string(127, 'r'));
  EXPECT_EQ(chain_text({"a", "b", "c"}), "c \xE2\x86\x92 b \xE2\x86\x92 a");
  EXPECT_EQ(chain_text({}), "");
}

// Numbers that are checked against each other differ, so two fields written in the wrong order
// cannot pass. The snapshot's counter 9 and the flow's activity 7 differ for the same reason.
app::dispatcher::TelemetrySnapshot sample_snapshot() {
  app::dispatcher::TelemetrySnapshot s;
  s.upload_speed = 1;
  s.download_speed = 2;
  s.upload_total = 3;
  s.download_total = 4;
  s.memory = 5;
  s.activity_counter = 9;
  app::dispatcher::TelemetryConnection c;
  c.network = session::Network::Udp;
  c.host = "example.org";
  c.port = 443;
  c.upload = 10;
  c.download = 20;
  c.start_millis = 1700000000000;
  c.rule = "DomainSuffix";
  c.rule_payload = "org";
  c.chain = {"DIRECT", "GLOBAL"};
  c.signing_identifier = "com.example.app";
  c.executable_path = "/usr/bin/app";
  s.connections.push_back(c);
  app::dispatcher::TelemetryFlow f;
  // The chain is stored first hop first, here and in the connection; the blob is expected to show
  // it reversed, as GLOBAL → DIRECT.
  f.key = {"com.example.app", "/usr/bin/app", {"DIRECT", "GLOBAL"}};
  f.upload = 100;
  f.download = 200;
  f.total = 300;
  f.activity = 7;
  s.flows.push_back(f);
  return s;
}

TEST(TelemetryBlob, EachVersionCarriesItsParts) {
  const auto s = sample_snapshot();
  for (unsigned v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    auto blob = encode_telemetry(s, v);
    ASSERT_TRUE(blob);
    auto t = read_telemetry(*blob);
    EXPECT_EQ(t.version, int(v));
    EXPECT_EQ(t.up_rate, 1u);
    EXPECT_EQ(t.down_rate, 2u);
    EXPECT_EQ(t.up_total, 3u);
    EXPECT_EQ(t.down_total, 4u);
    EXPECT_EQ(t.memory, 5u);
    ASSERT_EQ(t.connections.size(), 1u);
    const auto& c = t.connections[0];
    EXPECT_EQ(c.network, 2);
    EXPECT_EQ(c.reserved, 0);
    EXPECT_EQ(c.port, 443);
    EXPECT_EQ(c.upload, 10u);
    EXPECT_EQ(c.download, 20u);
    EXPECT_EQ(c.start, 1700000000000u);
    std::vector<std::string> texts{"example.org", "DomainSuffix", "org", "GLOBAL \xE2\x86\x92 DIRECT"};
    // Version 0 carries four texts per connection; later versions append the application's two
    // after them, so the first four keep their places.
    if (v >= 1) texts.insert(texts.end(), {"com.example.app", "/usr/bin/app"});
    EXPECT_EQ(c.texts, texts);
    // The reader leaves the counter at 0 for versions that do not carry it.
    EXPECT_EQ(t.extra, v == 3 ? 9u : 0u);
    ASSERT_EQ(t.flows.size(), v >= 2 ? 1u : 0u);
    if (v >= 2) {
      EXPECT_EQ(t.flows[0].first, 100u);
      EXPECT_EQ(t.flows[0].second, 200u);
      EXPECT_EQ(t.flows[0].third, v == 3 ? 7u : 0u);  // the activity number
      EXPECT_EQ(t.flows[0].texts,
                (std::vector<std::string>{"com.example.app", "/usr/bin/app", "GLOBAL \xE2\x86\x92 DIRECT"}));
    }
  }
}

TEST(TelemetryBlob, ConnectionBoundRefusesFlowBoundShortens) {
  auto s = sample_snapshot();
  s.connections.assign(129, s.connections[0]);
  EXPECT_FALSE(encode_telemetry(s, 0));
  s.connections.resize(128);
  EXPECT_TRUE(encode_telemetry(s, 0));

  // Flows past 256, or past 1 MiB, are left out silently.
  auto f = s.flows[0];
  // With no connections the blob stays far below 1 MiB, so only the count bound can shorten 300
  // flows to 256.
  s.connections.clear();
  s.flows.assign(300, f);
  EXPECT_EQ(read_telemetry(*encode_telemetry(s, 3)).flows.size(), 256u);
  f.key.chain = std::vector<std::string>(1, std::string(1024, 'c'));
  f.key.signing_identifier = std::string(512, 's');
  f.key.executable_path = std::string(512, 'p');
  s.connections.assign(128, sample_snapshot().connections[0]);
  for (auto& c : s.connections) {  // about 4.3 KB each
    c.host = c.rule_payload = std::string(1024, 'q');
    c.chain = {std::string(1024, 'c')};
    c.signing_identifier = c.executable_path = std::string(512, 'a');
  }
  // The long texts alone fill the limit: 128 connections of 4096 bytes and 256 flows of 2048 are
  // 524288 each, together 1048576. Counters and the remaining fields come on top, so some flows
  // must go while every connection stays.
  s.flows.assign(256, f);
  auto blob = encode_telemetry(s, 3);
  ASSERT_TRUE(blob);
  EXPECT_LE(blob->size(), 1u << 20);
  auto t = read_telemetry(*blob);
  // Shortening drops only the flows that do not fit, not the whole section.
  EXPECT_GT(t.flows.size(), 0u);
  EXPECT_LT(t.flows.size(), 256u);
}

// Prepends the magic, so each case below lists just the kind byte and its body.
Bytes qvc(std::initializer_list<std::uint8_t> tail) {
  Bytes b{'Q', 'V', 'C', '1'};
  b.insert(b.end(), tail);
  return b;
}

TEST(CloseRequest, LayoutsAndRefusals) {
  using Kind = app::control::ConnectionFilter::Kind;
  auto decode = [](const Bytes& b) { return decode_close_connections_request(b.data(), b.size()); };

  ASSERT_TRUE(decode(qvc({0})));
  EXPECT_EQ(decode(qvc({0}))->kind, Kind::All);
  // Lengths are two bytes, high byte first: 0, 2 announces "id", and the closing 0, 0 is an empty
  // executable path, which is accepted.
  auto app = decode(qvc({1, 0, 2, 'i', 'd', 0, 0}));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->kind, Kind::Application);
  EXPECT_EQ(app->apps[0].signing_identifier, "id");
  EXPECT_EQ(app->apps[0].executable_path, "");
  // After network 1 and the host come the port, 0x01BB = 443, and an eight-byte start time, 0x3039
  // = 12345.
  auto one = decode(qvc({2, 1, 0, 1, 'h', 0x01, 0xBB, 0, 0, 0, 0, 0, 0, 0x30, 0x39}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, Kind::Connection);
  EXPECT_EQ(one->network, session::Network::Tcp);
  EXPECT_EQ(one->host, "h");
  EXPECT_EQ(one->port, 443);
  EXPECT_EQ(one->start_millis, 12345u);
  auto chain = decode(qvc({3, 0, 1, 'X'}));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->chain_member, "X");
  // Count 2, then a pair of two empty texts, then "a" with an empty path. The empty pair still
  // counts.
  auto apps = decode(qvc({4, 0, 2, 0, 0, 0, 0, 0, 1, 'a', 0, 0}));
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->apps.size(), 2u);

  // All 65 pairs are present, four zero bytes each, so the request is refused for its count and
  // not for being cut short.
  Bytes sixty_five = qvc({4, 0, 65});
  for (int i = 0; i < 65; ++i) sixty_five.insert(sixty_five.end(), {0, 0, 0, 0});
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"magic alone", qvc({})},
      {"bytes after kind 0", qvc({0, 0})},
      {"wrong magic", Bytes{'Q', 'V', 'C', '2', 0}},
      {"unknown kind", qvc({5})},
      {"kind 1 cut short", qvc({1, 0, 2, 'i'})},
      {"kind 2 network 3", qvc({2, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"kind 2 without the start time", qvc({2, 1, 0, 0, 0, 1})},
      {"kind 3 empty", qvc({3, 0, 0})},
      {"kind 3 invalid UTF-8", qvc({3, 0, 1, 0xFF})},
      {"kind 4 count 0", qvc({4, 0, 0})},
      {"kind 4 count 65", sixty_five},
      {"kind 4 fewer pairs than counted", qvc({4, 0, 2, 0, 0, 0, 0})},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(decode(bytes)) << what;
  Bytes too_long = qvc({3, 0x0F, 0xFB});
  too_long.resize(4097, 'x');
  EXPECT_FALSE(decode(too_long));
  // Five bytes is the length of a valid kind 0 request, so the size alone cannot cause this
  // refusal; the null pointer must.
  EXPECT_FALSE(decode_close_connections_request(nullptr, 5));
}

TEST(OutputConvention, SizeQueryNullDestinationAndShortBuffer) {
  Bytes blob(10, 7);
  // 99 is a marker: reading 10 afterwards proves the size query wrote the length.
  std::size_t len = 99;
  EXPECT_EQ(deliver_blob(blob, nullptr, 0, &len), 0u);
  EXPECT_EQ(len, 10u);
  // A null destination is refused even though the stated capacity would hold the blob.
  EXPECT_EQ(deliver_blob(blob, nullptr, 10, &len), 1u);
  std::uint8_t out[16] = {};
  EXPECT_EQ(deliver_blob(blob, out, 9, &len), 6u);
  EXPECT_EQ(out[0], 0);  // nothing copied
  EXPECT_EQ(deliver_blob(blob, out, 16, &len), 0u);
  EXPECT_EQ(len, 10u);
  // Index 9 is the last of the ten bytes, so the copy reached the end.
  EXPECT_EQ(out[9], 7);
}

}  // namespace
}  // namespace skarn::ffi
