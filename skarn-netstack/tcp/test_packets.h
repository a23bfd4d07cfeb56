#pragma once

#include <gtest/gtest.h>

#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/packet/tcp.h"

// Test support: addresses and whole TCP/IP packets for feeding the engine.
namespace skarn::netstack::tcp::testing {

inline packet::SocketAddr socket_addr(const char* ip, uint16_t port) {
  packet::SocketAddr a;
  EXPECT_TRUE(packet::IpAddr::parse(ip, a.ip));
  a.port = port;
  return a;
}

// `seg` from `from` to `to` behind an IP header, checksummed.
inline Packet tcp_packet(const packet::SocketAddr& from, const packet::SocketAddr& to,
                         packet::TcpSegment seg) {
  using namespace packet;
  seg.src_port = from.port;
  seg.dst_port = to.port;
  size_t tcp_len = tcp_header_len(seg) + seg.payload.size();
  Packet p(ip_header_len(from.ip.v6) + tcp_len);
  size_t hl = write_ip_header(p.data(), {from.ip, to.ip, ip_protocol::kTcp, 64, 0, true}, tcp_len);
  write_tcp(p.data() + hl, seg, from.ip, to.ip);
  return p;
}

}  // namespace skarn::netstack::tcp::testing
