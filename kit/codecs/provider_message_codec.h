#pragma once

#include "kit/codecs/provider_message.h"
#include "kit/core/error.h"

namespace kit {

// The one byte encoding of the provider channel, used by both ends:
// requests "CVRQ" and responses "CVRS", each version 1, tagged fields.
struct ProxySelectionProviderMessageCodec {
  static Bytes encode(const ProxySelectionProviderRequest& request);
  static Result<Bytes> encode(const ProxySelectionProviderResponse& response);
  // "malformed" for bytes that are not a request; the provider answers
  // those with failure 0 (see answer_to_undecodable).
  static Result<ProxySelectionProviderRequest> decodeRequest(ByteView bytes);
  static Result<ProxySelectionProviderResponse> decodeResponse(ByteView bytes);

  // What the provider answers to request bytes that do not decode.
  static ProxySelectionProviderResponse answer_to_undecodable() {
    return ProxySelectionProviderResponse::failure(ProxySelectionProviderFailure::invalidRequest);
  }
  // Decodes a request or, when that fails, gives the failure answer.
  static std::variant<ProxySelectionProviderRequest, ProxySelectionProviderResponse> decodeOrAnswer(ByteView bytes);
};

}  // namespace kit
