// The byte formats read blobs the engine itself wrote, and the engine reads
// the close requests written here: the two sides were written apart, so
// this is where a drift between them shows.
#include <gtest/gtest.h>

#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/engine_blob_codecs.h"
#include "skarn-ffi/snapshot_blobs.h"

namespace kit {
namespace {

namespace ffi = skarn::ffi;

// Only refers to the blob's bytes. A temporary blob passed straight into a decoder lives until
// that full expression ends, which is long enough because the results hold their own strings.
ByteView view(const ffi::Blob& blob) { return ByteView(blob.data(), blob.size()); }

TEST(EngineBlobOracle, TelemetryOfEveryVersion) {
  // The six header values are all different, so two fields swapped between writer and reader would
  // show.
  skarn::app::dispatcher::TelemetrySnapshot s;
  s.upload_speed = 1;
  s.download_speed = 2;
  s.upload_total = 3;
  s.download_total = 4;
  s.memory = 5;
  s.activity_counter = 6;
  skarn::app::dispatcher::TelemetryConnection c;
  c.network = skarn::session::Network::Udp;
  c.host = "example.org";
  c.port = 53;
  c.upload = 7;
  c.download = 8;
  c.start_millis = 1700000000123;
  c.rule = "Match";
  // The engine holds the chain in the opposite order to the text: DIRECT, GLOBAL is written as
  // GLOBAL, an arrow, DIRECT. The escaped bytes in the checks below are that arrow in UTF-8.
  c.chain = {"DIRECT", "GLOBAL"};
  c.signing_identifier = "org.example";
  c.executable_path = "/usr/bin/example";
  s.connections.push_back(c);
  skarn::app::dispatcher::TelemetryFlow f;
  f.key = {"org.example", "/usr/bin/example", {"DIRECT", "GLOBAL"}};
  f.upload = 9;
  f.download = 10;
  f.activity = 6;
  s.flows.push_back(f);

  // Versions count from zero on the engine's side too, so v = 0 asks for "QVT1".
  for (unsigned v = 0; v < 4; ++v) {
    SCOPED_TRACE(v);
    auto blob = ffi::encode_telemetry(s, v);
    ASSERT_TRUE(blob);
    auto decoded = NetworkTelemetryCodec::decode(view(*blob));
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    const auto& t = decoded.value();
    EXPECT_EQ(t.uploadRate, 1u);
    EXPECT_EQ(t.downloadTotal, 4u);
    EXPECT_EQ(t.engineMemoryBytes, 5u);
    // The engine's activity counter arrives as the extra value, and only with QVT4; before that
    // the field keeps its zero.
    EXPECT_EQ(t.extraValue, v == 3 ? 6u : 0u);
    ASSERT_EQ(t.connections.size(), 1u);
    EXPECT_EQ(t.connections[0].transport, NetworkTelemetryTransport::udp);
    EXPECT_EQ(t.connections[0].destination, "example.org");
    EXPECT_EQ(t.connections[0].destinationPort, 53);
    EXPECT_EQ(t.connections[0].startedAtUnixMilliseconds, 1700000000123u);
    EXPECT_EQ(t.connections[0].chain, "GLOBAL \xE2\x86\x92 DIRECT");
    // QVT1 has no source texts, so the path is empty there although the engine's record has one.
    EXPECT_EQ(t.connections[0].sourceExecutablePath, v >= 1 ? "/usr/bin/example" : "");
    ASSERT_EQ(t.flows.size(), v >= 2 ? 1u : 0u);
    if (v >= 2) {
      EXPECT_EQ(t.flows[0].first, 9u);
      EXPECT_EQ(t.flows[0].second, 10u);
      // The flow's activity is the third counter, which QVT3 does not carry.
      EXPECT_EQ(t.flows[0].third, v == 3 ? 6u : 0u);
      EXPECT_EQ(t.flows[0].firstText, "org.example");
      EXPECT_EQ(t.flows[0].chain, "GLOBAL \xE2\x86\x92 DIRECT");
    }
  }
}

// A listener that could not bind reaches the host with its port, error
// number and reason; only "QVT4" carries it, and the older versions and a
// record without one stay as they were.
TEST(EngineBlobOracle, FailedListenersRideTheNewestTelemetry) {
  skarn::app::dispatcher::TelemetrySnapshot s;
  // Encoded before any listener is added, as the baseline for the comparisons below.
  auto plain = ffi::encode_telemetry(s, 3);
  s.failed_listeners.push_back({"VESK-MIXED-IN", "127.0.0.1", 7890, 98, "Address already in use"});
  s.failed_listeners.push_back({"socks-in", "::1", 7891, 0, "other failure"});
  for (unsigned v = 0; v < 3; ++v) {
    SCOPED_TRACE(v);
    auto decoded = NetworkTelemetryCodec::decode(view(*ffi::encode_telemetry(s, v)));
    ASSERT_TRUE(decoded.ok());
    // If an older version did carry listeners, the decoder would refuse them as trailing bytes, so
    // the ok above matters as much as the empty list.
    EXPECT_TRUE(decoded->failedListeners.empty());
  }
  auto blob = ffi::encode_telemetry(s, 3);
  ASSERT_TRUE(blob && plain);
  // The listeners may only be appended: every byte of the plain blob must stand unchanged at the
  // front.
  EXPECT_TRUE(std::equal(plain->begin(), plain->end(), blob->begin()));
  auto decoded = NetworkTelemetryCodec::decode(view(*blob));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  // The second listener has error number 0, which is a valid record; only a listener count of zero
  // is refused.
  EXPECT_EQ(decoded->failedListeners,
            (std::vector<FailedListenerTelemetry>{{"VESK-MIXED-IN", "127.0.0.1", 7890, 98, "Address already in use"},
                                                  {"socks-in", "::1", 7891, 0, "other failure"}}));
  // Starts one byte past the plain length, because a cut exactly there leaves a valid blob without
  // listeners. Every cut inside the section must fail.
  for (std::size_t cut = plain->size() + 1; cut < blob->size(); ++cut)
    EXPECT_FALSE(NetworkTelemetryCodec::decode(view(*blob).first(cut)).ok()) << cut;
}

TEST(EngineBlobOracle, SelectorLatencyAndDiagnostics) {
  // The engine is given the selected name and writes an index, here 1 for "REJECT"; the decoder
  // turns it back into the name.
  auto selector = decode_selector_snapshot(view(*ffi::encode_selector_snapshot({"DIRECT", "REJECT"}, "REJECT")));
  ASSERT_TRUE(selector.ok());
  EXPECT_EQ(selector.value().members, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(selector.value().selected, std::optional<std::string>("REJECT"));

  // A test without a delay travels as 0xFFFFFFFF and has to come back as no value, not as a huge
  // delay.
  auto latency = decode_latency_results(view(*ffi::encode_latency_results({{"DIRECT", 3}, {"REJECT", std::nullopt}})));
  ASSERT_TRUE(latency.ok());
  ASSERT_EQ(latency.value().results.size(), 2u);
  EXPECT_EQ(latency.value().results[0].delayMilliseconds, std::optional<std::uint32_t>(3));
  EXPECT_EQ(latency.value().results[1].delayMilliseconds, std::nullopt);

  // The last three of the twelve counters are left at zero. The 4 in slot 0 and the 2 in slot 8
  // check that both sides count the slots alike.
  std::uint64_t counters[12] = {4, 0, 0, 0, 0, 0, 0, 0, 2};
  auto diag = decode_data_plane_diagnostics(view(ffi::encode_diagnostics(counters)));
  ASSERT_TRUE(diag.ok());
  EXPECT_EQ(diag.value().outboundInterfaceIndex(), 4u);
  EXPECT_EQ(diag.value().values[8], 2u);
}

TEST(EngineBlobOracle, CloseRequestsReadByTheEngine) {
  using Kind = skarn::app::control::ConnectionFilter::Kind;
  // Encodes with the kit and returns the engine's own reading, which each caller checks before
  // using it. EXPECT is used because ASSERT would return without a value from this lambda.
  auto decode = [](const ConnectionCloseRequest& request) {
    auto bytes = ConnectionCloseRequestCodec::encode(request);
    EXPECT_TRUE(bytes.ok());
    return ffi::decode_close_connections_request(bytes.value().data(), bytes.value().size());
  };
  auto all = decode({ConnectionCloseRequest::All{}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, Kind::All);
  auto one = decode({ConnectionCloseRequest::Connection{NetworkTelemetryTransport::udp, "h", 53, 77}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, Kind::Connection);
  EXPECT_EQ(one->network, skarn::session::Network::Udp);
  EXPECT_EQ(one->host, "h");
  EXPECT_EQ(one->port, 53);
  EXPECT_EQ(one->start_millis, 77u);
  auto app = decode({ConnectionCloseRequest::Application{{"id", "/bin/x"}}});
  ASSERT_TRUE(app);
  // A single application arrives in the same list that several do, as its first entry.
  EXPECT_EQ(app->apps.at(0).executable_path, "/bin/x");
  auto proxy = decode({ConnectionCloseRequest::Proxy{"GLOBAL"}});
  ASSERT_TRUE(proxy);
  // The proxy's name reaches the engine as a member of a connection's chain.
  EXPECT_EQ(proxy->chain_member, "GLOBAL");
  auto apps = decode({ConnectionCloseRequest::Applications{{{"a", ""}, {"", "b"}}}});
  ASSERT_TRUE(apps);
  // An entry with only an identifier and one with only a path both survive.
  EXPECT_EQ(apps->apps.size(), 2u);
}

}  // namespace
}  // namespace kit
