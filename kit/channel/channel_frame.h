#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/channel/provider_status.h"
#include "kit/codecs/launch_snapshot.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/date.h"

namespace kit {

// One frame of the provider channel: {u8 type, u32 id, bytes}. The id pairs
// a reply with its message; frames the provider sends on its own (status,
// disconnect error) carry id 0.
enum class ChannelFrameType : std::uint8_t {
  start = 1,            // app -> provider: ChannelStart
  stop = 2,             // app -> provider: ChannelStop
  status = 3,           // provider -> app: ChannelStatus
  message = 4,          // app -> provider: provider-message request bytes
  reply = 5,            // provider -> app: ChannelReply, same id as the message
  disconnectError = 6,  // app -> provider: empty query; provider -> app: ChannelDisconnectError
};

struct ChannelFrame {
  ChannelFrameType type = ChannelFrameType::message;
  std::uint32_t id = 0;
  Bytes payload;

  bool operator==(const ChannelFrame&) const = default;
};

// Start the tunnel with these options and the provider configuration the
// application saved (the "CVPC" bytes; none when it has none).
struct ChannelStart {
  StartOptions options;
  std::optional<Bytes> providerConfiguration;

  bool operator==(const ChannelStart&) const = default;
};

// Stop the tunnel; the reason is a raw stop-reason number (0 none, 1 user).
struct ChannelStop {
  std::uint32_t reason = 0;

  bool operator==(const ChannelStop&) const = default;
};

// The provider's status; the connected date is set while connected or
// reasserting.
struct ChannelStatus {
  ProviderStatus status = ProviderStatus::disconnected;
  std::optional<Date> connectedDate;

  bool operator==(const ChannelStatus&) const = default;
};

// A provider message's answer: bytes, or none when the provider gave none.
struct ChannelReply {
  std::optional<Bytes> bytes;

  bool operator==(const ChannelReply&) const = default;
};

// Why the tunnel last went down, or none after a clean stop.
struct ChannelDisconnectError {
  std::optional<Error> error;

  bool operator==(const ChannelDisconnectError&) const = default;
};

// Payload codecs; every decoder fails with "malformed".
struct ChannelPayloadCodec {
  static Bytes encode(const ChannelStart& start);
  static Bytes encode(const ChannelStop& stop);
  static Bytes encode(const ChannelStatus& status);
  static Bytes encode(const ChannelReply& reply);
  static Bytes encode(const ChannelDisconnectError& error);

  static Result<ChannelStart> decodeStart(ByteView payload);
  static Result<ChannelStop> decodeStop(ByteView payload);
  static Result<ChannelStatus> decodeStatus(ByteView payload);
  static Result<ChannelReply> decodeReply(ByteView payload);
  static Result<ChannelDisconnectError> decodeDisconnectError(ByteView payload);
};

// Convenience builders of whole frames.
ChannelFrame start_frame(std::uint32_t id, const ChannelStart& start);
ChannelFrame stop_frame(std::uint32_t id, const ChannelStop& stop);
ChannelFrame status_frame(const ChannelStatus& status);
ChannelFrame message_frame(std::uint32_t id, Bytes request);
ChannelFrame reply_frame(std::uint32_t id, const ChannelReply& reply);
ChannelFrame disconnect_error_query(std::uint32_t id);
ChannelFrame disconnect_error_frame(std::uint32_t id, const ChannelDisconnectError& error);

}  // namespace kit
