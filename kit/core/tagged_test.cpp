/*
 * Checks the tagged format by writing records and reading them back, and by feeding the reader and
 * the UTF-8 check input they must refuse.
 */
#include "kit/core/tagged.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(Tagged, RoundTripsFieldsAndSkipsUnknownTags) {
  TaggedWriter w("TEST", 2);
  w.u8(1, 7).u16(2, 0x1234).u32(3, 0xdeadbeef).u64(4, 1ull << 40).text(5, "héllo").text(6, "a").text(6, "b");
  // No getter asks for tag 99: it stands for a field from a newer writer, which open must step
  // over by its length.
  w.bytes(99, to_bytes("future"));
  auto bytes = w.take();
  // Big-endian, tag-length-value after the magic and version.
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(bytes[5], 1);
  // Offsets 6 to 9 hold the length 1 and offset 10 the value 7, after the tag at offset 5.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 6, bytes.begin() + 11)),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 7}));
  auto r = TaggedReader::open(bytes, "TEST", 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->u8(1), 7);
  EXPECT_EQ(*r->u16(2), 0x1234);
  EXPECT_EQ(*r->u32(3), 0xdeadbeefu);
  EXPECT_EQ(*r->u64(4), 1ull << 40);
  EXPECT_EQ(*r->text(5), "héllo");
  EXPECT_EQ(*r->texts(6), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->u32(1).error().code, "malformed");  // wrong width
  EXPECT_EQ(r->text(6).error().code, "malformed");  // repeated
  EXPECT_EQ(r->text(7).error().code, "malformed");  // missing
}

TEST(Tagged, RefusesBrokenInput) {
  auto good = TaggedWriter("TEST", 1).text(1, "abc").take();
  EXPECT_FALSE(TaggedReader::open(good, "OTHR", 1).ok());
  EXPECT_FALSE(TaggedReader::open(good, "TEST", 0).ok());
  // The record has 13 bytes: magic 4, version 1, tag 1, length 4, text 3. Cuts 0 to 4 break the
  // header, 6 to 9 the field header and 10 to 12 the body.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    if (cut == 5) continue;  // magic and version alone: a record without fields
    EXPECT_FALSE(TaggedReader::open(ByteView(good).first(cut), "TEST", 1).ok()) << cut;
  }
  // bytes() writes its input unchecked, so it can plant invalid text. The record still opens, and
  // only text() refuses the field.
  auto bad_text = TaggedWriter("TEST", 1).bytes(1, Bytes{0xff, 0xfe}).take();
  EXPECT_EQ(TaggedReader::open(bad_text, "TEST", 1)->text(1).error().code, "malformed");
}

TEST(Utf8, AcceptsValidAndRefusesBrokenSequences) {
  EXPECT_TRUE(is_valid_utf8("plain → ünï 😀"));
  // In order: an overlong zero, the surrogate D800, a three-byte sequence cut short, a byte that
  // cannot lead, and 0x110000, one past the last code point.
  for (std::string bad : {std::string("\xc0\x80"), std::string("\xed\xa0\x80"), std::string("\xe2\x82"),
                          std::string("\xff"), std::string("\xf4\x90\x80\x80")})
    EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace kit
