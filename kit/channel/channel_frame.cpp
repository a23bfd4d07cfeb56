/*
 * Encodes and decodes the payloads of the provider channel as tagged fields behind a four-letter
 * magic and a version, and wraps them in frames. Each payload kind has its own magic, so a decoder
 * handed another kind's bytes fails when it opens them. Optional members are written only when
 * set, and the decoders ask whether the tag is there before reading it. The frame builders at the
 * end pair an encoded payload with its type and id; message requests pass through as raw bytes.
 */
#include "kit/channel/channel_frame.h"

#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kStartMagic = "CVCS";
constexpr std::string_view kStopMagic = "CVCT";
constexpr std::string_view kStatusMagic = "CVCU";
constexpr std::string_view kReplyMagic = "CVCR";
constexpr std::string_view kErrorMagic = "CVCE";
constexpr std::uint8_t kVersion = 1;

// Tag numbers are part of the wire format and are scoped by the payload's magic, which is why each
// enum can start again at 1. Encoder and decoder share them, so renumbering one breaks peers built
// with the old number.
enum StartTag : std::uint8_t { kOption = 1, kProviderConfiguration = 2 };
enum StopTag : std::uint8_t { kReason = 1 };
enum StatusTag : std::uint8_t { kStatus = 1, kConnectedDate = 2 };
enum ReplyTag : std::uint8_t { kReplyBytes = 1 };
enum ErrorTag : std::uint8_t { kCode = 1, kDescription = 2 };

}  // namespace

Bytes ChannelPayloadCodec::encode(const ChannelStart& start) {
  TaggedWriter w(kStartMagic, kVersion);
  // Each option is a separate field under the same tag. An entry is the key with its length, then
  // the value without one, since the field's own end bounds it: key "ab" with a three-byte value
  // takes 4 + 2 + 3 = 9 bytes.
  for (const auto& [key, value] : start.options) {
    ByteWriter entry;
    entry.text32(key);
    entry.raw(value);
    w.bytes(kOption, entry.bytes());
  }
  if (start.providerConfiguration) w.bytes(kProviderConfiguration, *start.providerConfiguration);
  return w.take();
}

Bytes ChannelPayloadCodec::encode(const ChannelStop& stop) {
  return TaggedWriter(kStopMagic, kVersion).u32(kReason, stop.reason).take();
}

Bytes ChannelPayloadCodec::encode(const ChannelStatus& status) {
  TaggedWriter w(kStatusMagic, kVersion);
  w.u8(kStatus, static_cast<std::uint8_t>(status.status));
  // The date travels as milliseconds since the Unix epoch, so anything finer is not carried.
  if (status.connectedDate) w.i64(kConnectedDate, unix_ms(*status.connectedDate));
  return w.take();
}

Bytes ChannelPayloadCodec::encode(const ChannelReply& reply) {
  TaggedWriter w(kReplyMagic, kVersion);
  // Leaving the field out says "no answer", which stays distinct from an answer of zero bytes.
  if (reply.bytes) w.bytes(kReplyBytes, *reply.bytes);
  return w.take();
}

Bytes ChannelPayloadCodec::encode(const ChannelDisconnectError& error) {
  TaggedWriter w(kErrorMagic, kVersion);
  // Code and description are written as a pair, and decodeDisconnectError relies on that.
  if (error.error) w.text(kCode, error.error->code).text(kDescription, error.error->description);
  return w.take();
}

Result<ChannelStart> ChannelPayloadCodec::decodeStart(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kStartMagic, kVersion));
  ChannelStart start;
  for (auto entry : r.all(kOption)) {
    ByteReader er(entry);
    auto length = er.u32();
    if (!length) return malformed("start option");
    // The length comes from the sender; a take beyond the entry's end yields nothing and is
    // refused here, as is a key that is not UTF-8.
    auto key = er.take(*length);
    if (!key || !is_valid_utf8(to_string(*key))) return malformed("start option key");
    // Whatever follows the key is the value, possibly empty. Taking exactly what remains cannot
    // fail, so rest is used unchecked.
    auto rest = er.take(er.remaining());
    // emplace keeps the first value and reports a second use of the key, which refuses the whole
    // payload instead of picking one of the two.
    if (!start.options.emplace(to_string(*key), Bytes(rest->begin(), rest->end())).second)
      return malformed("repeated start option");
  }
  if (r.has(kProviderConfiguration)) {
    KIT_TRY(auto configuration, r.bytes(kProviderConfiguration));
    start.providerConfiguration = std::move(configuration);
  }
  return start;
}

Result<ChannelStop> ChannelPayloadCodec::decodeStop(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kStopMagic, kVersion));
  KIT_TRY(auto reason, r.u32(kReason));
  return ChannelStop{reason};
}

Result<ChannelStatus> ChannelPayloadCodec::decodeStatus(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kStatusMagic, kVersion));
  KIT_TRY(auto raw, r.u8(kStatus));
  auto status = provider_status_from_raw(raw);
  // A number that maps to no known status is refused, so no out-of-range enum value reaches the
  // caller.
  if (!status) return malformed("provider status");
  ChannelStatus out{*status, std::nullopt};
  if (r.has(kConnectedDate)) {
    KIT_TRY(auto ms, r.i64(kConnectedDate));
    out.connectedDate = date_from_unix_ms(ms);
  }
  return out;
}

Result<ChannelReply> ChannelPayloadCodec::decodeReply(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kReplyMagic, kVersion));
  ChannelReply reply;
  if (r.has(kReplyBytes)) {
    KIT_TRY(auto bytes, r.bytes(kReplyBytes));
    reply.bytes = std::move(bytes);
  }
  return reply;
}

Result<ChannelDisconnectError> ChannelPayloadCodec::decodeDisconnectError(ByteView payload) {
  KIT_TRY(auto r, TaggedReader::open(payload, kErrorMagic, kVersion));
  ChannelDisconnectError out;
  // The code's presence alone decides whether there is an error; once it is there, a missing
  // description fails the decode.
  if (r.has(kCode)) {
    KIT_TRY(auto code, r.text(kCode));
    KIT_TRY(auto description, r.text(kDescription));
    out.error = Error{std::move(code), std::move(description)};
  }
  return out;
}

ChannelFrame start_frame(std::uint32_t id, const ChannelStart& start) {
  return {ChannelFrameType::start, id, ChannelPayloadCodec::encode(start)};
}
ChannelFrame stop_frame(std::uint32_t id, const ChannelStop& stop) {
  return {ChannelFrameType::stop, id, ChannelPayloadCodec::encode(stop)};
}
ChannelFrame status_frame(const ChannelStatus& status) {
  return {ChannelFrameType::status, 0, ChannelPayloadCodec::encode(status)};
}
ChannelFrame message_frame(std::uint32_t id, Bytes request) { return {ChannelFrameType::message, id, std::move(request)}; }
ChannelFrame reply_frame(std::uint32_t id, const ChannelReply& reply) {
  return {ChannelFrameType::reply, id, ChannelPayloadCodec::encode(reply)};
}
// The query and its answer share one frame type; the empty payload marks the query.
ChannelFrame disconnect_error_query(std::uint32_t id) { return {ChannelFrameType::disconnectError, id, {}}; }
ChannelFrame disconnect_error_frame(std::uint32_t id, const ChannelDisconnectError& error) {
  return {ChannelFrameType::disconnectError, id, ChannelPayloadCodec::encode(error)};
}

}  // namespace kit
