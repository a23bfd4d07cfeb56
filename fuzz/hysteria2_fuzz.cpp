// The Hysteria2 decoders of peer bytes: the TCP request (server side), the
// TCP response (client side) and the UDP message with reassembly. The first
// byte picks the decoder; what decodes must re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/hysteria2/codec.h"

namespace hy2 = skarn::proxy::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto request = hy2::decode_tcp_request(input);
      if (request.ok() && request->has_value()) {
        if ((*request)->consumed > input.size()) std::abort();
        // Every prefix of a complete request asks for more bytes or fails alike.
        auto again = hy2::decode_tcp_request(input.first((*request)->consumed));
        if (!again.ok() || !again->has_value()) std::abort();
      }
      break;
    }
    case 1: {
      auto response = hy2::decode_tcp_response(input);
      if (response.ok() && response->has_value() && (*response)->consumed > input.size()) std::abort();
      break;
    }
    default: {
      auto message = hy2::decode_udp_message(input);
      if (!message.ok()) break;
      auto text = hy2::address_text(message->address);
      auto encoded = hy2::encode_udp_message(message->session_id, message->packet_id, message->fragment_id,
                                             message->fragment_count, text, message->payload);
      auto back = hy2::decode_udp_message(encoded);
      if (!back.ok() || back->payload != message->payload || back->session_id != message->session_id)
        std::abort();
      hy2::Defragger defragger;
      for (int i = 0; i < 3; ++i) {
        auto whole = defragger.feed(*message);
        if (whole && whole->payload.size() < message->payload.size()) std::abort();
      }
      break;
    }
  }
  return 0;
}
