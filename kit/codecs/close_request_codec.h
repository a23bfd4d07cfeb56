#pragma once

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/connection_close_request.h"

namespace kit {

// The engine's close-connections request "QVC1": magic, a kind byte and
// the kind's payload, 16-bit length-prefixed texts, 5 to 4096 bytes.
struct ConnectionCloseRequestCodec {
  static constexpr std::size_t kMaximumBytes = 4096;
  static constexpr std::size_t kMaximumApps = 64;

  // "invalidCloseRequest" when the request cannot be written within the
  // engine's bounds (too many applications, too long, empty proxy name).
  static Result<Bytes> encode(const ConnectionCloseRequest& request);
  static Result<ConnectionCloseRequest> decode(ByteView bytes);
  static bool isValid(ByteView bytes) { return decode(bytes).ok(); }
};

}  // namespace kit
