// The TUIC Packet decoder over one received carrier: whatever decodes must
// re-encode to the same bytes (a domain comes back lower-cased, as every
// destination name does), the payload must lie inside them, and the
// re-encoding must read back to itself exactly.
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
  if (!again.ok() || again->size() != buffer->size()) std::abort();
  auto lower = [](uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < size; ++i) {
    if (lower((*again)[i]) != lower((*buffer)[i])) std::abort();
  }
  auto reread_bytes = std::make_shared<const std::vector<uint8_t>>(*again);
  auto reread = tuic::TuicPacket::decode(reread_bytes);
  if (!reread.ok()) std::abort();
  auto third = tuic::encode_tuic_packet(reread->association_id, reread->packet_id, reread->fragment_total,
                                        reread->fragment_id, reread->address, reread->payload());
  if (!third.ok() || *third != *again) std::abort();
  return 0;
}
