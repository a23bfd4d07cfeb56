// The TUIC Packet decoder over one received carrier: whatever decodes must
// re-encode to the very same bytes, and the payload must lie inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/proxy/tuic/tuic_codec.h"

namespace tuic = skarn::proxy::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  auto buffer = std::make_shared<const std::vector<uint8_t>>(data, data + size);
  auto packet = tuic::TuicPacket::decode(buffer);
  if (!packet.ok()) return 0;
  auto payload = packet->payload();
  if (payload.data() < buffer->data() || payload.data() + payload.size() > buffer->data() + buffer->size())
    std::abort();
  auto again = tuic::encode_tuic_packet(packet->association_id, packet->packet_id, packet->fragment_total,
                                        packet->fragment_id, packet->address, payload);
  if (!again.ok() || *again != *buffer) std::abort();
  return 0;
}
