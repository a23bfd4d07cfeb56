/*
 * Converts between TCP segments on the wire and TcpSegment. Parsing checks the data offset, then
 * the checksum if asked, then walks the options, and leaves the payload as a span into the input.
 * Both writers go through write_tcp_fields, which zeroes the checksum field, and fill that field
 * last. options_len and write_tcp_fields must agree on the padded size of each option, because the
 * data offset and the payload's place come from the former.
 */
#include "skarn-netstack/packet/tcp.h"

#include <cstring>

#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/checksum.h"
#include "skarn-netstack/packet/ip.h"

namespace skarn::netstack::packet {

namespace {

enum : uint8_t { kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWs = 3, kOptSackOk = 4, kOptSack = 5,
                 kOptTs = 8 };

Result<void> parse_options(const uint8_t* p, size_t n, TcpSegment& seg) {
  size_t i = 0;
  while (i < n) {
    uint8_t kind = p[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    if (i + 1 >= n) return SkarnError::other("malformed TCP option");
    uint8_t len = p[i + 1];
    // The length includes the kind and length bytes. A length of 0 would hold the loop on the same
    // option forever, and one past `n` would let the reads below leave the header.
    if (len < 2 || i + len > n) return SkarnError::other("malformed TCP option");
    const uint8_t* d = p + i + 2;
    switch (kind) {
      case kOptMss:
        if (len != 4) return SkarnError::other("malformed TCP option");
        seg.mss = get16(d);
        break;
      case kOptWs:
        if (len != 3) return SkarnError::other("malformed TCP option");
        // A shift above 14, the most RFC 7323 allows, is taken as 14 and the segment is still
        // accepted.
        seg.window_scale = d[0] > 14 ? uint8_t(14) : d[0];
        break;
      case kOptSackOk:
        seg.sack_permitted = true;
        break;
      case kOptSack: {
        // A block is two 32-bit edges, so a length of 18 gives (18 - 2) / 8 = 2. sack_count runs
        // on across repeated SACK options, which keeps the array bound valid for the whole
        // segment.
        size_t blocks = (len - 2) / 8;
        for (size_t b = 0; b < blocks && seg.sack_count < seg.sack.size(); ++b) {
          seg.sack[seg.sack_count++] = {get32(d + b * 8), get32(d + b * 8 + 4)};
        }
        break;
      }
      case kOptTs:
        if (len != 10) return SkarnError::other("malformed TCP option");
        seg.timestamp = std::make_pair(get32(d), get32(d + 4));
        break;
      // Unknown options are stepped over by their stated length.
      default:
        break;
    }
    i += len;
  }
  return ok();
}

// Each option is padded to a multiple of 4, since the data offset can only state whole 32-bit
// words.
size_t options_len(const TcpSegment& seg) {
  size_t n = 0;
  if (seg.mss) n += 4;
  if (seg.window_scale) n += 4;       // NOP + 3
  if (seg.sack_permitted) n += 4;     // NOP NOP + 2
  if (seg.timestamp) n += 12;         // NOP NOP + 10
  if (seg.sack_count) n += 4 + 8 * size_t(seg.sack_count);  // NOP NOP + 2 + blocks
  return n;
}

}  // namespace

Result<TcpSegment> parse_tcp(std::span<const uint8_t> data, const IpAddr& src, const IpAddr& dst,
                             bool verify) {
  if (data.size() < kTcpHeaderLen) return SkarnError::other("truncated TCP header");
  const uint8_t* p = data.data();
  size_t off = size_t(p[12] >> 4) * 4;
  if (off < kTcpHeaderLen || off > data.size()) return SkarnError::other("malformed TCP data offset");
  if (verify) {
    Checksum sum;
    add_pseudo_header(sum, src, dst, ip_protocol::kTcp, uint32_t(data.size()));
    sum.add(data);
    if (sum.finish() != 0) return SkarnError::other("bad TCP checksum");
  }
  TcpSegment seg;
  seg.src_port = get16(p);
  seg.dst_port = get16(p + 2);
  seg.seq = get32(p + 4);
  seg.ack = get32(p + 8);
  seg.flags = p[13] & 0x3f;
  seg.window = get16(p + 14);
  SKARN_TRY_VOID(parse_options(p + kTcpHeaderLen, off - kTcpHeaderLen, seg));
  seg.payload = data.subspan(off);
  return seg;
}

size_t tcp_header_len(const TcpSegment& seg) { return kTcpHeaderLen + options_len(seg); }

namespace {

// The header without its checksum; returns its length.
size_t write_tcp_fields(uint8_t* out, const TcpSegment& seg) {
  size_t hlen = tcp_header_len(seg);
  put16(out, seg.src_port);
  put16(out + 2, seg.dst_port);
  put32(out + 4, seg.seq);
  put32(out + 8, seg.ack);
  // 56 bytes are 14 words, stored as 0xe0. Four bits end at 15 words, so the options may take at
  // most 40 bytes: a timestamp with three SACK blocks, 12 + 28, just fits.
  out[12] = uint8_t((hlen / 4) << 4);
  out[13] = seg.flags;
  put16(out + 14, seg.window);
  out[16] = out[17] = 0;
  out[18] = out[19] = 0;
  uint8_t* o = out + kTcpHeaderLen;
  if (seg.mss) {
    o[0] = kOptMss, o[1] = 4;
    put16(o + 2, *seg.mss);
    o += 4;
  }
  if (seg.window_scale) {
    o[0] = kOptNop, o[1] = kOptWs, o[2] = 3, o[3] = *seg.window_scale;
    o += 4;
  }
  if (seg.sack_permitted) {
    o[0] = kOptNop, o[1] = kOptNop, o[2] = kOptSackOk, o[3] = 2;
    o += 4;
  }
  if (seg.timestamp) {
    o[0] = kOptNop, o[1] = kOptNop, o[2] = kOptTs, o[3] = 10;
    put32(o + 4, seg.timestamp->first);
    put32(o + 8, seg.timestamp->second);
    o += 12;
  }
  if (seg.sack_count) {
    o[0] = kOptNop, o[1] = kOptNop, o[2] = kOptSack, o[3] = uint8_t(2 + 8 * seg.sack_count);
    o += 4;
    for (size_t b = 0; b < seg.sack_count; ++b) {
      put32(o, seg.sack[b].left);
      put32(o + 4, seg.sack[b].right);
      o += 8;
    }
  }
  return hlen;
}

void put_partial_checksum(uint8_t* out, const IpAddr& src, const IpAddr& dst, size_t total) {
  Checksum sum;
  add_pseudo_header(sum, src, dst, ip_protocol::kTcp, uint32_t(total));
  // finish() returns the complement, so inverting it gives back the plain folded sum.
  put16(out + 16, uint16_t(~sum.finish()));
}

}  // namespace

size_t write_tcp_header_partial(uint8_t* out, const TcpSegment& seg, const IpAddr& src, const IpAddr& dst) {
  size_t hlen = write_tcp_fields(out, seg);
  // The payload's bytes are not read here; only their count enters the sum.
  put_partial_checksum(out, src, dst, hlen + seg.payload.size() + seg.payload_tail.size());
  return hlen;
}

size_t write_tcp(uint8_t* out, const TcpSegment& seg, const IpAddr& src, const IpAddr& dst,
                 bool partial_checksum) {
  size_t hlen = write_tcp_fields(out, seg);
  // The payload may already be in place, or overlap its destination, hence memmove. It must not
  // overlap the header area, which has been written by now, and the tail must lie outside the
  // output.
  if (!seg.payload.empty() && seg.payload.data() != out + hlen) {
    std::memmove(out + hlen, seg.payload.data(), seg.payload.size());
  }
  if (!seg.payload_tail.empty()) {
    std::memcpy(out + hlen + seg.payload.size(), seg.payload_tail.data(), seg.payload_tail.size());
  }
  size_t total = hlen + seg.payload.size() + seg.payload_tail.size();
  if (partial_checksum) {
    put_partial_checksum(out, src, dst, total);
    return total;
  }
  Checksum sum;
  add_pseudo_header(sum, src, dst, ip_protocol::kTcp, uint32_t(total));
  // Runs after the payload is in place, since it sums the header and payload from the output
  // itself.
  sum.add(out, total);
  put16(out + 16, sum.finish());
  return total;
}

}  // namespace skarn::netstack::packet
