/*
 * Turns the selector, latency and telemetry blobs into plain structs that tests can compare. One
 * cursor moves forward through a borrowed byte vector; the read functions check the four-byte
 * magic, then read counts and entries, and finally expect that no byte is left. After a short read
 * the cursor stands at the end and the value is zero or empty, so the entry loops stop on done()
 * instead of running on.
 */
#pragma once

// A reader of the engine's snapshot blobs for tests, written from the byte
// layout alone (it shares nothing with the engine's writers): big-endian
// integers, 32-bit length-prefixed texts. A short read fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace skarn::ffi::testing {

// Holds a reference, so the vector must outlive the reader. `at` never passes bytes.size(), which
// keeps the subtraction in the length checks from wrapping.
struct BlobReader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;

  std::uint64_t be(std::size_t width) {
    if (bytes.size() - at < width) {
      ADD_FAILURE() << "blob ends at " << bytes.size() << ", wanted " << width << " bytes at " << at;
      at = bytes.size();
      return 0;
    }
    std::uint64_t v = 0;
    // Bytes 01 02 with width 2 give 0x01, then 0x0102 = 258. Beyond width 8 the first bytes would
    // be shifted out.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
    at += width;
    return v;
  }
  std::uint8_t u8() { return std::uint8_t(be(1)); }
  std::uint16_t u16() { return std::uint16_t(be(2)); }
  std::uint32_t u32() { return std::uint32_t(be(4)); }
  std::uint64_t u64() { return be(8); }
  std::string raw(std::size_t n) {
    // Compared with what is left before anything is allocated, so a damaged length such as
    // 0xFFFFFFFF ends here.
    if (bytes.size() - at < n) {
      ADD_FAILURE() << "text of " << n << " bytes runs past the blob";
      at = bytes.size();
      return {};
    }
    std::string s(bytes.begin() + long(at), bytes.begin() + long(at + n));
    at += n;
    return s;
  }
  std::string text() { return raw(u32()); }
  bool done() const { return at == bytes.size(); }
};

// "QVS1"
struct SelectorBlob {
  std::uint32_t selected = 0;
  std::vector<std::string> members;
};
inline SelectorBlob read_selector(const std::vector<std::uint8_t>& b) {
  BlobReader r{b};
  EXPECT_EQ(r.raw(4), "QVS1");
  SelectorBlob out;
  out.selected = r.u32();
  std::uint32_t n = r.u32();
  // done() also bounds the loop: a damaged count could otherwise add billions of empty texts.
  for (std::uint32_t i = 0; i < n && !r.done(); ++i) out.members.push_back(r.text());
  EXPECT_TRUE(r.done());
  return out;
}

// "QVL1": (name, delay or 0xFFFFFFFF)
inline std::vector<std::pair<std::string, std::uint32_t>> read_latency(const std::vector<std::uint8_t>& b) {
  BlobReader r{b};
  EXPECT_EQ(r.raw(4), "QVL1");
  std::uint32_t n = r.u32();
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < n && !r.done(); ++i) {
    // Read into a local first, because the order in which function arguments are evaluated is not
    // fixed and the name precedes the delay.
    std::string name = r.text();
    out.emplace_back(std::move(name), r.u32());
  }
  EXPECT_TRUE(r.done());
  return out;
}

// "QVT1".."QVT4"
struct TelemetryBlob {
  struct Connection {
    std::uint8_t network = 0;
    std::uint8_t reserved = 0;
    std::uint16_t port = 0;
    std::uint64_t upload = 0, download = 0, start = 0;
    std::vector<std::string> texts;  // host, rule, payload, chain[, signing id, path]
  };
  struct Flow {
    std::uint64_t first = 0, second = 0, third = 0;
    std::vector<std::string> texts;  // signing id, path, chain
  };
  // Counted from zero: "QVT1" is 0 and "QVT4" is 3; -1 means the magic was cut short.
  int version = -1;
  std::uint64_t up_rate = 0, down_rate = 0, up_total = 0, down_total = 0, memory = 0, extra = 0;
  std::vector<Connection> connections;
  std::vector<Flow> flows;
};
inline TelemetryBlob read_telemetry(const std::vector<std::uint8_t>& b) {
  BlobReader r{b};
  TelemetryBlob t;
  std::string magic = r.raw(4);
  EXPECT_TRUE(magic.size() == 4 && magic.compare(0, 3, "QVT") == 0 && magic[3] >= '1' && magic[3] <= '4')
      << magic;
  t.version = magic.size() == 4 ? magic[3] - '1' : -1;
  t.up_rate = r.u64();
  t.down_rate = r.u64();
  t.up_total = r.u64();
  t.down_total = r.u64();
  t.memory = r.u64();
  std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n && !r.done(); ++i) {
    TelemetryBlob::Connection c;
    c.network = r.u8();
    c.reserved = r.u8();
    c.port = r.u16();
    c.upload = r.u64();
    c.download = r.u64();
    c.start = r.u64();
    std::size_t texts = t.version == 0 ? 4 : 6;
    std::vector<std::uint32_t> lengths;
    // All lengths come first and the texts follow back to back, so text() does not fit here.
    for (std::size_t k = 0; k < texts; ++k) lengths.push_back(r.u32());
    for (auto len : lengths) c.texts.push_back(r.raw(len));
    t.connections.push_back(std::move(c));
  }
  // Only "QVT4" has this value, and it sits between the connections and the flows; the flows
  // themselves begin with "QVT3".
  if (t.version == 3) t.extra = r.u64();
  if (t.version >= 2) {
    std::uint32_t m = r.u32();
    for (std::uint32_t i = 0; i < m && !r.done(); ++i) {
      TelemetryBlob::Flow f;
      f.first = r.u64();
      f.second = r.u64();
      if (t.version == 3) f.third = r.u64();
      // Declarators, and the braced list below, are evaluated left to right, so the reads follow
      // the blob's order.
      std::uint32_t l1 = r.u32(), l2 = r.u32(), l3 = r.u32();
      f.texts = {r.raw(l1), r.raw(l2), r.raw(l3)};
      t.flows.push_back(std::move(f));
    }
  }
  EXPECT_TRUE(r.done()) << "bytes left after the blob: " << b.size() - r.at;
  return t;
}

}  // namespace skarn::ffi::testing
