/*
 * Tests the provider channel from both ends. Sample messages go through the codec and must come
 * back equal, with the variant indexes gathered in a set to show that no message kind was left
 * out. Bytes that do not decode must produce the invalidRequest answer. The client tests then
 * connect the typed client to an in-memory provider through one send function, so a request is
 * encoded, decoded, served and answered as bytes before the client's result is checked.
 */
#include "kit/codecs/provider_message_codec.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/core/tagged.h"

#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/provider_client.h"

namespace kit {
namespace {

using Req = ProxySelectionProviderRequest;
using Resp = ProxySelectionProviderResponse;

// Holds at least one sample of each request kind, since EveryRequestKindRoundTrips compares the
// kinds seen here with the size of the variant. ReloadProfile appears twice because an empty
// payload is a valid request of its own and must survive as empty. A new request kind needs a
// sample here.
std::vector<Req> every_request() {
  return {Req{Req::Snapshot{"Proxy"}},
          Req{Req::Select{"Proxy", "node → a"}},
          Req{Req::Latency{"Auto", "https://www.gstatic.com/generate_204", 10000}},
          Req{Req::ActiveLatency{"Auto", "https://cp.cloudflare.com", 3500}},
          Req{Req::Telemetry{128}},
          Req{Req::SetRoutingMode{RoutingMode::direct}},
          Req{Req::ReloadProfile{Bytes{}}},
          Req{Req::ReloadProfile{to_bytes("payload")}},
          Req{Req::CloseConnections{ConnectionCloseRequestCodec::encode(ConnectionCloseRequest::all()).value()}},
          Req{Req::RecentLog{0}},
          Req{Req::SetDiagnosticLogLevel{DiagnosticLogLevel::verbose}},
          Req{Req::Diagnostics{}},
          Req{Req::ResetNetwork{}}};
}

// The response samples lean on edge values: a total of 2^40, which does not fit 32 bits, the
// largest 32-bit count of closed connections, a group with no selection and no members, a latency
// without a measurement, and diagnostics with and without the data-plane part. An encoding that
// narrows a number or drops an absent optional fails the round trip.
std::vector<Resp> every_response() {
  NetworkTelemetrySnapshot telemetry;
  telemetry.uploadRate = 1;
  telemetry.downloadTotal = 1ull << 40;
  telemetry.extraValue = 9;
  telemetry.connections.push_back({NetworkTelemetryTransport::udp, "example.com", 443, 1, 2, 3, "DOMAIN", "example.com",
                                   "Proxy → node", "", "/usr/bin/curl"});
  telemetry.flows.push_back({1, 2, 3, "a", "b", "c"});
  telemetry.failedListeners.push_back({"VESK-MIXED-IN", "127.0.0.1", 7890, 98, "Address already in use"});
  ProviderDiagnosticSnapshot provider;
  provider.failuresByCode = {1, 2, 3, 4, 5};
  provider.engineMode = "tun";
  DataPlaneDiagnosticSnapshot data;
  data.values[11] = 77;
  return {Resp{Resp::SelectionState{{"b", {"a", "b"}}}},
          Resp{Resp::SelectionState{{std::nullopt, {}}}},
          Resp{Resp::LatencyState{{{{"a", 12}, {"b", std::nullopt}}}}},
          Resp{Resp::Telemetry{telemetry}},
          Resp{Resp::Diagnostics{provider, data}},
          Resp{Resp::Diagnostics{provider, std::nullopt}},
          Resp{Resp::RoutingModeApplied{RoutingMode::global}},
          Resp{Resp::ClosedConnections{4294967295u}},
          Resp{Resp::RecentLog{to_bytes("line\n")}},
          Resp::failure(ProxySelectionProviderFailure::invalidRequest),
          Resp::failure(ProxySelectionProviderFailure::unavailable),
          Resp::failure(ProxySelectionProviderFailure::rejected),
          Resp::failure(ProxySelectionProviderFailure::limitExceeded),
          Resp::failure(ProxySelectionProviderFailure::internalFailure),
          Resp{Resp::NetworkResetAccepted{}},
          Resp{Resp::ProfileReloaded{}},
          Resp{Resp::LogLevelApplied{}}};
}

TEST(ProviderMessageCodec, EveryRequestKindRoundTrips) {
  std::set<std::size_t> kinds;
  for (const auto& request : every_request()) {
    auto bytes = ProxySelectionProviderMessageCodec::encode(request);
    auto back = ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    ASSERT_TRUE(back.ok()) << request.kind.index() << ": " << back.error().description;
    EXPECT_EQ(*back, request);
    kinds.insert(request.kind.index());
  }
  // The 13 samples cover 12 kinds because ReloadProfile occurs twice, so the set of indexes is
  // compared and not the number of samples. Adding an alternative to the variant without a sample
  // fails here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(Req::kind)>);
}

TEST(ProviderMessageCodec, EveryResponseKindRoundTrips) {
  std::set<std::size_t> kinds;
  for (const auto& response : every_response()) {
    auto bytes = ProxySelectionProviderMessageCodec::encode(response);
    // Encoding a response gives a Result, unlike encoding a request, so it must be checked before
    // the bytes are read.
    ASSERT_TRUE(bytes.ok());
    auto back = ProxySelectionProviderMessageCodec::decodeResponse(*bytes);
    ASSERT_TRUE(back.ok()) << response.kind.index() << ": " << back.error().description;
    EXPECT_EQ(*back, response);
    kinds.insert(response.kind.index());
  }
  EXPECT_EQ(kinds.size(), std::variant_size_v<decltype(Resp::kind)>);
}

// Each bad input must fail in decodeRequest and also turn into an answer that itself encodes and
// decodes, so that the asking side receives a readable failure.
TEST(ProviderMessageCodec, UndecodableRequestsAreAnsweredWithFailureZero) {
  auto good = ProxySelectionProviderMessageCodec::encode(Req{Req::Select{"g", "m"}});
  // Builds a well-formed request that carries only its kind in tag 1, which leaves the kind number
  // or the absent fields as the sole reason for refusal.
  auto with_kind = [](std::uint8_t kind) { return TaggedWriter("CVRQ", 1).u8(1, kind).take(); };
  // The inputs break at different depths: no bytes, a wrong header, a cut-off last field, another
  // version, then valid framing with bad contents. The bytes C0 80 are an overlong form of the
  // zero character, which UTF-8 forbids. The last entry is a valid response, refused because its
  // header is not that of a request.
  std::vector<Bytes> bad = {
      {},
      to_bytes("garbage"),
      Bytes(good.begin(), good.end() - 1),  // truncated
      TaggedWriter("CVRQ", 2).u8(1, 0).text(2, "g").take(),  // a future version
      with_kind(12),                                         // unknown kind
      with_kind(1),                                          // select without names
      TaggedWriter("CVRQ", 1).u8(1, 5).u8(7, 3).take(),      // routing mode 3
      TaggedWriter("CVRQ", 1).u8(1, 9).u8(11, 7).take(),     // log level 7
      TaggedWriter("CVRQ", 1).u8(1, 0).bytes(2, Bytes{0xC0, 0x80}).take(),  // not UTF-8
      ProxySelectionProviderMessageCodec::encode(Resp{Resp::ProfileReloaded{}}).value(),  // a response
  };
  for (const auto& bytes : bad) {
    EXPECT_FALSE(ProxySelectionProviderMessageCodec::decodeRequest(bytes).ok());
    auto answer = ProxySelectionProviderMessageCodec::decodeOrAnswer(bytes);
    ASSERT_TRUE(std::holds_alternative<Resp>(answer));
    auto encoded = ProxySelectionProviderMessageCodec::encode(std::get<Resp>(answer));
    EXPECT_EQ(*ProxySelectionProviderMessageCodec::decodeResponse(*encoded),
              Resp::failure(ProxySelectionProviderFailure::invalidRequest));
  }
  // The untruncated request must come back as a request, which shows that decodeOrAnswer does not
  // simply answer everything with a failure.
  EXPECT_TRUE(std::holds_alternative<Req>(ProxySelectionProviderMessageCodec::decodeOrAnswer(good)));
}

// Only the two latency kinds may be classed as probes; any other sample must be control, so a new
// kind classed as a probe has to be added to this condition.
TEST(ProviderMessageCodec, LatencyRequestsAreProbes) {
  for (const auto& request : every_request()) {
    const bool probe = std::holds_alternative<Req::Latency>(request.kind) ||
                       std::holds_alternative<Req::ActiveLatency>(request.kind);
    EXPECT_EQ(provider_message_class(request), probe ? ProviderMessageClass::probe : ProviderMessageClass::control);
  }
}

// A provider that serves one group from memory, through the real codec.
struct FakeProvider {
  ProxySelectionState state{"a", {"a", "b"}};
  // When set, serve answers every decoded request with this failure, after recording the request
  // in `last`.
  std::optional<ProxySelectionProviderFailure> fail;
  bool reply_empty = false;
  Req last;

  // Stands in for the transport. The empty reply is given before decoding, so `last` keeps the
  // previous request in that case. Otherwise undecodable bytes are answered directly and never
  // reach serve.
  Result<Bytes> operator()(Bytes bytes) {
    if (reply_empty) return Bytes{};
    auto decoded = ProxySelectionProviderMessageCodec::decodeOrAnswer(bytes);
    Resp answer = std::holds_alternative<Resp>(decoded) ? std::get<Resp>(decoded) : serve(std::get<Req>(decoded));
    return ProxySelectionProviderMessageCodec::encode(answer);
  }
  Resp serve(const Req& request) {
    last = request;
    if (fail) return Resp::failure(*fail);
    // A member that is not in the group leaves the selection unchanged and is no failure; the
    // caller learns of it from the returned state. Selecting "b" from {"a", "b"} moves the
    // selection from "a" to "b".
    if (auto* s = std::get_if<Req::Select>(&request.kind)) {
      if (std::find(state.members.begin(), state.members.end(), s->member) != state.members.end())
        state.selected = s->member;
      return {Resp::SelectionState{state}};
    }
    if (std::holds_alternative<Req::SetRoutingMode>(request.kind)) return {Resp::RoutingModeApplied{RoutingMode::rule}};
    if (std::holds_alternative<Req::CloseConnections>(request.kind)) return {Resp::ClosedConnections{3}};
    if (std::holds_alternative<Req::ResetNetwork>(request.kind)) return {Resp::NetworkResetAccepted{}};
    // Kinds not handled above also get a selection state, which the client test uses to provoke a
    // response of the wrong kind.
    return {Resp::SelectionState{state}};
  }
};

TEST(ProviderClient, TypedOperationsOverOneSend) {
  FakeProvider provider;
  // The provider is captured by reference, so changing `fail` or `reply_empty` later alters what
  // this same client receives.
  ProxySelectionProviderClient client([&](Bytes b) { return provider(std::move(b)); });
  auto state = client.select("Proxy", "b");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->selected, "b");
  // The mode in force is what the provider answers, not what was asked.
  EXPECT_EQ(*client.setRoutingMode(RoutingMode::global), RoutingMode::rule);
  EXPECT_EQ(*client.closeConnections(ConnectionCloseRequest::proxy("node-a")), 3u);
  // Looks at the request as the provider decoded it, which shows that the nested close request
  // passed through the outer message intact.
  auto* close = std::get_if<Req::CloseConnections>(&provider.last.kind);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(*ConnectionCloseRequestCodec::decode(close->request), ConnectionCloseRequest::proxy("node-a"));
  EXPECT_TRUE(client.resetNetwork().ok());
  // The fake answers telemetry with a selection state. That decodes correctly but does not fit the
  // operation, so the client must report it as an error.
  EXPECT_EQ(client.telemetry(10).error().code, "unexpectedResponse");

  provider.fail = ProxySelectionProviderFailure::unavailable;
  EXPECT_EQ(client.snapshot("Proxy").error().code, "providerUnavailable");
  provider.fail.reset();
  provider.reply_empty = true;
  EXPECT_EQ(client.snapshot("Proxy").error().code, "providerReplyMissing");
  // Here the send function itself fails, and its error code must reach the caller unchanged.
  ProxySelectionProviderClient gone([](Bytes) -> Result<Bytes> {
    return make_error("providerSessionUnavailable", "Connect the network extension before selecting a proxy.");
  });
  EXPECT_EQ(gone.diagnostics().error().code, "providerSessionUnavailable");
}

}  // namespace
}  // namespace kit
