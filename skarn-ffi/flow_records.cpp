/*
 * Converts the flow family's byte records to session types, and endpoints back to bytes. An
 * endpoint is a fixed header of version, transport, kind, port, a 32-bit extra value and the
 * address length, followed by the address. Decoder and encoder share the domain cleaning, so names
 * obey the same rules both ways. The source application record is a four-byte magic and two
 * strings. Integers in the endpoint record are big-endian, and the functions keep no state between
 * calls.
 */
#include "skarn-ffi/flow_records.h"

#include <cstring>
#include <string>

#include "skarn-lib/common/encoding/percent.h"

namespace skarn::ffi {

namespace {

// 1 version + 1 transport + 1 kind + 2 port + 4 extra + 2 length = 11 bytes.
constexpr std::size_t kEndpointHeader = 11;
// Applies to the raw text before trailing dots are removed, so 253 characters plus a final dot are
// refused.
constexpr std::size_t kMaxDomain = 253;
// Counted in UTF-8 bytes, not characters.
constexpr std::size_t kMaxAppText = 512;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte of 128 or more, shifted by 24 as a plain int,
  // would reach the sign bit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Lower-cased, trailing dots removed; none when a label breaks the rules.
std::optional<std::string> clean_domain(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxDomain) return std::nullopt;
  std::string name;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    name.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return std::nullopt;
  // Takes one label per turn. For "a..b" the first is "a", then start is 2 and the next dot is
  // also at 2, so the label is empty and the name is refused.
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view label(name.data() + start, (dot == std::string::npos ? name.size() : dot) - start);
    // The empty test must come first, since front() and back() need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    for (char c : label) {
      if (!label_char(c)) return std::nullopt;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

// UTF-8 without code points below 32 or in 127..159.
bool clean_app_text(std::string_view text) {
  // Must precede the byte scan: in valid UTF-8, C2 occurs only as a lead byte, so the scan cannot
  // mistake the middle of another character for a control code.
  if (!encoding::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the test for
    // values below 32.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<FlowEndpoint> decode_flow_endpoint(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kEndpointHeader) return std::nullopt;
  if (data[0] != 1) return std::nullopt;
  if (data[1] != 1 && data[1] != 2) return std::nullopt;
  const std::uint8_t kind = data[2];
  const std::uint16_t port = be16(data + 3);
  const std::uint32_t extra = be32(data + 5);
  const std::size_t length = be16(data + 9);
  // The size must match exactly, so both a cut-off address and bytes after it are refused.
  if (port == 0 || size != kEndpointHeader + length) return std::nullopt;
  const std::uint8_t* address = data + kEndpointHeader;
  FlowEndpoint out;
  out.transport = FlowTransport(data[1]);
  switch (kind) {
    case 1: {
      if (length != 4 || extra != 0) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), address, 4);
      out.address = session::SocketAddr(boost::asio::ip::address_v4(b), port);
      return out;
    }
    case 2: {
      if (length != 16) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), address, 16);
      // IPv6 is the one kind that may carry a nonzero extra value; the encoder writes it back from
      // flow_label.
      out.address = session::SocketAddr(boost::asio::ip::address_v6(b), port, extra);
      return out;
    }
    case 3: {
      if (extra != 0) return std::nullopt;
      auto name = clean_domain(std::string_view(reinterpret_cast<const char*>(address), length));
      if (!name) return std::nullopt;
      auto domain = session::SocksAddr::domain(std::move(*name), port);
      if (!domain) return std::nullopt;
      out.address = std::move(domain).value();
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Blob> encode_flow_endpoint(const session::SocksAddr& address, FlowTransport transport) {
  BlobWriter w(kEndpointHeader + 16);
  w.u8(1);
  w.u8(std::uint8_t(transport));
  if (const auto* ip = address.ip()) {
    // The decoder refuses port 0, so no such record is produced.
    if (ip->port == 0) return std::nullopt;
    if (ip->ip.is_v4()) {
      auto b = ip->ip.to_v4().to_bytes();
      w.u8(1);
      w.u16(ip->port);
      w.u32(0);
      w.u16(4);
      w.bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    } else {
      auto b = ip->ip.to_v6().to_bytes();
      w.u8(2);
      w.u16(ip->port);
      w.u32(ip->flow_label);
      w.u16(16);
      w.bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return w.take();
  }
  const auto* domain = address.domain();
  // A missing domain also leaves name empty, and the next test then stops before it dereferences
  // the pointer.
  auto name = domain ? clean_domain(domain->name) : std::nullopt;
  if (!name || domain->port == 0) return std::nullopt;
  w.u8(3);
  w.u16(domain->port);
  w.u32(0);
  // The cast loses nothing, as clean_domain returns at most 253 characters.
  w.u16(std::uint16_t(name->size()));
  w.bytes(*name);
  return w.take();
}

std::optional<std::optional<session::SourceApp>> decode_source_app(const std::uint8_t* data, std::size_t size) {
  // Tested before the pointer, so a null pointer is accepted with size 0.
  if (size == 0) return std::optional<session::SourceApp>{};
  if (data == nullptr || size < 4 || std::memcmp(data, "QSA1", 4) != 0) return std::nullopt;
  BlobCursor in(data + 4, size - 4);
  session::SourceApp app;
  // The order of this list is the order of the strings in the record. An empty string leaves its
  // field unset.
  for (auto* field : {&app.signing_identifier, &app.executable_path}) {
    auto text = in.read_string();
    if (!text || text->size() > kMaxAppText || !clean_app_text(*text)) return std::nullopt;
    if (!text->empty()) *field = std::move(*text);
  }
  if (in.remaining() != 0) return std::nullopt;
  if (!app.signing_identifier && !app.executable_path) return std::nullopt;
  return std::optional<session::SourceApp>(std::move(app));
}

}  // namespace skarn::ffi
