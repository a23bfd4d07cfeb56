// The exported functions of the packet-flow bridge. Nothing may escape them.
#include "skarn-ffi/include/skarn.h"
#include "skarn-lib/proxy/tun/packet_flow.h"

namespace packet_flow = skarn::proxy::tun::packet_flow;

extern "C" {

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
  try {
    static_assert(sizeof(SkarnPacketPart) == sizeof(packet_flow::PacketPart));
    return packet_flow::install_offload_parts(
        callback, reinterpret_cast<packet_flow::PartsHostCallback>(parts), context);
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

bool skarn_packet_flow_ready(void) { return packet_flow::ready(); }

}  // extern "C"
