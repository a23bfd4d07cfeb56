// The exported functions of the packet-flow bridge. Nothing may escape them.
#include "skarn-ffi/include/skarn.h"
#include "skarn-lib/proxy/tun/packet_flow.h"

namespace packet_flow = skarn::proxy::tun::packet_flow;

extern "C" {

// Adapts the C entry points to the C++ packet_flow namespace, which holds all the bridge state;
// nothing is kept here. A host installs a callback for the engine's outgoing packets first, since
// input is refused without one, then feeds packets in singly, in lent buffers or in batches, and
// uninstalls at the end. Exceptions caught at this boundary become false, null or 0, because a C
// caller cannot handle them.
bool skarn_install_packet_flow(SkarnPacketCallback callback, void* context) {
  try {
    return packet_flow::install(callback, context);
  } catch (...) {
    return false;
  }
}

bool skarn_install_packet_flow_offload_v1(SkarnPacketOffloadCallback callback, void* context) {
  try {
    return packet_flow::install_offload(callback, context);
  } catch (...) {
    return false;
  }
}

bool skarn_install_packet_flow_parts_v1(SkarnPacketOffloadCallback callback, SkarnPacketPartsCallback parts,
                                        void* context) {
  return skarn_install_packet_flow_parts_v2(callback, parts, skarn::proxy::tun::kMaxOffloadedPacket, context);
}

bool skarn_install_packet_flow_parts_v2(SkarnPacketOffloadCallback callback, SkarnPacketPartsCallback parts,
                                        size_t largest, void* context) {
  try {
    // The host's callback reads PacketPart arrays as SkarnPacketPart, so the two structs must keep
    // the same layout; change them together.
    static_assert(sizeof(SkarnPacketPart) == sizeof(packet_flow::PacketPart));
    return packet_flow::install_offload_parts(callback, reinterpret_cast<packet_flow::PartsHostCallback>(parts),
                                              context, largest);
  } catch (...) {
    return false;
  }
}

void skarn_uninstall_packet_flow(void) {
  try {
    packet_flow::uninstall();
  } catch (...) {
  }
}

bool skarn_packet_input(const uint8_t* packet, size_t length) {
  try {
    return packet_flow::input(packet, length);
  } catch (...) {
    return false;  // out of memory for the copy: the packet is dropped
  }
}

bool skarn_packet_input_verified_v1(const uint8_t* packet, size_t length) {
  try {
    return packet_flow::input(packet, length, packet_flow::Checksum::verified);
  } catch (...) {
    return false;
  }
}

SkarnPacketBuffer* skarn_packet_buffer_lend_v1(size_t capacity, uint8_t** data) {
  // Checked before lending: without somewhere to put the address, the caller could never fill the
  // buffer.
  if (!data) return nullptr;
  *data = nullptr;
  try {
    auto* buffer = packet_flow::lend(capacity);
    if (buffer) *data = buffer->bytes.data();
    // The opaque handle is the LentBuffer's own address, which the input, batch and return
    // functions cast back.
    return reinterpret_cast<SkarnPacketBuffer*>(buffer);
  } catch (...) {
    return nullptr;
  }
}

bool skarn_packet_buffer_input_v1(SkarnPacketBuffer* buffer, size_t length, bool verified) {
  try {
    // Spends the buffer whether or not the packet is accepted, so the caller must not return or
    // reuse it afterwards.
    return packet_flow::input_lent(reinterpret_cast<packet_flow::LentBuffer*>(buffer), length,
                                   verified ? packet_flow::Checksum::verified : packet_flow::Checksum::unchecked);
  } catch (...) {
    return false;
  }
}

size_t skarn_packet_input_batch_v1(const SkarnInputPacket* packets, size_t count) {
  if (!packets) return 0;
  try {
    // Converted in slices on the stack: no allocation per batch.
    constexpr size_t kSlice = 64;
    packet_flow::InputPacket slice[kSlice];
    size_t queued = 0;
    for (size_t first = 0; first < count; first += kSlice) {
      // The last slice takes the remainder: a count of 150 goes in as 64, 64 and 22.
      const size_t n = count - first < kSlice ? count - first : kSlice;
      for (size_t i = 0; i < n; ++i) {
        const SkarnInputPacket& p = packets[first + i];
        slice[i] = {p.packet, p.length, reinterpret_cast<packet_flow::LentBuffer*>(p.buffer),
                    p.verified ? packet_flow::Checksum::verified : packet_flow::Checksum::unchecked};
      }
      // Goes on after a slice with refused packets, so that lent buffers in later slices are spent
      // too. The sum may skip packets in the middle, so it does not tell which ones were queued.
      queued += packet_flow::input_batch({slice, n});
    }
    return queued;
  } catch (...) {
    return 0;  // input_batch spends every buffer itself, even short of memory
  }
}

bool skarn_set_packet_pull_v1(const int* descriptors, size_t count, SkarnPacketPullCallback pull, void* context) {
  if (!descriptors) return false;
  try {
    // Refused unless a callback is installed; uninstalling drops the pull as well.
    return packet_flow::set_pull({descriptors, count}, pull, context);
  } catch (...) {
    return false;
  }
}

void skarn_packet_buffer_return_v1(SkarnPacketBuffer* buffer) {
  try {
    // For a lent buffer that was never handed in; null is accepted.
    packet_flow::give_back(reinterpret_cast<packet_flow::LentBuffer*>(buffer));
  } catch (...) {
  }
}

bool skarn_packet_flow_ready(void) { return packet_flow::ready(); }

}  // extern "C"
