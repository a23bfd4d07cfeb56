#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace corvane::tunnel {

using Packet = std::vector<std::uint8_t>;

// Protocol values of a packet, the platform's address families.
inline constexpr int kProtocolIPv4 = 2;
inline constexpr int kProtocolIPv6 = 30;
// The most runs a packet written in parts comes in: its headers, then its
// payload in one or two.
inline constexpr std::size_t kMaxPacketParts = 3;

// Memory the consumer of a flow's reads lends it, so that a large packet
// is read straight into memory the consumer keeps instead of being copied
// out of the flow's own. Called on the flow's reader thread.
class ReadBufferLender {
 public:
  struct Buffer {
    std::uint8_t* data = nullptr;  // `capacity` bytes, as asked for
    void* token = nullptr;         // null: nothing lent
  };
  virtual ~ReadBufferLender() = default;
  // A buffer of `capacity` bytes, or none (a null token) when none can be
  // lent now.
  virtual Buffer lend(std::size_t capacity) = 0;
  // A lent buffer the flow did not hand on.
  virtual void giveBack(void* token) = 0;
};

// One packet of a read, lent for the read's completion only: the flow
// reads the next batch into the same memory.
struct ReadPacket {
  std::span<const std::uint8_t> bytes;
  int protocol = kProtocolIPv4;
  // The system checked its TCP checksum, or left it partial on a packet of
  // its own: nobody needs to sum it again.
  bool checksumVerified = false;
  // Not null: `bytes` begin a buffer of the flow's lender, and the
  // completion owns it now (it hands it on or gives it back).
  void* lent = nullptr;
};

// The system's side of the tunnel: IP packets in and out. A TUN device and
// a packet socket in the program, an in-memory queue in tests.
class PacketFlow {
 public:
  using ReadCompletion = std::function<void(std::span<const ReadPacket> packets)>;

  virtual ~PacketFlow() = default;
  // Calls `completion` once, on a thread of the flow, with the next packets
  // the system has (at least one). A read armed while another is pending
  // replaces it.
  virtual void readPackets(ReadCompletion completion) = 0;
  // Writes a batch in order; false when the system refuses it (nothing of
  // it was taken).
  virtual bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) = 0;
  // Lets the flow read large packets into `lender`'s buffers (null: none);
  // a flow that reads otherwise ignores it.
  virtual void setReadBufferLender(std::shared_ptr<ReadBufferLender> lender) { (void)lender; }
  // The descriptors a caller waits on (readable: the system has packets)
  // to read the flow on its own thread with readPacketsNow; none for a
  // flow that reads only on its own threads.
  virtual std::vector<int> readDescriptors() const { return {}; }
  // From now on the caller reads: the flow's own threads leave the
  // system's packets to readPacketsNow. Only for a flow with descriptors.
  virtual void useCallerReads() {}
  // Reads what the system holds now, without waiting, and hands it to the
  // armed read's completion on the caller's thread (none armed: nothing is
  // read); how many packets it handed over.
  virtual std::size_t readPacketsNow() { return 0; }
  // Whether the flow takes the engine's offloaded TCP packets (up to 64 KB
  // standing for a run of segments, with a partial checksum) through
  // writeOffloadedPackets; only then does the bridge ask the engine for
  // them.
  virtual bool takesOffloadedPackets() const { return false; }
  // The longest offloaded IPv4 packet writeOffloadedPackets and the writes
  // now take (see skarn_install_packet_flow_parts_v2); IPv6 ones stay
  // within 65535 bytes.
  virtual std::size_t largestOffloadedPacket() const { return 65535; }
  // Writes one packet (offloaded as in writeOffloadedPackets where
  // `segments` is not 0) straight from the caller's memory when the system
  // takes it without waiting; false when it cannot now, and the caller
  // queues it for a batch write instead. A flow that cannot write from the
  // caller's thread leaves it false.
  virtual bool writePacketNow(std::span<const std::uint8_t> packet, int protocol, std::uint16_t segments) {
    (void)packet, (void)protocol, (void)segments;
    return false;
  }
  // As writePacketNow, for an offloaded TCP packet of `length` bytes given
  // in up to kMaxPacketParts runs: its IP and TCP headers, then its payload.
  virtual bool writePacketPartsNow(std::span<const std::span<const std::uint8_t>> parts, std::size_t length,
                                   int protocol, std::uint16_t segments) {
    (void)parts, (void)length, (void)protocol, (void)segments;
    return false;
  }
  // As writePackets, where a non-zero `segments[i]` marks `packets[i]` as an
  // offloaded TCP packet whose segments carry that many payload bytes (the
  // engine's offloaded output form); 0 marks a plain packet.
  virtual bool writeOffloadedPackets(const std::vector<Packet>& packets, const std::vector<int>& protocols,
                                     const std::vector<std::uint16_t>& segments) {
    (void)segments;
    return writePackets(packets, protocols);
  }
};

}  // namespace corvane::tunnel
