/*
 * Checks the Hysteria2 codec on plain byte buffers, with no socket involved. Several tests encode
 * a value, decode the bytes and compare; requests with a wrong ID or excessive lengths are put
 * together by hand, so that the limits and error texts can be reached. The TCP decoders are also
 * given growing prefixes of a message, which must yield none and not an error. The last test joins
 * the UDP half: fragment_udp splits a payload, decode_udp_message parses each piece, and one
 * Defragger, whose state carries over from step to step, puts them together.
 */
#include "skarn-lib/proxy/hysteria2/codec.h"

#include <gtest/gtest.h>

namespace skarn::proxy::hysteria2 {
namespace {

// The span borrows the characters, so the text must outlive its use; string literals do.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string error_text(const SkarnError& e) { return e.text(); }

TEST(Hysteria2Codec, VarintsTakeTheShortestForm) {
  struct Case {
    uint64_t value;
    std::size_t length;
  };
  // The top two bits of the first byte give the size, which leaves 6, 14, 30 or 62 bits for the
  // value. The cases sit on both sides of each step: 63 is the last value for one byte, 64 the
  // first for two, and 16383 is 2^14 - 1.
  for (auto [value, length] : {Case{63, 1}, Case{64, 2}, Case{16383, 2}, Case{16384, 4},
                               Case{(1u << 30) - 1, 4}, Case{1u << 30, 8}, Case{0x401, 2}}) {
    std::vector<uint8_t> out;
    write_varint(out, value);
    ASSERT_EQ(out.size(), length) << value;
    auto back = read_varint(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, value);
    EXPECT_EQ(back->length, length);
    // One byte short must read as none. For one-byte integers the prefix is empty, and `length >
    // 1` exempts them from the check.
    EXPECT_FALSE(read_varint(std::span<const uint8_t>(out).first(length - 1)).has_value() && length > 1);
  }
  std::vector<uint8_t> id;
  write_varint(id, kTcpRequestId);
  // The two-byte form sets the top bits to 01: 0x4000 | 0x0401 = 0x4401.
  EXPECT_EQ(id, (std::vector<uint8_t>{0x44, 0x01}));
}

TEST(Hysteria2Codec, PaddingIsAlphanumericOfBoundedLength) {
  // Length and characters are random, so one draw would say little about the bounds.
  for (int i = 0; i < 50; ++i) {
    auto p = random_padding();
    EXPECT_GE(p.size(), 64u);
    EXPECT_LE(p.size(), 512u);
    // isalnum is undefined for negative values, which a signed char could hold; hence the cast.
    for (char c : p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  }
}

TEST(Hysteria2Codec, AddressTexts) {
  auto domain = parse_address_text(bytes_of("example.org:443"));
  ASSERT_TRUE(domain.ok());
  EXPECT_TRUE(domain->is_domain());
  EXPECT_EQ(domain->host(), "example.org");
  EXPECT_EQ(domain->port(), 443);
  auto v4 = parse_address_text(bytes_of("1.2.3.4:53"));
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4->is_ip());
  auto v6 = parse_address_text(bytes_of("[::1]:8443"));
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->is_ip());
  EXPECT_EQ(address_text(*v6), "[::1]:8443");
  // An unbracketed IPv6 address is a name of everything before the last colon.
  auto odd = parse_address_text(bytes_of("::1:80"));
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->is_domain());
  EXPECT_EQ(odd->host(), "::1");
  EXPECT_EQ(error_text(parse_address_text(bytes_of("example.org")).error()),
            "Address must be in host:port format");
  EXPECT_EQ(error_text(parse_address_text(bytes_of("example.org:99999")).error()), "Invalid port number");
  // The bytes 0xff and 0xfe never occur in UTF-8, while the colon and port are well formed, so the
  // encoding alone is at fault.
  EXPECT_EQ(error_text(parse_address_text(bytes_of("\xff\xfe:80")).error()), "Invalid UTF-8 in address");
}

// Lays out ID, address length, address, padding length and padding. encode_tcp_request has no
// parameter for the ID, so a wrong one needs this helper. For "a:1" without padding the result is
// 2 + 1 + 3 + 1 = 7 bytes.
std::vector<uint8_t> raw_request(uint64_t id, std::string_view address, std::size_t padding) {
  std::vector<uint8_t> out;
  write_varint(out, id);
  write_varint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  write_varint(out, padding);
  out.insert(out.end(), padding, 'p');
  return out;
}

TEST(Hysteria2Codec, TcpRequestLimitsAndErrors) {
  // The padding limit is inclusive: 65536 passes and 65537 fails. The whole request is 2 + 1 + 11
  // + 4 + 65536 = 65554 bytes, all of them consumed.
  auto max_padding = raw_request(0x401, "a.example:1", 65536);
  auto ok = decode_tcp_request(max_padding);
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->consumed, max_padding.size());
  auto over = decode_tcp_request(raw_request(0x401, "a.example:1", 65537));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(error_text(over.error()), "hysteria2 TCP request: padding length too large");

  // 508 characters plus ":443" make exactly 512 bytes; the extra "x" further down makes 513.
  std::string long_name(512 - 4, 'n');
  // 512 bytes pass the length check (this one then fails as a name too long).
  auto at_limit = decode_tcp_request(raw_request(0x401, long_name + ":443", 0));
  if (!at_limit.ok()) EXPECT_NE(error_text(at_limit.error()), "hysteria2 TCP request: address length too large");
  auto too_long = decode_tcp_request(raw_request(0x401, long_name + "x:443", 0));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(error_text(too_long.error()), "hysteria2 TCP request: address length too large");

  // The error prints the ID in decimal: 0x402 is 1026.
  auto wrong_id = decode_tcp_request(raw_request(0x402, "a:1", 0));
  ASSERT_FALSE(wrong_id.ok());
  EXPECT_EQ(error_text(wrong_id.error()), "unexpected hysteria2 TCP request ID: 1026");
}

TEST(Hysteria2Codec, TcpRequestByteByByteKeepsTheClientData) {
  auto destination = session::SocksAddr::domain("example.org", 443);
  ASSERT_TRUE(destination.ok());
  auto request = encode_tcp_request(*destination, random_padding());
  std::vector<uint8_t> stream = request;
  stream.insert(stream.end(), {'G', 'E', 'T'});
  std::vector<uint8_t> received;
  for (std::size_t i = 0; i < request.size(); ++i) {
    received.push_back(stream[i]);
    auto r = decode_tcp_request(received);
    ASSERT_TRUE(r.ok());
    // The decoder starts again from the first byte on each call, and only the request's last byte
    // may turn none into a value.
    ASSERT_EQ(r->has_value(), i + 1 == request.size()) << i;
  }
  received.insert(received.end(), stream.begin() + std::ptrdiff_t(request.size()), stream.end());
  auto r = decode_tcp_request(received);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->destination.to_string(), "example.org:443");
  EXPECT_EQ(std::string(received.begin() + std::ptrdiff_t((*r)->consumed), received.end()), "GET");
}

TEST(Hysteria2Codec, TcpResponseSplitAcrossFramesWaitsForTheRest) {
  auto response = encode_tcp_response(1, "blocked", random_padding());
  response.push_back('X');
  // The buffer ends with one foreign byte, 'X', so the longest cut tried is the response without
  // its last byte.
  for (std::size_t cut = 0; cut + 1 < response.size(); ++cut) {
    auto partial = decode_tcp_response(std::span<const uint8_t>(response).first(cut));
    ASSERT_TRUE(partial.ok()) << cut;
    EXPECT_FALSE(partial->has_value()) << cut;
  }
  auto whole = decode_tcp_response(response);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ((*whole)->status, 1);
  EXPECT_EQ((*whole)->message, "blocked");
  EXPECT_EQ((*whole)->consumed, response.size() - 1);
}

TEST(Hysteria2Codec, UdpMessagesAndTheirErrors) {
  std::vector<uint8_t> payload = {1, 2, 3};
  auto m = encode_udp_message(0x01020304, 0x0506, 0, 1, "1.2.3.4:53", payload);
  auto back = decode_udp_message(m);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->session_id, 0x01020304u);
  EXPECT_EQ(back->packet_id, 0x0506);
  EXPECT_EQ(back->address.to_string(), "1.2.3.4:53");
  EXPECT_EQ(back->payload, payload);
  EXPECT_EQ(error_text(decode_udp_message(std::span<const uint8_t>(m).first(7)).error()),
            "packet too short");
  // Twelve bytes hold the 8 fixed ones, the length byte and 3 of the 10 address bytes, so the
  // stated length runs past the end.
  auto cut = std::vector<uint8_t>(m.begin(), m.begin() + 12);
  EXPECT_EQ(error_text(decode_udp_message(cut).error()),
            "hysteria2 udp packet: address length out of bounds");
}

TEST(Hysteria2Codec, FragmentationSizesAndReassembly) {
  std::string address = "example.org:443";  // 15 bytes: header 24
  ASSERT_EQ(address.size(), 15u);
  std::vector<uint8_t> payload(3000);
  // The pattern repeats every 256 bytes and a fragment carries 1176, which is no multiple of that,
  // so fragments joined in the wrong order would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  // Each datagram has 1200 - 24 = 1176 bytes for payload, so 3000 splits into 1176 + 1176 + 648,
  // and 4000 below into three times 1176 and 472.
  auto fragments = fragment_udp(9, 77, address, payload, 1200);
  ASSERT_EQ(fragments.size(), 3u);
  EXPECT_EQ(fragments[0].size(), 1200u);
  EXPECT_EQ(fragments[2].size() - 24, 648u);
  std::vector<uint8_t> four_k(4000, 1);
  auto four = fragment_udp(9, 1, address, four_k, 1200);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[3].size() - 24, 472u);
  EXPECT_TRUE(fragment_udp(9, 1, address, {}, 1200).empty());

  // Out of order, with a duplicate, reassembles once.
  Defragger defrag;
  std::vector<UdpMessage> messages;
  for (auto& f : fragments) messages.push_back(decode_udp_message(f).value());
  EXPECT_FALSE(defrag.feed(messages[2]).has_value());
  EXPECT_FALSE(defrag.feed(messages[0]).has_value());
  // The duplicate must not count as the third fragment, or the packet would end without its
  // middle.
  EXPECT_FALSE(defrag.feed(messages[0]).has_value());
  auto whole = defrag.feed(messages[1]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->payload, payload);

  // A new packet ID in the middle discards the partial packet.
  EXPECT_FALSE(defrag.feed(messages[0]).has_value());
  auto other = decode_udp_message(fragment_udp(9, 78, address, payload, 1200)[1]).value();
  EXPECT_FALSE(defrag.feed(other).has_value());
  EXPECT_FALSE(defrag.feed(messages[1]).has_value());
  // Fragments 1 and 2 are now held. Had fragment 0 survived the switch to packet 78, this call
  // would have completed packet 77.
  EXPECT_FALSE(defrag.feed(messages[2]).has_value());

  // Fragment IDs run from 0 to count - 1, so 3 of 3 is out of range. Two of packet 77's three
  // fragments are waiting, so counting this one would complete the packet.
  UdpMessage bad = messages[0];
  bad.fragment_id = 3;
  bad.fragment_count = 3;
  EXPECT_FALSE(defrag.feed(bad).has_value());
}

}  // namespace
}  // namespace skarn::proxy::hysteria2
