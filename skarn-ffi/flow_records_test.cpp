/*
 * Checks the record decoders against bytes assembled by two small helpers, so that the expected
 * layout does not depend on the encoder. Tables of named cases cover accepted and refused records,
 * and SCOPED_TRACE puts the case name into a failure. Endpoints are also encoded and decoded again
 * to show that both directions agree.
 */
#include "skarn-ffi/flow_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarn::ffi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Validates nothing, so tests can pass bad versions, kinds and ports. The length field is taken
// from the address and always fits it; a size mismatch has to be made afterwards.
Bytes endpoint(std::uint8_t version, std::uint8_t transport, std::uint8_t kind, std::uint16_t port,
               std::uint32_t extra, const std::string& address) {
  Bytes b{version, transport, kind, std::uint8_t(port >> 8), std::uint8_t(port)};
  // Writes the highest byte first: an extra value of 7 becomes 00 00 00 07.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(extra >> shift));
  b.push_back(std::uint8_t(address.size() >> 8));
  b.push_back(std::uint8_t(address.size()));
  b.insert(b.end(), address.begin(), address.end());
  return b;
}

TEST(FlowEndpointRecord, AcceptsTheThreeKindsAndRefusesEveryBrokenRule) {
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after 7f.
  const std::string v4("\x7f\x00\x00\x01", 4);
  const std::string v6(16, '\0');
  struct Case {
    const char* name;
    Bytes record;
    const char* expected;  // null: refused
  };
  // Each refused row is meant to break one rule. The long domain has 63 + 63 + 63 + 62 letters and
  // 3 dots, 254 in all, with every label within its limit, so only the total length can refuse it.
  // The IPv6 row carries an extra value of 7, which the expected text does not show.
  const Case cases[] = {
      {"ipv4", endpoint(1, 1, 1, 50000, 0, v4), "127.0.0.1:50000"},
      {"ipv6", endpoint(1, 2, 2, 53, 7, v6), "[::]:53"},
      {"domain lowered, trailing dot gone", endpoint(1, 1, 3, 443, 0, "WWW.Example.ORG."), "www.example.org:443"},
      {"version 2", endpoint(2, 1, 1, 80, 0, v4), nullptr},
      {"transport 3", endpoint(1, 3, 1, 80, 0, v4), nullptr},
      {"port 0", endpoint(1, 1, 1, 0, 0, v4), nullptr},
      {"ipv4 with 16 bytes", endpoint(1, 1, 1, 80, 0, v6), nullptr},
      {"ipv4 with a value", endpoint(1, 1, 1, 80, 1, v4), nullptr},
      {"domain of 254 bytes", endpoint(1, 1, 3, 80, 0, std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                          std::string(63, 'c') + "." + std::string(62, 'd')),
       nullptr},
      {"label ending in a hyphen", endpoint(1, 1, 3, 80, 0, "bad-.example"), nullptr},
      {"non-ASCII domain", endpoint(1, 1, 3, 80, 0, "b\xC3\xBC.example"), nullptr},
      {"empty label", endpoint(1, 1, 3, 80, 0, "a..b"), nullptr},
      {"kind 4", endpoint(1, 1, 4, 80, 0, v4), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_flow_endpoint(c.record.data(), c.record.size());
    if (!c.expected) {
      EXPECT_FALSE(decoded);
      // A refused row has no decoded value, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->address.to_string(), c.expected);
  }
  Bytes v4_record = endpoint(1, 1, 1, 80, 0, v4);
  v4_record.push_back(0);  // one byte past the address
  EXPECT_FALSE(decode_flow_endpoint(v4_record.data(), v4_record.size()));
  // 10 bytes is one short of the fixed header, so the size alone refuses it.
  EXPECT_FALSE(decode_flow_endpoint(v4_record.data(), 10));

  // What the engine writes for a datagram's source reads back the same.
  for (const char* text : {"10.1.2.3:53", "[2001:db8::1]:443"}) {
    auto address = session::SocksAddr::from_str(text);
    ASSERT_TRUE(address.ok());
    auto blob = encode_flow_endpoint(address.value(), FlowTransport::Udp);
    ASSERT_TRUE(blob);
    auto back = decode_flow_endpoint(blob->data(), blob->size());
    ASSERT_TRUE(back);
    // A decoded endpoint starts out as Tcp, so Udp here proves that the transport byte was read.
    EXPECT_EQ(back->transport, FlowTransport::Udp);
    EXPECT_EQ(back->address.to_string(), text);
  }
}

// Each text is preceded by its length in two bytes, high byte first; an empty text still takes up
// those two bytes.
Bytes source_app(const std::string& signing, const std::string& path) {
  Bytes b{'Q', 'S', 'A', '1'};
  for (const auto* text : {&signing, &path}) {
    b.push_back(std::uint8_t(text->size() >> 8));
    b.push_back(std::uint8_t(text->size()));
    b.insert(b.end(), text->begin(), text->end());
  }
  return b;
}

TEST(SourceAppRecord, FieldsAreOptionalButNotBoth) {
  // The outer optional says that the record was well formed, the inner one that it named an
  // application. An empty record gives the first without the second.
  auto none = decode_source_app(nullptr, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto both = source_app("com.example.app", "/usr/bin/app");
  auto app = decode_source_app(both.data(), both.size());
  ASSERT_TRUE(app && *app);
  EXPECT_EQ((*app)->signing_identifier, "com.example.app");
  EXPECT_EQ((*app)->executable_path, "/usr/bin/app");

  auto path_only = source_app("", "/usr/bin/app");
  app = decode_source_app(path_only.data(), path_only.size());
  ASSERT_TRUE(app && *app);
  // An empty string must read as an absent field, not as a present but empty one.
  EXPECT_FALSE((*app)->signing_identifier);

  struct Refused {
    const char* name;
    Bytes record;
  };
  Bytes trailing = both;
  trailing.push_back(0);
  Bytes bad_magic = both;
  bad_magic[3] = '2';
  // 513 bytes is one over the limit for a text, and C2 85 is the valid UTF-8 form of the control
  // character U+0085.
  const Refused refused[] = {
      {"both empty", source_app("", "")},
      {"a control character", source_app("com.example\x01", "")},
      {"a C1 control character", source_app("com.\xC2\x85", "")},
      {"DEL", source_app("\x7f", "")},
      {"invalid UTF-8", source_app("\xff", "")},
      {"513 bytes", source_app(std::string(513, 'a'), "")},
      {"bytes after the path", trailing},
      {"wrong magic", bad_magic},
      {"shorter than the magic", Bytes{'Q', 'S', 'A'}},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(decode_source_app(r.record.data(), r.record.size()));
  }
  // With a nonzero size, a null pointer must be refused before the magic is compared.
  EXPECT_FALSE(decode_source_app(nullptr, 4));
}

}  // namespace
}  // namespace skarn::ffi
