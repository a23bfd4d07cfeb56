/*
 * Packs selector state, latency results, diagnostic counters and telemetry into binary records,
 * and parses the close-connections request that comes the other way. Each record opens with a
 * four-character tag that fixes the layout of what follows. The encoders that can refuse their
 * input return an empty optional, and deliver_blob turns that into a status code or copies the
 * finished bytes into the caller's buffer. The decoder is strict: it yields a filter only when the
 * whole request parses with no bytes left over.
 */
#include "skarn-ffi/snapshot_blobs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "skarn-lib/common/data_plane_counters.h"

namespace skarn::ffi {

namespace {

using app::control::ConnectionFilter;
using app::dispatcher::TelemetrySnapshot;

// The two caps act differently: more connections than this refuse the whole snapshot, while extra
// flows are dropped and the rest still sent.
constexpr std::size_t kMaxTelemetryConnections = 128;
constexpr std::size_t kMaxTelemetryFlows = 256;
constexpr std::size_t kHostLimit = 1024;
constexpr std::size_t kRuleLimit = 128;
constexpr std::size_t kPayloadLimit = 1024;
constexpr std::size_t kChainLimit = 1024;
constexpr std::size_t kAppTextLimit = 512;
// Four tag bytes plus the kind byte; a kind 0 request is exactly this long.
constexpr std::size_t kMinCloseRequest = 5;
constexpr std::size_t kMaxCloseRequest = 4096;
constexpr std::size_t kMaxCloseApps = 64;

bool name_fits(const std::string& name) { return !name.empty() && name.size() <= kMaxNameBytes; }

// One 32-bit length and the name; false when the name breaks its bounds.
bool put_name(BlobWriter& w, const std::string& name) {
  if (!name_fits(name)) return false;
  w.u32(std::uint32_t(name.size()));
  w.bytes(name);
  return true;
}

// Writes all lengths first, then all the bytes, unlike put_name, which keeps each length beside
// its name. The number of texts is not written, so a reader has to know it from the record's tag.
void put_texts(BlobWriter& w, const std::vector<std::string>& texts) {
  for (const auto& t : texts) w.u32(std::uint32_t(t.size()));
  for (const auto& t : texts) w.bytes(t);
}

std::optional<ConnectionFilter::App> read_app(BlobCursor& in) {
  auto signing = in.read_string();
  if (!signing) return std::nullopt;
  auto path = in.read_string();
  if (!path) return std::nullopt;
  return ConnectionFilter::App{std::move(*signing), std::move(*path)};
}

}  // namespace

// Returns string literals, so the pointer stays valid for the life of the program and must not be
// freed. Unlisted codes get a generic text, never null.
const char* flow_status_message(std::uint32_t status) {
  switch (status) {
    case kStatusSuccess: return "success";
    case kStatusInvalidArgument: return "invalid argument";
    case kStatusInvalidProfile: return "invalid profile";
    case kStatusFeatureUnavailable: return "profile feature unavailable in transparent mode";
    case kStatusInvalidState: return "invalid flow state";
    case kStatusPending: return "operation already pending or queue full";
    case kStatusLimitExceeded: return "bounded flow limit exceeded";
    case kStatusClosed: return "flow closed";
    case kStatusCancelled: return "flow cancelled";
    case kStatusStartupFailed: return "flow engine startup failed";
    case kStatusInternal: return "internal flow engine error";
    default: return "unknown flow engine status";
  }
}

std::optional<Blob> encode_selector_snapshot(const std::vector<std::string>& members,
                                             const std::optional<std::string>& selected) {
  if (members.size() > kMaxBlobNames) return std::nullopt;
  // All ones means no selection, and it also stays when the selected name is not among the
  // members. With duplicate names the first match wins.
  std::uint32_t index = 0xFFFFFFFFu;
  if (selected) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i] == *selected) {
        index = std::uint32_t(i);
        break;
      }
    }
  }
  BlobWriter w(12 + 16 * members.size());
  w.magic("QVS1");
  w.u32(index);
  w.u32(std::uint32_t(members.size()));
  for (const auto& m : members) {
    if (!put_name(w, m) || w.size() > kMaxBlobBytes) return std::nullopt;
  }
  return w.take();
}

std::optional<Blob> encode_latency_results(const std::vector<app::control::LatencyEntry>& results) {
  if (results.size() > kMaxBlobNames) return std::nullopt;
  BlobWriter w(8 + 20 * results.size());
  w.magic("QVL1");
  w.u32(std::uint32_t(results.size()));
  for (const auto& r : results) {
    if (!put_name(w, r.name)) return std::nullopt;
    // A missing delay is sent as all ones, so a reader must test for that value before treating
    // the field as milliseconds.
    w.u32(r.delay_ms.value_or(0xFFFFFFFFu));
    if (w.size() > kMaxBlobBytes) return std::nullopt;
  }
  return w.take();
}

// The size is exact: 4 tag bytes, 4 for the count and 12 counters of 8 bytes make 104.
Blob encode_diagnostics(const std::uint64_t (&counters)[12]) {
  BlobWriter w(104);
  w.magic("QVD1");
  w.u32(12);
  for (std::uint64_t v : counters) w.u64(v);
  return w.take();
}

Blob diagnostics_snapshot() {
  std::uint64_t values[12];
  // The loop index is cast straight to the enum, so the numeric order of Counter is the order in
  // the record. Renumbering the enum changes what readers see.
  for (std::size_t i = 0; i < 12; ++i) values[i] = diagnostics::read(diagnostics::Counter(i));
  return encode_diagnostics(values);
}

// Joins the chain from last element to first with a UTF-8 arrow, so {"a", "b"} becomes "b → a". An
// empty chain gives an empty string.
std::string chain_text(const std::vector<std::string>& chain) {
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out += " \xE2\x86\x92 ";
    out += *it;
  }
  return out;
}

// Replaces each NUL with the three-byte U+FFFD and cuts the result to at most limit bytes. The
// limit applies after replacement, so a text full of NULs keeps only a third as many characters.
std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit + 3));
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
    if (out.size() > limit + 3) break;  // enough to cut from
  }
  if (out.size() <= limit) return out;
  // out is longer than limit here, so out[cut] is a valid read. With limit 4 and "abc→" (6 bytes),
  // out[4] is a continuation byte, cut steps back to 3 where the arrow starts, and "abc" remains.
  std::size_t cut = limit;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

// version counts from zero, so 0 writes "QVT1" and 3 writes "QVT4". Each step keeps the earlier
// fields and adds more: app texts at 1, flows at 2, activity and failed listeners at 3.
std::optional<Blob> encode_telemetry(const TelemetrySnapshot& s, unsigned version) {
  if (version > 3 || s.connections.size() > kMaxTelemetryConnections) return std::nullopt;
  const bool with_app = version >= 1;
  const bool with_flows = version >= 2;
  const bool with_activity = version >= 3;
  static const char* const kMagic[4] = {"QVT1", "QVT2", "QVT3", "QVT4"};

  BlobWriter w(48 + 128 * s.connections.size() + (with_flows ? 64 * s.flows.size() : 0));
  w.magic(kMagic[version]);
  w.u64(s.upload_speed);
  w.u64(s.download_speed);
  w.u64(s.upload_total);
  w.u64(s.download_total);
  w.u64(s.memory);
  w.u32(std::uint32_t(s.connections.size()));
  for (const auto& c : s.connections) {
    w.u8(c.network == session::Network::Tcp ? 1 : 2);
    w.u8(0);
    w.u16(c.port);
    w.u64(c.upload);
    w.u64(c.download);
    w.u64(c.start_millis);
    std::vector<std::string> texts{clean_text(c.host, kHostLimit), clean_text(c.rule, kRuleLimit),
                                   clean_text(c.rule_payload, kPayloadLimit),
                                   clean_text(chain_text(c.chain), kChainLimit)};
    if (with_app) {
      texts.push_back(clean_text(c.signing_identifier, kAppTextLimit));
      texts.push_back(clean_text(c.executable_path, kAppTextLimit));
    }
    put_texts(w, texts);
    if (w.size() > kMaxBlobBytes) return std::nullopt;
  }
  // Sits between the connections and the flow count, so a "QVT4" reader must take these 8 bytes
  // before the flow section.
  if (with_activity) w.u64(s.activity_counter);
  if (with_flows) {
    if (w.size() > kMaxBlobBytes) return std::nullopt;
    // The loop below may stop early, so the count is unknown here; a slot is held and patched once
    // the flows are written.
    const std::size_t count_at = w.reserve_u32();
    std::uint32_t written = 0;
    for (const auto& f : s.flows) {
      if (written == kMaxTelemetryFlows) break;
      std::vector<std::string> texts{clean_text(f.key.signing_identifier, kAppTextLimit),
                                     clean_text(f.key.executable_path, kAppTextLimit),
                                     clean_text(chain_text(f.key.chain), kChainLimit)};
      // Must match what is written below: two 8-byte totals and three 4-byte lengths make 28, and
      // the activity field brings it to 36. A new flow field has to be added here too.
      std::size_t size = (with_activity ? 36 : 28) + texts[0].size() + texts[1].size() + texts[2].size();
      if (w.size() + size > kMaxBlobBytes) break;  // the flow section is shortened, not refused
      w.u64(f.upload);
      w.u64(f.download);
      if (with_activity) w.u64(f.activity);
      put_texts(w, texts);
      ++written;
    }
    w.patch_u32(count_at, written);
  }
  // "QVT4" ends with the failed listeners when there are any; a record
  // without them is byte for byte what it was before listeners reported.
  if (with_activity && !s.failed_listeners.empty()) {
    const std::size_t count = std::min(s.failed_listeners.size(), kMaxTelemetryFailedListeners);
    w.u32(std::uint32_t(count));
    for (std::size_t i = 0; i < count; ++i) {
      const auto& l = s.failed_listeners[i];
      w.u16(l.port);
      w.u32(std::uint32_t(l.error_number));
      put_texts(w, {clean_text(l.name, kRuleLimit), clean_text(l.address, kRuleLimit),
                    clean_text(l.reason, kPayloadLimit)});
    }
  }
  return w.take();
}

// Accepts untyped bytes and returns a filter or nothing, never a partial result. Cases 1 and 3 may
// leave filter empty on bad input, and the final check turns that into a refusal.
std::optional<ConnectionFilter> decode_close_connections_request(const std::uint8_t* data,
                                                                 std::size_t size) {
  if (data == nullptr || size < kMinCloseRequest || size > kMaxCloseRequest) return std::nullopt;
  if (std::memcmp(data, "QVC1", 4) != 0) return std::nullopt;
  BlobCursor in(data + 4, size - 4);
  auto kind = in.read_u8();
  if (!kind) return std::nullopt;
  std::optional<ConnectionFilter> filter;
  switch (*kind) {
    case 0:
      filter = ConnectionFilter::all();
      break;
    case 1: {
      auto app = read_app(in);
      if (app) filter = ConnectionFilter::application(std::move(app->signing_identifier),
                                                      std::move(app->executable_path));
      break;
    }
    case 2: {
      auto network = in.read_u8();
      // The same codes that encode_telemetry writes: 1 for TCP, 2 for UDP.
      if (!network || (*network != 1 && *network != 2)) return std::nullopt;
      auto host = in.read_string();
      if (!host) return std::nullopt;
      auto port = in.read_u16();
      // The start time is read only if the port was, so testing start alone covers both fields.
      auto start = port ? in.read_u64() : std::nullopt;
      if (!start) return std::nullopt;
      filter = ConnectionFilter::connection(*network == 1 ? session::Network::Tcp : session::Network::Udp,
                                            std::move(*host), *port, *start);
      break;
    }
    case 3: {
      auto member = in.read_string();
      // An empty member leaves filter unset, so the request is refused.
      if (member && !member->empty()) filter = ConnectionFilter::chain(std::move(*member));
      break;
    }
    case 4: {
      auto count = in.read_u16();
      // Zero apps is refused rather than treated as a filter that names nothing. One unreadable
      // app in the list below also fails the whole request.
      if (!count || *count == 0 || *count > kMaxCloseApps) return std::nullopt;
      std::vector<ConnectionFilter::App> apps;
      for (std::uint16_t i = 0; i < *count; ++i) {
        auto app = read_app(in);
        if (!app) return std::nullopt;
        apps.push_back(std::move(*app));
      }
      filter = ConnectionFilter::applications(std::move(apps));
      break;
    }
    default:
      return std::nullopt;
  }
  // Trailing bytes are an error, so a kind 0 request with even one extra byte is rejected.
  if (!filter || in.remaining() != 0) return std::nullopt;
  return filter;
}

// out_len is set before any check, so it holds the needed size even on failure. Zero capacity is a
// size query and succeeds with a null dst. For a 104-byte blob, capacity 100 gives
// kStatusLimitExceeded, copies nothing and reports 104.
std::uint32_t deliver_blob(const Blob& blob, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len) {
  *out_len = blob.size();
  if (capacity == 0) return kStatusSuccess;
  if (dst == nullptr) return kStatusInvalidArgument;
  if (capacity < blob.size()) return kStatusLimitExceeded;
  std::memcpy(dst, blob.data(), blob.size());
  return kStatusSuccess;
}

std::uint32_t deliver_blob(const std::optional<Blob>& blob, std::uint8_t* dst, std::size_t capacity,
                           std::size_t* out_len) {
  // Every encoder refusal, including a bad name, arrives here as this one status, and out_len is
  // left unwritten.
  if (!blob) return kStatusLimitExceeded;
  return deliver_blob(*blob, dst, capacity, out_len);
}

}  // namespace skarn::ffi
