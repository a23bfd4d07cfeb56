/*
 * Decodes the engine's big-endian blobs into value structs, each in one forward pass over a
 * ByteReader. The reader advances with every read, so the order of the statements is the byte
 * format and must not be rearranged. A decoder checks the magic, then the counts, then the
 * records, and refuses leftover bytes, either at the end or through an exact size. Results are
 * built in locals and returned only on success, so a malformed blob yields an error naming the
 * failing part and no partial value.
 */
#include "kit/codecs/engine_blob_codecs.h"

#include "kit/core/tagged.h"

namespace kit {
namespace {

// Marks no selection in a selector blob and a failed test in a latency blob. It cannot clash with
// a member index, since at most 4096 members are accepted.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Gives nullopt both when the bytes run out and when they are not valid UTF-8, so callers report
// one error for the two.
std::optional<std::string> text_of(ByteReader& in, std::uint32_t length) {
  auto text = in.text(length);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// A member name: 1 to 1024 bytes of UTF-8 without NUL.
std::optional<std::string> name_of(ByteReader& in, std::optional<std::uint32_t> length) {
  // Taking the optional length lets callers pass a read result unchecked: a missing, zero or
  // oversized length is refused before any text is read.
  if (!length || *length == 0 || *length > 1024) return std::nullopt;
  auto text = text_of(in, *length);
  // NUL is valid UTF-8, so text_of lets it through and it has to be refused here.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Consumes the four bytes even when they do not match; a shorter input gives false.
bool magic_is(ByteReader& in, std::string_view magic) {
  auto head = in.take(4);
  return head && to_string(*head) == magic;
}

}  // namespace

Result<NetworkTelemetrySnapshot> NetworkTelemetryCodec::decode(ByteView bytes) {
  ByteReader in(bytes);
  auto head = in.take(4);
  if (!head) return malformed("telemetry magic");
  const auto magic = to_string(*head);
  if (magic.size() != 4 || magic.compare(0, 3, "QVT") != 0 || magic[3] < '1' || magic[3] > '4')
    return malformed("telemetry magic");
  // The version counts from zero: "QVT3" gives 2. Below, version >= 2 means QVT3 and QVT4, and
  // version == 3 means QVT4 alone.
  const int version = magic[3] - '1';

  NetworkTelemetrySnapshot s;
  // Declarators in one declaration are evaluated from left to right, which keeps these reads in
  // wire order. As arguments of one call their order would be unspecified.
  auto up_rate = in.u64(), down_rate = in.u64(), up_total = in.u64(), down_total = in.u64(), memory = in.u64();
  auto count = in.u32();
  if (!up_rate || !down_rate || !up_total || !down_total || !memory || !count) return malformed("telemetry header");
  s.uploadRate = *up_rate;
  s.downloadRate = *down_rate;
  s.uploadTotal = *up_total;
  s.downloadTotal = *down_total;
  s.engineMemoryBytes = *memory;
  // Checked before the loop, so a damaged count cannot drive more than 128 rounds.
  if (*count > kMaximumConnections) return malformed("telemetry connection count");

  // QVT1 has no source identifier or path; those two slots then stay empty strings.
  const int text_count = version == 0 ? 4 : 6;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto network = in.u8();
    // The reserved byte must be present, but any value is accepted.
    auto reserved = in.u8();
    auto port = in.u16();
    auto up = in.u64(), down = in.u64(), started = in.u64();
    if (!network || !reserved || !port || !up || !down || !started) return malformed("telemetry connection record");
    if (*network != 1 && *network != 2) return malformed("telemetry connection network");
    (void)reserved;
    // The lengths of a record all come before its first text, hence two loops. Lengths 2 and 1
    // would be followed by "ab" and "c" with nothing between them.
    std::uint32_t lengths[6] = {};
    for (int t = 0; t < text_count; ++t) {
      auto len = in.u32();
      if (!len) return malformed("telemetry text length");
      lengths[t] = *len;
    }
    std::string texts[6];
    for (int t = 0; t < text_count; ++t) {
      auto text = text_of(in, lengths[t]);
      if (!text) return malformed("telemetry text");
      texts[t] = std::move(*text);
    }
    ConnectionTelemetry c;
    // The check for 1 or 2 above keeps this cast within tcp and udp.
    c.transport = static_cast<NetworkTelemetryTransport>(*network);
    c.destinationPort = *port;
    c.uploadBytes = *up;
    c.downloadBytes = *down;
    c.startedAtUnixMilliseconds = *started;
    c.destination = std::move(texts[0]);
    c.rule = std::move(texts[1]);
    c.rulePayload = std::move(texts[2]);
    c.chain = std::move(texts[3]);
    c.sourceSigningIdentifier = std::move(texts[4]);
    c.sourceExecutablePath = std::move(texts[5]);
    s.connections.push_back(std::move(c));
  }

  if (version >= 2) {
    // The extra value stands after the connection records, just before the flow count, and not
    // beside the totals at the front.
    if (version == 3) {
      auto extra = in.u64();
      if (!extra) return malformed("telemetry extra value");
      s.extraValue = *extra;
    }
    // From QVT3 on the count must be there even when it is zero.
    auto flows = in.u32();
    if (!flows || *flows > kMaximumFlows) return malformed("telemetry flow count");
    for (std::uint32_t i = 0; i < *flows; ++i) {
      FlowTelemetry f;
      auto a = in.u64(), b = in.u64();
      if (!a || !b) return malformed("telemetry flow entry");
      f.first = *a;
      f.second = *b;
      if (version == 3) {
        auto c = in.u64();
        if (!c) return malformed("telemetry flow entry");
        f.third = *c;
      }
      auto l1 = in.u32(), l2 = in.u32(), l3 = in.u32();
      if (!l1 || !l2 || !l3) return malformed("telemetry flow text length");
      // Each text is read only if the one before it succeeded, so testing t3 alone proves all
      // three present for the moves below.
      auto t1 = text_of(in, *l1);
      auto t2 = t1 ? text_of(in, *l2) : std::nullopt;
      auto t3 = t2 ? text_of(in, *l3) : std::nullopt;
      if (!t3) return malformed("telemetry flow text");
      f.firstText = std::move(*t1);
      f.secondText = std::move(*t2);
      f.chain = std::move(*t3);
      s.flows.push_back(std::move(f));
    }
  }
  // "QVT4" may end with the listeners that are down; the section is there
  // only when one is.
  if (version == 3 && !in.at_end()) {
    auto count = in.u32();
    // Zero is refused because a blob with no failed listener leaves the section out, count
    // included.
    if (!count || *count == 0 || *count > kMaximumFailedListeners) return malformed("telemetry listener count");
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto port = in.u16();
      auto error_number = in.u32();
      auto l1 = in.u32(), l2 = in.u32(), l3 = in.u32();
      if (!port || !error_number || !l1 || !l2 || !l3) return malformed("telemetry listener record");
      auto name = text_of(in, *l1);
      auto address = name ? text_of(in, *l2) : std::nullopt;
      auto reason = address ? text_of(in, *l3) : std::nullopt;
      if (!reason) return malformed("telemetry listener text");
      // The wire puts the port and error number before the texts, while the struct starts with the
      // name and address.
      s.failedListeners.push_back(
          FailedListenerTelemetry{std::move(*name), std::move(*address), *port, *error_number, std::move(*reason)});
    }
  }
  if (!in.at_end()) return malformed("bytes after the telemetry");
  return s;
}

Result<DataPlaneDiagnosticSnapshot> decode_data_plane_diagnostics(ByteView bytes) {
  // 4 bytes of magic, 4 of count and 12 times 8 of counters make 104. With the size settled, the
  // reads below cannot run short and are dereferenced unchecked. A change to kCount has to change
  // this number too.
  if (bytes.size() != 104) return malformed("data-plane diagnostics size");
  ByteReader in(bytes);
  if (!magic_is(in, "QVD1")) return malformed("data-plane diagnostics magic");
  if (*in.u32() != DataPlaneDiagnosticSnapshot::kCount) return malformed("data-plane counter count");
  DataPlaneDiagnosticSnapshot out;
  for (auto& v : out.values) v = *in.u64();
  return out;
}

Result<ProxySelectionState> decode_selector_snapshot(ByteView bytes) {
  ByteReader in(bytes);
  if (!magic_is(in, "QVS1")) return malformed("selector snapshot magic");
  // The index is held back until the members are read, since only then is its upper bound known.
  auto selected = in.u32();
  auto count = in.u32();
  if (!selected || !count || *count > 4096) return malformed("selector snapshot header");
  ProxySelectionState state;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto len = in.u32();
    auto name = name_of(in, len);
    if (!name) return malformed("selector snapshot member");
    state.members.push_back(std::move(*name));
  }
  if (!in.at_end()) return malformed("bytes after the selector snapshot");
  if (*selected != kNone) {
    // With two members, 0 and 1 are valid and 2 is refused.
    if (*selected >= state.members.size()) return malformed("selector snapshot index");
    state.selected = state.members[*selected];
  }
  return state;
}

Result<ProxyLatencyState> decode_latency_results(ByteView bytes) {
  ByteReader in(bytes);
  if (!magic_is(in, "QVL1")) return malformed("latency results magic");
  auto count = in.u32();
  if (!count || *count > 4096) return malformed("latency results header");
  ProxyLatencyState state;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto len = in.u32();
    auto name = name_of(in, len);
    // The delay is read only after a good name, so one test covers both. A delay of 0 stays a
    // result; only the marker becomes nullopt.
    auto delay = name ? in.u32() : std::nullopt;
    if (!delay) return malformed("latency result");
    state.results.push_back({std::move(*name), *delay == kNone ? std::nullopt : std::optional<std::uint32_t>(*delay)});
  }
  if (!in.at_end()) return malformed("bytes after the latency results");
  return state;
}

}  // namespace kit
