/*
 * Converts requests and responses to and from tagged byte records for the provider channel. A
 * message holds a kind number, which is the index of the alternative in its variant, followed by
 * the fields of that kind; decoding reads the number first and then only the fields that kind
 * needs. Telemetry and diagnostics are nested records with their own magic and tags, carried as a
 * bytes field of the response. Each encoder and its decoder must agree on tags, widths and kind
 * numbers, and a decoding error in a nested record fails the whole message.
 */
#include "kit/codecs/provider_message_codec.h"

#include "kit/codecs/policy_fields.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

// Requests and responses have separate magics because they share tags and kind numbers: kind 0 is
// Snapshot in one and SelectionState in the other.
constexpr std::string_view kRequestMagic = "CVRQ";
constexpr std::string_view kResponseMagic = "CVRS";
constexpr std::uint8_t kMessageVersion = 1;

// Field tags shared by requests and responses.
enum MessageTag : std::uint8_t {
  // Selects which of the other tags the decoder looks for, so both message types carry it.
  kKind = 1,
  kGroup = 2,
  kMember = 3,
  kUrl = 4,
  kTimeout = 5,
  kMaximumConnections = 6,
  kRoutingMode = 7,
  kPayload = 8,
  kCloseRequest = 9,
  kMaximumKilobytes = 10,
  kLogLevel = 11,
  kSelected = 12,
  // Written once per member, so the tag may occur many times in one response or not at all.
  kMembers = 13,
  kLatencyEntry = 14,
  kTelemetry = 15,
  kProviderDiagnostics = 16,
  kDataPlane = 17,
  kCount = 18,
  kLogText = 19,
  kFailureCode = 20,
};

// ---- telemetry and diagnostics as nested records ----

Bytes encode_connection(const ConnectionTelemetry& c) {
  // The literal tags belong to this record alone and have no relation to MessageTag; they must
  // match the numbers in decode_connection.
  TaggedWriter w("CVTC", 1);
  w.u8(1, static_cast<std::uint8_t>(c.transport)).text(2, c.destination).u16(3, c.destinationPort);
  w.u64(4, c.uploadBytes).u64(5, c.downloadBytes).u64(6, c.startedAtUnixMilliseconds);
  w.text(7, c.rule).text(8, c.rulePayload).text(9, c.chain).text(10, c.sourceSigningIdentifier);
  w.text(11, c.sourceExecutablePath);
  return w.take();
}

Result<ConnectionTelemetry> decode_connection(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVTC", 1));
  ConnectionTelemetry c;
  KIT_TRY(auto transport, r.u8(1));
  // Checked before the cast, so that a number such as 0 or 3 never becomes an enum value.
  if (transport != 1 && transport != 2) return malformed("unknown transport");
  c.transport = static_cast<NetworkTelemetryTransport>(transport);
  KIT_TRY(c.destination, r.text(2));
  KIT_TRY(c.destinationPort, r.u16(3));
  KIT_TRY(c.uploadBytes, r.u64(4));
  KIT_TRY(c.downloadBytes, r.u64(5));
  KIT_TRY(c.startedAtUnixMilliseconds, r.u64(6));
  KIT_TRY(c.rule, r.text(7));
  KIT_TRY(c.rulePayload, r.text(8));
  KIT_TRY(c.chain, r.text(9));
  KIT_TRY(c.sourceSigningIdentifier, r.text(10));
  KIT_TRY(c.sourceExecutablePath, r.text(11));
  return c;
}

Bytes encode_flow(const FlowTelemetry& f) {
  TaggedWriter w("CVTF", 1);
  w.u64(1, f.first).u64(2, f.second).u64(3, f.third).text(4, f.firstText).text(5, f.secondText).text(6, f.chain);
  return w.take();
}

Result<FlowTelemetry> decode_flow(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVTF", 1));
  FlowTelemetry f;
  KIT_TRY(f.first, r.u64(1));
  KIT_TRY(f.second, r.u64(2));
  KIT_TRY(f.third, r.u64(3));
  KIT_TRY(f.firstText, r.text(4));
  KIT_TRY(f.secondText, r.text(5));
  KIT_TRY(f.chain, r.text(6));
  return f;
}

Bytes encode_failed_listener(const FailedListenerTelemetry& l) {
  TaggedWriter w("CVTL", 1);
  w.text(1, l.name).text(2, l.address).u16(3, l.port).u32(4, l.errorNumber).text(5, l.reason);
  return w.take();
}

Result<FailedListenerTelemetry> decode_failed_listener(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVTL", 1));
  FailedListenerTelemetry l;
  KIT_TRY(l.name, r.text(1));
  KIT_TRY(l.address, r.text(2));
  KIT_TRY(l.port, r.u16(3));
  KIT_TRY(l.errorNumber, r.u32(4));
  KIT_TRY(l.reason, r.text(5));
  return l;
}

Bytes encode_telemetry(const NetworkTelemetrySnapshot& s) {
  TaggedWriter w("CVTS", 1);
  w.u64(1, s.uploadRate).u64(2, s.downloadRate).u64(3, s.uploadTotal).u64(4, s.downloadTotal);
  w.u64(5, s.engineMemoryBytes).u64(6, s.extraValue);
  // Lists are written as one field per item under a repeated tag, so no count is stored and an
  // empty list adds no bytes fields.
  for (const auto& c : s.connections) w.bytes(7, encode_connection(c));
  for (const auto& f : s.flows) w.bytes(8, encode_flow(f));
  for (const auto& l : s.failedListeners) w.bytes(9, encode_failed_listener(l));
  return w.take();
}

Result<NetworkTelemetrySnapshot> decode_telemetry(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVTS", 1));
  NetworkTelemetrySnapshot s;
  KIT_TRY(s.uploadRate, r.u64(1));
  KIT_TRY(s.downloadRate, r.u64(2));
  KIT_TRY(s.uploadTotal, r.u64(3));
  KIT_TRY(s.downloadTotal, r.u64(4));
  KIT_TRY(s.engineMemoryBytes, r.u64(5));
  KIT_TRY(s.extraValue, r.u64(6));
  // One connection that does not decode fails the entire snapshot instead of being skipped; the
  // same holds for flows and listeners.
  for (auto view : r.all(7)) {
    KIT_TRY(auto c, decode_connection(view));
    s.connections.push_back(std::move(c));
  }
  for (auto view : r.all(8)) {
    KIT_TRY(auto f, decode_flow(view));
    s.flows.push_back(std::move(f));
  }
  for (auto view : r.all(9)) {
    KIT_TRY(auto l, decode_failed_listener(view));
    s.failedListeners.push_back(std::move(l));
  }
  return s;
}

Bytes encode_provider_diagnostics(const ProviderDiagnosticSnapshot& d) {
  TaggedWriter w("CVPD", 1);
  w.u64(1, d.startedAtUnixMilliseconds).u64(2, d.messagesServed);
  // The counters share one tag and carry no code of their own: a counter's position among them is
  // what ties it to its slot in failuresByCode.
  for (auto count : d.failuresByCode) w.u64(3, count);
  w.u64(4, d.responseEncodingFailures).u64(5, d.reloadFailures).u64(6, d.coreStartFailures);
  w.u64(7, d.networkSettingsFailures).u64(8, d.networkRecoveries).text(9, d.engineMode);
  return w.take();
}

Result<ProviderDiagnosticSnapshot> decode_provider_diagnostics(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, "CVPD", 1));
  ProviderDiagnosticSnapshot d;
  KIT_TRY(d.startedAtUnixMilliseconds, r.u64(1));
  KIT_TRY(d.messagesServed, r.u64(2));
  auto failures = r.all(3);
  // The count must match exactly, because the loop below uses the same index for the fields and
  // for failuresByCode; a surplus field would otherwise write past its end.
  if (failures.size() != d.failuresByCode.size()) return malformed("failure counters");
  for (std::size_t i = 0; i < failures.size(); ++i) {
    // Repeated fields come back as raw views, so each number is parsed by hand. The at_end test
    // refuses a field that has bytes left over after its 64-bit value.
    ByteReader in(failures[i]);
    auto v = in.u64();
    if (!v || !in.at_end()) return malformed("failure counter");
    d.failuresByCode[i] = *v;
  }
  KIT_TRY(d.responseEncodingFailures, r.u64(4));
  KIT_TRY(d.reloadFailures, r.u64(5));
  KIT_TRY(d.coreStartFailures, r.u64(6));
  KIT_TRY(d.networkSettingsFailures, r.u64(7));
  KIT_TRY(d.networkRecoveries, r.u64(8));
  KIT_TRY(d.engineMode, r.text(9));
  return d;
}

// Uses a fixed sequence without tags: the member text, a presence byte, then a 32-bit delay that
// is written even when there is none. A delay of 42 gives 1 and 42, a missing one gives 0 and 0,
// and a measured delay of zero gives 1 and 0, so the last two stay distinct.
Bytes encode_latency_entry(const ProxyLatencyResult& result) {
  ByteWriter w;
  w.text32(result.member);
  w.u8(result.delayMilliseconds ? 1 : 0);
  w.u32(result.delayMilliseconds.value_or(0));
  return w.take();
}

Result<ProxyLatencyResult> decode_latency_entry(ByteView bytes) {
  ByteReader in(bytes);
  auto member = in.text32();
  auto has = in.u8();
  auto delay = in.u32();
  // All three reads are checked together before any value is used, and the presence tests stand
  // ahead of the dereferences that depend on them. The flag must be 0 or 1, nothing may follow the
  // delay, and the member must be valid UTF-8.
  if (!member || !has || !delay || *has > 1 || !in.at_end() || !is_valid_utf8(*member))
    return malformed("latency entry");
  // With the flag at 0 the delay bytes are ignored, whatever they hold.
  return ProxyLatencyResult{*member, *has ? std::optional<std::uint32_t>(*delay) : std::nullopt};
}

// Merges several lambdas into one callable with an overload per alternative. Since std::visit
// needs a match for each alternative, a kind added to a variant without a lambda here stops the
// build.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be named.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

ProviderMessageClass provider_message_class(const ProxySelectionProviderRequest& request) {
  using R = ProxySelectionProviderRequest;
  // A request kind not named here falls to control, so a new kind of latency test has to be added
  // to this condition to run as a probe.
  if (std::holds_alternative<R::Latency>(request.kind) || std::holds_alternative<R::ActiveLatency>(request.kind))
    return ProviderMessageClass::probe;
  return ProviderMessageClass::control;
}

Bytes ProxySelectionProviderMessageCodec::encode(const ProxySelectionProviderRequest& request) {
  using R = ProxySelectionProviderRequest;
  TaggedWriter w(kRequestMagic, kMessageVersion);
  // The number sent is the position in the variant, so Select is 1 and ResetNetwork is 11.
  // Reordering the alternatives, or inserting one before the end, changes the format and breaks
  // the literal cases in decodeRequest.
  w.u8(kKind, static_cast<std::uint8_t>(request.kind.index()));
  std::visit(Overloaded{
                 [&](const R::Snapshot& r) { w.text(kGroup, r.group); },
                 [&](const R::Select& r) { w.text(kGroup, r.group).text(kMember, r.member); },
                 [&](const R::Latency& r) { w.text(kGroup, r.group).text(kUrl, r.url).u32(kTimeout, r.timeoutMilliseconds); },
                 [&](const R::ActiveLatency& r) {
                   w.text(kGroup, r.group).text(kUrl, r.url).u32(kTimeout, r.timeoutMilliseconds);
                 },
                 [&](const R::Telemetry& r) { w.u16(kMaximumConnections, r.maximumConnections); },
                 [&](const R::SetRoutingMode& r) { w.u8(kRoutingMode, static_cast<std::uint8_t>(r.mode)); },
                 [&](const R::ReloadProfile& r) { w.bytes(kPayload, r.payload); },
                 [&](const R::CloseConnections& r) { w.bytes(kCloseRequest, r.request); },
                 [&](const R::RecentLog& r) { w.u16(kMaximumKilobytes, r.maximumKilobytes); },
                 [&](const R::SetDiagnosticLogLevel& r) { w.u8(kLogLevel, static_cast<std::uint8_t>(r.level)); },
                 [&](const R::Diagnostics&) {},
                 [&](const R::ResetNetwork&) {},
             },
             request.kind);
  return w.take();
}

// Mirrors the request encoder case by case. A field that cannot be read returns its error at once,
// so no partly filled request gets out and the struct defaults, such as the 10000 ms timeout, do
// not stand in for missing fields.
Result<ProxySelectionProviderRequest> ProxySelectionProviderMessageCodec::decodeRequest(ByteView bytes) {
  using R = ProxySelectionProviderRequest;
  KIT_TRY(auto r, TaggedReader::open(bytes, kRequestMagic, kMessageVersion));
  KIT_TRY(auto kind, r.u8(kKind));
  switch (kind) {
    case 0: {
      KIT_TRY(auto group, r.text(kGroup));
      return R{R::Snapshot{group}};
    }
    case 1: {
      KIT_TRY(auto group, r.text(kGroup));
      KIT_TRY(auto member, r.text(kMember));
      return R{R::Select{group, member}};
    }
    case 2:
    // Both latency kinds have the same fields and differ only in the kind number, so they are read
    // together and split at the end.
    case 3: {
      KIT_TRY(auto group, r.text(kGroup));
      KIT_TRY(auto url, r.text(kUrl));
      KIT_TRY(auto timeout, r.u32(kTimeout));
      if (kind == 2) return R{R::Latency{group, url, timeout}};
      return R{R::ActiveLatency{group, url, timeout}};
    }
    case 4: {
      KIT_TRY(auto n, r.u16(kMaximumConnections));
      return R{R::Telemetry{n}};
    }
    case 5: {
      KIT_TRY(auto mode, fields::read_routing_mode(r, kRoutingMode));
      return R{R::SetRoutingMode{mode}};
    }
    case 6: {
      KIT_TRY(auto payload, r.bytes(kPayload));
      return R{R::ReloadProfile{std::move(payload)}};
    }
    case 7: {
      KIT_TRY(auto request, r.bytes(kCloseRequest));
      return R{R::CloseConnections{std::move(request)}};
    }
    case 8: {
      KIT_TRY(auto kb, r.u16(kMaximumKilobytes));
      return R{R::RecentLog{kb}};
    }
    case 9: {
      KIT_TRY(auto raw, r.u8(kLogLevel));
      // The raw number is mapped through a lookup that can come back empty, so an unknown level is
      // refused instead of being cast into the enum.
      auto level = diagnostic_log_level_from_raw(raw);
      if (!level) return malformed("unknown log level");
      return R{R::SetDiagnosticLogLevel{*level}};
    }
    case 10: return R{R::Diagnostics{}};
    case 11: return R{R::ResetNetwork{}};
    default: return malformed("unknown request kind");
  }
}

// Returns a Result, unlike the request encoder, because a failure code outside the known range is
// refused. Here too the kind number is the variant index, and decodeResponse relies on that order.
Result<Bytes> ProxySelectionProviderMessageCodec::encode(const ProxySelectionProviderResponse& response) {
  using S = ProxySelectionProviderResponse;
  TaggedWriter w(kResponseMagic, kMessageVersion);
  w.u8(kKind, static_cast<std::uint8_t>(response.kind.index()));
  // The visitor's lambdas return nothing, so an error found inside one is parked here and checked
  // after the visit.
  std::optional<Error> failure;
  std::visit(Overloaded{
                 [&](const S::SelectionState& s) {
                   // No selection is expressed by leaving the field out, which keeps it distinct
                   // from a selected member with an empty name.
                   if (s.state.selected) w.text(kSelected, *s.state.selected);
                   for (const auto& m : s.state.members) w.text(kMembers, m);
                 },
                 [&](const S::LatencyState& s) {
                   for (const auto& e : s.state.results) w.bytes(kLatencyEntry, encode_latency_entry(e));
                 },
                 [&](const S::Telemetry& s) { w.bytes(kTelemetry, encode_telemetry(s.snapshot)); },
                 [&](const S::Diagnostics& s) {
                   w.bytes(kProviderDiagnostics, encode_provider_diagnostics(s.provider));
                   // The data-plane counters are packed back to back as 64-bit values without
                   // tags, so their order in the array is their only identity. Without a snapshot
                   // the field is omitted.
                   if (s.dataPlane) {
                     ByteWriter values;
                     for (auto v : s.dataPlane->values) values.u64(v);
                     w.bytes(kDataPlane, values.bytes());
                   }
                 },
                 [&](const S::RoutingModeApplied& s) { w.u8(kRoutingMode, static_cast<std::uint8_t>(s.mode)); },
                 [&](const S::ClosedConnections& s) { w.u32(kCount, s.count); },
                 [&](const S::RecentLog& s) { w.bytes(kLogText, s.text); },
                 [&](const S::Failure& s) {
                   // An enum with a fixed underlying type can hold any 8-bit value, so a code such
                   // as 5 is possible. It is caught here because decodeResponse accepts only 0 to
                   // 4.
                   if (static_cast<std::uint8_t>(s.code) > 4) failure = make_error("malformed", "Unknown failure code.");
                   w.u8(kFailureCode, static_cast<std::uint8_t>(s.code));
                 },
                 [&](const S::NetworkResetAccepted&) {},
                 [&](const S::ProfileReloaded&) {},
                 [&](const S::LogLevelApplied&) {},
             },
             response.kind);
  // Tested before the bytes are taken, so the record already written with the bad code is dropped.
  if (failure) return *failure;
  return w.take();
}

Result<ProxySelectionProviderResponse> ProxySelectionProviderMessageCodec::decodeResponse(ByteView bytes) {
  using S = ProxySelectionProviderResponse;
  KIT_TRY(auto r, TaggedReader::open(bytes, kResponseMagic, kMessageVersion));
  KIT_TRY(auto kind, r.u8(kKind));
  switch (kind) {
    case 0: {
      ProxySelectionState state;
      // Asking for presence first separates an absent selection, which is valid, from a field that
      // is there but cannot be read, which is an error.
      if (r.has(kSelected)) {
        KIT_TRY(auto selected, r.text(kSelected));
        state.selected = std::move(selected);
      }
      KIT_TRY(state.members, r.texts(kMembers));
      return S{S::SelectionState{std::move(state)}};
    }
    case 1: {
      ProxyLatencyState state;
      for (auto view : r.all(kLatencyEntry)) {
        KIT_TRY(auto entry, decode_latency_entry(view));
        state.results.push_back(std::move(entry));
      }
      return S{S::LatencyState{std::move(state)}};
    }
    case 2: {
      KIT_TRY(auto blob, r.bytes(kTelemetry));
      KIT_TRY(auto snapshot, decode_telemetry(blob));
      return S{S::Telemetry{std::move(snapshot)}};
    }
    case 3: {
      KIT_TRY(auto blob, r.bytes(kProviderDiagnostics));
      KIT_TRY(auto provider, decode_provider_diagnostics(blob));
      S::Diagnostics d{std::move(provider), std::nullopt};
      if (r.has(kDataPlane)) {
        KIT_TRY(auto values, r.bytes(kDataPlane));
        // This exact length is what allows the loop below to dereference each read without a test:
        // there are 8 bytes for each of the kCount counters.
        if (values.size() != 8 * DataPlaneDiagnosticSnapshot::kCount) return malformed("data-plane counters");
        ByteReader in(values);
        DataPlaneDiagnosticSnapshot dp;
        for (auto& v : dp.values) v = *in.u64();
        d.dataPlane = dp;
      }
      return S{std::move(d)};
    }
    case 4: {
      KIT_TRY(auto mode, fields::read_routing_mode(r, kRoutingMode));
      return S{S::RoutingModeApplied{mode}};
    }
    case 5: {
      KIT_TRY(auto count, r.u32(kCount));
      return S{S::ClosedConnections{count}};
    }
    case 6: {
      KIT_TRY(auto text, r.bytes(kLogText));
      return S{S::RecentLog{std::move(text)}};
    }
    case 7: {
      KIT_TRY(auto code, r.u8(kFailureCode));
      // The bound is the highest value of ProxySelectionProviderFailure; a code added to the enum
      // needs this limit and the one in the encoder raised together.
      if (code > 4) return malformed("unknown failure code");
      return S::failure(static_cast<ProxySelectionProviderFailure>(code));
    }
    case 8: return S{S::NetworkResetAccepted{}};
    case 9: return S{S::ProfileReloaded{}};
    case 10: return S{S::LogLevelApplied{}};
    default: return malformed("unknown response kind");
  }
}

// Gives the provider either a request to serve or a ready response to send back, so undecodable
// bytes still get an answer. The specific decoding error is dropped, and the caller tells the two
// outcomes apart by the variant's alternative.
std::variant<ProxySelectionProviderRequest, ProxySelectionProviderResponse>
ProxySelectionProviderMessageCodec::decodeOrAnswer(ByteView bytes) {
  auto request = decodeRequest(bytes);
  if (request.ok()) return std::move(request).value();
  return answer_to_undecodable();
}

}  // namespace kit
