/*
 * Splits an outgoing UDP payload into encoded Packet commands and joins received fragments back
 * into whole packets. The split is stateless. The reassembly keeps incomplete packets in a map
 * keyed by packet id alone, so each association needs an object of its own. Time comes in as an
 * argument, and nothing here locks, so calls on one object must not overlap.
 */
#include "skarn-lib/proxy/tuic/tuic_relay.h"

#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::tuic {

namespace {

SkarnError tuic_relay_invalid(const char* text) {
  return SkarnError::io(std::make_error_code(std::errc::bad_message), text);
}

}  // namespace

// An encoder error on one fragment discards the commands built so far: the caller gets the full
// set or none.
Result<std::vector<std::vector<uint8_t>>> tuic_fragment_packet(uint16_t association_id, uint16_t packet_id,
                                                               const session::SocksAddr& address,
                                                               std::span<const uint8_t> payload,
                                                               std::size_t limit) {
  // Must precede the subtraction: the sizes are unsigned, so a limit below 300 would wrap to a
  // huge room, and exactly 300 would divide by zero.
  if (limit <= kTuicHeaderRoom) return io_error(IoKind::Other, "TUIC UDP packet size leaves no payload room");
  const std::size_t room = limit - kTuicHeaderRoom;
  // Rounds up, counting an empty payload as one byte. With limit 1200 the room is 900: 2000 bytes
  // give 2899 / 900 = 3, and 0 bytes give 900 / 900 = 1.
  const std::size_t count = (std::max<std::size_t>(payload.size(), 1) + room - 1) / room;
  // Also keeps the uint8_t casts of count and i below lossless.
  if (count > kTuicMaxFragments)
    return io_error(IoKind::InvalidInput, "TUIC UDP packet requires more than 255 fragments");
  std::vector<std::vector<uint8_t>> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Clamping ends the last fragment at the payload: of 2000 bytes it covers 1800 to 2000.
    const std::size_t begin = std::min(payload.size(), i * room);
    const std::size_t end = std::min(payload.size(), (i + 1) * room);
    auto command = encode_tuic_packet(association_id, packet_id, uint8_t(count), uint8_t(i),
                                      i == 0 ? std::optional<session::SocksAddr>(address) : std::nullopt,
                                      payload.subspan(begin, end - begin));
    if (!command.ok()) return std::move(command).error();
    out.push_back(std::move(command).value());
  }
  return out;
}

void TuicReassembly::drop_stale(TuicClock::time_point now, TuicClock::duration lifetime) {
  std::erase_if(pending_, [&](const auto& entry) { return now - entry.second.last_update >= lifetime; });
}

Result<std::optional<TuicReassembled>> TuicReassembly::accept(const TuicPacket& packet, TuicClock::time_point now,
                                                              TuicClock::duration lifetime) {
  auto payload = packet.payload();
  // A lone fragment bypasses pending_: it expires nothing and is accepted even when the table is
  // full.
  if (packet.fragment_total == 1) {
    if (!packet.address) return tuic_relay_invalid("TUIC UDP packet has no source address");
    return std::optional<TuicReassembled>(
        TuicReassembled{std::vector<uint8_t>(payload.begin(), payload.end()), *packet.address});
  }
  // Runs before the lookup, so a late fragment starts a new entry instead of joining an expired
  // one, and stale entries free their places before the cap is checked.
  drop_stale(now, lifetime);
  auto it = pending_.find(packet.packet_id);
  if (it == pending_.end()) {
    if (pending_.size() >= kTuicMaxPendingPackets) return tuic_relay_invalid("too many pending TUIC fragmented packets");
    TuicPendingPacket fresh;
    fresh.packet_id = packet.packet_id;
    fresh.fragments.resize(packet.fragment_total);
    fresh.last_update = now;
    it = pending_.emplace(packet.packet_id, std::move(fresh)).first;
  }
  auto& entry = it->second;
  if (entry.fragments.size() != packet.fragment_total) {
    pending_.erase(it);
    return tuic_relay_invalid("TUIC fragment count changed within a packet");
  }
  // A repeated fragment also renews the entry's lifetime.
  entry.last_update = now;
  if (packet.fragment_id == 0) entry.address = packet.address;
  // The first copy of a fragment wins; a repeat is neither stored nor counted. Precondition:
  // fragment_id is below fragment_total, since it indexes the vector directly.
  auto& slot = entry.fragments[packet.fragment_id];
  if (!slot) {
    const std::size_t sum = entry.received_bytes + payload.size();
    if (sum < entry.received_bytes) return tuic_relay_invalid("TUIC fragment size overflow");
    if (sum > kTuicMaxReassembled) {
      pending_.erase(it);
      return tuic_relay_invalid("TUIC reassembled packet exceeds 1 MiB");
    }
    entry.received_bytes = sum;
    slot.emplace(payload.begin(), payload.end());
  }
  for (const auto& fragment : entry.fragments)
    if (!fragment) return std::optional<TuicReassembled>();
  // Moved out first, because the erase destroys what `entry` refers to. Erasing before the address
  // check means that a packet failing it leaves nothing behind.
  TuicPendingPacket done = std::move(entry);
  pending_.erase(it);
  if (!done.address) return tuic_relay_invalid("TUIC fragmented packet has no source address");
  TuicReassembled whole{{}, std::move(*done.address)};
  whole.payload.reserve(done.received_bytes);
  for (auto& fragment : done.fragments) whole.payload.insert(whole.payload.end(), fragment->begin(), fragment->end());
  return std::optional<TuicReassembled>(std::move(whole));
}

}  // namespace skarn::proxy::tuic
