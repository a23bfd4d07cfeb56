/*
 * Checks DNS messages and names from two sides: values built in memory must survive encoding and
 * decoding, while hand-written hex pins exact bytes and the errors for broken input. Small helpers
 * turn literals into names and bytes, and one builds a response that uses the question, all three
 * record sections and EDNS. The tests share no state, so their order does not matter. Offsets
 * count from the start of the message, so the first question name sits at 12, right after the
 * header.
 */
#include "skarn-lib/common/dns/message.h"

#include <gtest/gtest.h>

#include <string>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::dns::wire {
namespace {

using boost::asio::ip::make_address;
using namespace std::string_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

Name name(std::string_view text) { return Name::from_text(text).value(); }

std::vector<uint8_t> hex(std::string text) {
  std::erase(text, ' ');
  return utils::decode_hex(text).value();
}

// Fills the sections so that one round trip covers compressed names, typed data, raw data and EDNS
// together.
Message sample_response() {
  Message q = Message::query(name("www.Example.com"), RecordType::A);
  q.header.id = 0x1234;
  Message m = Message::response_to(q);
  m.header.recursion_available = true;
  m.answers.push_back(Record::cname(name("www.example.com"), 60, name("edge.example.com")));
  m.answers.push_back(Record::a(name("edge.example.com"), 30, make_address_v4("192.0.2.1")));
  m.answers.push_back(Record::aaaa(name("edge.example.com"), 30, make_address_v6("2001:db8::1")));
  m.authorities.push_back(Record{name("example.com"), RecordType::SOA, kClassIn, 300,
                                 rdata::Soa{name("ns.example.com"), name("admin.example.com"), 1, 2, 3, 4, 5}});
  m.additionals.push_back(Record{name("example.com"), RecordType::TXT, kClassIn, 5, rdata::Txt{{"a b", ""}}});
  // Type 99 has no enumerator in RecordType, so its data takes the raw form and must return byte
  // for byte.
  m.additionals.push_back(Record{name("example.com"), static_cast<RecordType>(99), kClassIn, 5,
                                 rdata::Raw{{1, 2, 3}}});
  m.edns = Edns{};
  m.edns->udp_payload = 1232;
  m.edns->dnssec_ok = true;
  m.edns->options.push_back(ClientSubnet::for_network(make_address("198.51.100.77"), 24).encode());
  // 0x23 splits into 3 for the header's four bits and 2 for the eight in the OPT record, so it
  // comes back whole only if both are joined as 2 * 16 + 3.
  m.rcode = 0x23;  // ext-rcode bits travel in the OPT record
  return m;
}

TEST(DnsMessage, RoundTripWithCompression) {
  Message m = sample_response();
  auto bytes = encode_message(m).value();
  auto back = decode_message(bytes).value();
  // Name equality ignores ASCII case, so this comparison alone would accept a changed spelling;
  // the query_name check below compares the text itself.
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.answer_addresses(),
            (std::vector{make_address("192.0.2.1"), make_address("2001:db8::1")}));
  EXPECT_EQ(back.query_name(), "www.Example.com");
  EXPECT_EQ(back.edns->client_subnet()->address, make_address("198.51.100.0"));
  EXPECT_EQ(back.rcode, 0x23);

  // Every repeated suffix is a pointer: "example.com" is written once, in
  // the question, and the later names point into it.
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("\x07" "example"), text.rfind("\x07" "example"));
  EXPECT_LT(bytes.size(), 200u);
}

// Pointers go to the first place a suffix was written, case ignored, and a
// suffix that itself ends in a pointer is found too.
TEST(DnsMessage, CompressionPointsAtTheFirstSpelling) {
  // The question name starts at 12 with "www", "Example" follows at 16 and "com" at 24, and the
  // question ends at 32. The first answer takes 16 bytes from 33 and the second 18 from 49, which
  // puts the third at 67.
  Message m = Message::query(name("www.Example.com"), RecordType::A);
  m.header.id = 1;
  m.answers.push_back(Record::a(name("example.COM"), 60, make_address("1.2.3.4").to_v4()));
  m.answers.push_back(Record::a(name("a.WWW.example.com"), 60, make_address("1.2.3.5").to_v4()));
  m.answers.push_back(Record::a(name("b.c.example.com"), 60, make_address("1.2.3.6").to_v4()));
  // c.example.com was first written in the answer before, as the label c at 69 and a pointer to
  // 16. That suffix must be remembered too, which gives c0 45, since 0x45 is 69.
  m.answers.push_back(Record::a(name("x.c.example.com"), 60, make_address("1.2.3.7").to_v4()));
  auto bytes = encode_message(m).value();
  std::string text(bytes.begin(), bytes.end());
  // The s suffix keeps the zero bytes, at which a plain literal would end. Below, literals are
  // split after \x07 and \x03 because a hex escape would take a following E or c as another digit.
  const std::string rest = "\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04"s;  // A IN, TTL 60, 4 bytes
  const std::string expected =
      "\x00\x01\x01\x00\x00\x01\x00\x04\x00\x00\x00\x00"s  // header, RD
      "\x03www\x07" "Example\x03" "com\x00\x00\x01\x00\x01"s  // question at 12
      "\xc0\x10"s + rest + "\x01\x02\x03\x04"s +                     // example.COM -> 16
      "\x01\x61\xc0\x0c"s + rest + "\x01\x02\x03\x05"s +             // a + www.example.com -> 12
      "\x01\x62\x01\x63\xc0\x10"s + rest + "\x01\x02\x03\x06"s +     // b at 67, c at 69
      "\x01\x78\xc0\x45"s + rest + "\x01\x02\x03\x07"s;              // x + c.example.com -> 69
  EXPECT_EQ(text, expected);
  EXPECT_EQ(decode_message(bytes).value(), m);
}

TEST(DnsMessage, NamesCompareWithoutCaseAndEscapeText) {
  EXPECT_EQ(name("WWW.example.COM."), name("www.example.com"));
  EXPECT_EQ(name(".").to_text(), ".");
  EXPECT_EQ(Name::from_labels({"a.b", std::string("\x01", 1)}).value().to_text(), "a\\.b.\\001.");
  EXPECT_FALSE(Name::from_text("a..b").ok());
  EXPECT_FALSE(Name::from_text(std::string(64, 'a')).ok());
  EXPECT_TRUE(Name::from_text(std::string(63, 'a')).ok());
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a') + ".";
  EXPECT_FALSE(Name::from_text(long_name).ok());  // 257 wire bytes
}

// The text written into a kept buffer is the returned text, whatever the
// buffer held before: plain labels, escaped ones, a label that is only a
// dot, the root.
TEST(DnsMessage, NameTextIntoABufferIsTheReturnedText) {
  const Name names[] = {
      name("host1.bench.test"),
      Name::from_labels({"a.b", std::string("\x01", 1), "c\\d"}).value(),
      Name::from_labels({"x", "."}).value(),
      name("."),
  };
  const std::string expected[] = {"host1.bench.test", "a\\.b.\\001.c\\\\d", "x.\\", ""};
  std::string buffer(300, 'z');
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(names[i].to_text_no_dot(), expected[i]) << i;
    names[i].to_text_no_dot(buffer);
    EXPECT_EQ(buffer, expected[i]) << i;
  }
}

// Short names live in place, long ones on the heap: both must copy, move,
// compare and travel the same way.
TEST(DnsMessage, NamesShortAndLongCopyMoveAndRoundTrip) {
  // Three labels of 60 and Example.COM make 194 characters and 195 stored bytes, well past the 54
  // that fit in place, so this name uses the heap.
  std::string long_text;
  for (int i = 0; i < 3; ++i) long_text += std::string(60, char('a' + i)) + ".";
  long_text += "Example.COM";
  for (const std::string text : {"www.example.com", long_text.c_str()}) {
    Name original = name(text);
    Name copy = original;
    Name moved = std::move(copy);
    EXPECT_EQ(moved, original) << text;
    copy = moved;  // assigned after being moved from
    EXPECT_EQ(copy.to_text_no_dot(), text);
    Name other = name("x.y");
    other = std::move(moved);
    EXPECT_EQ(other, original) << text;
    Message q = Message::query(other, RecordType::A);
    auto decoded = decode_message(encode_message(q).value());
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(decoded->questions.at(0).name.to_text_no_dot(), text);
    EXPECT_EQ(decoded->questions.at(0).name.wire_length(), text.size() + 2);
  }
  EXPECT_NE(name(long_text), name("b." + long_text));
  EXPECT_EQ(Name::from_wire("\x01" "a" "\x02" "bc").value().to_text(), "a.bc.");
  struct Refused { std::string wire; const char* error; };
  // The explicit size 3 keeps the closing zero byte, 0x40 claims 64 bytes, 5 claims more than the
  // two left, and 255 bytes plus the root byte come to 256.
  const Refused refused[] = {
      {std::string("\x01" "a" "\x00", 3), "empty label"},
      {std::string("\x40") + std::string(64, 'a'), "label longer than 63"},
      {"\x05" "ab", "truncated label"},
      {std::string(255, '\x01'), "longer than 255"},
  };
  for (const auto& r : refused) {
    auto built = Name::from_wire(r.wire);
    ASSERT_FALSE(built.ok()) << r.error;
    EXPECT_NE(built.error().text().find(r.error), std::string::npos) << built.error().text();
  }
}

TEST(DnsMessage, ClientSubnetOption) {
  auto v4 = ClientSubnet::for_network(make_address("192.168.1.77"), 24);
  EXPECT_EQ(v4.encode().data, hex("0001 18 00 c0a801"));
  EXPECT_EQ(ClientSubnet::for_network(make_address("10.1.2.3"), 0).encode().data, hex("0001 00 00"));
  // 36 bits need five bytes, and only the top four bits of the fifth count, so ab is cut to a0.
  auto v6 = ClientSubnet::for_network(make_address("2001:db8:abcd::1"), 36);
  EXPECT_EQ(v6.encode().data, hex("0002 24 00 20010db8a0"));
  EXPECT_EQ(ClientSubnet::decode(v6.encode().data).value(), v6);

  struct Bad { const char* what; std::string hex; };
  // 0x21 is 33, one over the 32 bits of an IPv4 address; the five bytes after it match that
  // prefix, so the length is not what fails. A /8 takes one address byte and a /24 three, hence
  // the last two cases.
  for (const auto& c : {Bad{"short", "0001 18"}, Bad{"family", "0003 08 00 0a"},
                        Bad{"prefix", "0001 21 00 0a000000 00"}, Bad{"scope", "0001 08 21 0a"},
                        Bad{"too many bytes", "0001 08 00 0a00"}, Bad{"too few bytes", "0001 18 00 0a00"}}) {
    EXPECT_FALSE(ClientSubnet::decode(hex(c.hex)).ok()) << c.what;
  }
}

TEST(DnsMessage, PaddingFillsTheBlock) {
  Message m = Message::query(name("example.org"), RecordType::AAAA);
  ASSERT_TRUE(pad_message(m, 128).ok());
  EXPECT_EQ(encode_message(m).value().size(), 128u);
  // The new name takes 32 wire bytes instead of 13, so keeping the old padding would give 147
  // bytes; the padding has to be measured again without it.
  m.questions[0].name = name("a.much.longer.name.example.org");
  ASSERT_TRUE(pad_message(m, 128).ok());  // the old padding is replaced
  EXPECT_EQ(encode_message(m).value().size(), 128u);
  EXPECT_EQ(std::count_if(m.edns->options.begin(), m.edns->options.end(),
                          [](const EdnsOption& o) { return o.code == kOptionPadding; }),
            1);
}

// Hand-made hostile messages. Header: id 0001, flags 0100, then the four counts.
TEST(DnsMessage, RefusesMalformedMessages) {
  // q1 announces one question, an1 one question and one answer, and ar1 and ar2 one and two
  // additional records with no question.
  const std::string q1 = "0001 0100 0001 0000 0000 0000 ";
  const std::string an1 = "0001 8180 0001 0001 0000 0000 ";
  const std::string question = "01 61 00 0001 0001 ";  // "a." IN A at offset 12
  const std::string ar1 = "0001 8180 0000 0000 0000 0001 ";
  const std::string ar2 = "0001 8180 0000 0000 0000 0002 ";
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += "3f" + utils::encode_hex(std::string(63, 'x'));
  struct Case { const char* what; std::string hex; const char* error; };
  // In the loop through labels the pointer at 14 aims at 12, which lies before the pointer but is
  // where its own name began, so a target must come before the labels being read. In the answer
  // cases c00c repeats the question's name. The CNAME declares 2 bytes while its name takes 3, and
  // the TXT string claims 5 bytes with 1 left.
  const Case cases[] = {
      {"short header", "0001 0100 0001", "truncated header"},
      {"question count beyond the data", q1, "truncated name"},
      {"pointer to itself", q1 + "c00c 0001 0001", "does not point backwards"},
      {"two pointers in a loop", q1 + "c00e c00c 0001 0001", "does not point backwards"},
      {"loop through labels", q1 + "0161 c00c 0001 0001", "does not point backwards"},
      {"forward pointer", q1 + "c010 0001 0001 0161 00", "does not point backwards"},
      {"pointer cut short", q1 + "c0", "truncated compression pointer"},
      {"label past the end", q1 + "0561 62", "truncated label"},
      {"name over 255 bytes", q1 + long_name + "00 0001 0001", "longer than 255"},
      {"extended label type", q1 + "4161 00 0001 0001", "unsupported label type"},
      {"question without type", q1 + "0161 00 00", "truncated question"},
      {"huge answer count", "0001 8180 0000 ffff 0000 0000", "truncated name"},
      {"A of 5 bytes", an1 + question + "c00c 0001 0001 0000003c 0005 0102030405", "not 4 bytes"},
      {"AAAA of 4 bytes", an1 + question + "c00c 001c 0001 0000003c 0004 01020304", "truncated AAAA"},
      {"data past the message", an1 + question + "c00c 0001 0001 0000003c 0010 01020304", "runs past the message"},
      {"CNAME name past its data", an1 + question + "c00c 0005 0001 0000003c 0002 0162 00",
       "does not match its name"},
      {"TXT string past its data", an1 + question + "c00c 0010 0001 0000003c 0002 0561", "runs past its record"},
      {"two OPT records", ar2 + "00 0029 1000 00000000 0000 00 0029 1000 00000000 0000", "more than one OPT"},
      {"OPT with an owner", ar1 + "0161 00 0029 1000 00000000 0000", "non-root owner"},
      {"EDNS option past its record", ar1 + "00 0029 1000 00000000 0006 0008 0008 0001", "runs past its record"},
      {"EDNS option header cut", ar1 + "00 0029 1000 00000000 0002 0008", "truncated EDNS option"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_message(hex(c.hex));
    ASSERT_FALSE(decoded.ok()) << c.what;
    EXPECT_NE(decoded.error().text().find(c.error), std::string::npos) << c.what << ": " << decoded.error().text();
    EXPECT_EQ(decoded.error().text().rfind("malformed DNS message: ", 0), 0u) << c.what;
  }
  // A pointer to an earlier name that ends in its own pointer is fine.
  auto ok = decode_message(hex(an1 + "0377777701 61 00 0001 0001 " + "0162 c010 0005 0001 0000003c 0002 c00c"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // www is at 12 and a at 16, so the owner at 23 is b plus a pointer to 16, and the CNAME data at
  // 37 is just a pointer to 12.
  EXPECT_EQ(ok->answers[0].name.to_text(), "b.a.");
  EXPECT_EQ(std::get<rdata::Target>(ok->answers[0].data).name.to_text(), "www.a.");
}

}  // namespace
}  // namespace skarn::dns::wire
