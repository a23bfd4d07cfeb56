/*
 * Checks that archives come back equal, keep their text hidden and refuse wrong passwords or
 * altered bytes. A shared sample library is sealed, searched for its own plain text, opened and
 * compared. Two tests work on the byte layout directly: one assembles an archive by hand, the
 * other overwrites a cost in the header, so both depend on the field order and sizes that the
 * codec uses.
 */
#include "kit/codecs/portable_archive.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

// The smallest Argon2id costs keep the tests fast; one test uses the
// defaults.
constexpr PasswordKdfParameters kCheap{1, 8192};

// The name and the password in the YAML are markers that a later test searches for in the sealed
// bytes, so change them in both places. The removal and the dates make the comparison cover more
// than the profile list.
ProfileCatalog library() {
  ProfileCatalog c;
  c.profiles.push_back({"A", ActiveProfile{"Work", "proxies:\n  - password: p4ss-XYZ\n", date_from_unix_ms(5),
                                           std::nullopt, std::string("[]"), std::nullopt, date_from_unix_ms(9)}});
  c.activeID = "A";
  c.removals.push_back({"B", date_from_unix_ms(7)});
  return c;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PortableArchive, UserRulesTravelBesideTheLibrary) {
  CloudSyncUserRulesSnapshot rules;
  rules.customRules.push_back(*CustomRule::parse("DOMAIN-SUFFIX,example.com,DIRECT", "r1"));
  rules.bypassPolicy = BypassPolicy::empty().adding(*BypassRule::parse("10.0.0.0/8", "b1")).value();
  rules.changedAt = date_from_unix_ms(11);
  const PortableProfileArchiveCodec::Contents contents{library(), rules};
  auto sealed = PortableProfileArchiveCodec::seal(contents, "correct horse", kCheap);
  ASSERT_TRUE(sealed.ok());
  // The rules must be encrypted together with the library, not stored beside it in the clear.
  EXPECT_EQ(text_of(*sealed).find("example.com"), std::string::npos);
  EXPECT_EQ(*PortableProfileArchiveCodec::openContents(*sealed, "correct horse"), contents);
  // A reader of the library alone (as earlier versions are) opens it too.
  EXPECT_EQ(*PortableProfileArchiveCodec::open(*sealed, "correct horse"), library());
  // An archive without rules has none.
  auto plain = PortableProfileArchiveCodec::seal(library(), "correct horse", kCheap);
  EXPECT_EQ(PortableProfileArchiveCodec::openContents(*plain, "correct horse")->userRules, std::nullopt);
}

TEST(PortableArchive, OpensOnlyWithItsPassword) {
  auto sealed = PortableProfileArchiveCodec::seal(library(), "correct horse", kCheap);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(text_of(*sealed).find("p4ss-XYZ"), std::string::npos);
  EXPECT_EQ(text_of(*sealed).find("Work"), std::string::npos);
  EXPECT_EQ(*PortableProfileArchiveCodec::open(*sealed, "correct horse"), library());
  EXPECT_EQ(PortableProfileArchiveCodec::open(*sealed, "correct horsf").error().code, "wrongPassword");
  // Opening has no minimum length, so an empty password is simply a wrong one, not a weak one.
  EXPECT_EQ(PortableProfileArchiveCodec::open(*sealed, "").error().code, "wrongPassword");

  // Any changed byte, header included, makes it unreadable.
  for (std::size_t i : {std::size_t{5}, std::size_t{30}, sealed->size() - 1}) {
    auto tampered = *sealed;
    // Byte 5 is the first of the salt, byte 30 lies in the memory cost (29 to 36), and the last
    // byte belongs to the sealed body. Each attempt flips one bit in a fresh copy.
    tampered[i] ^= 1;
    EXPECT_FALSE(PortableProfileArchiveCodec::open(tampered, "correct horse").ok()) << i;
  }
  // The text has 25 bytes, fewer than the 37 of a header, so it is refused before any key is
  // derived.
  EXPECT_EQ(PortableProfileArchiveCodec::open(to_bytes("not an archive at all, no"), "x").error().code, "malformed");
  EXPECT_EQ(PortableProfileArchiveCodec::seal(library(), "short", kCheap).error().code, "weakPassword");
}

TEST(PortableArchive, DefaultCostsRoundTrip) {
  // Opening is never told the costs; it finds the ones used here in the header.
  auto sealed = PortableProfileArchiveCodec::seal(library(), "p4ss-XYZ-long");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*PortableProfileArchiveCodec::open(*sealed, "p4ss-XYZ-long"), library());
}

// An archive as earlier versions sealed it (also the sync folder's file):
// its profiles carry no modification date and it has no removals.
TEST(PortableArchive, OpensAnArchiveWrittenBeforeModificationDates) {
  // The sealed JSON has importedAt but no modifiedAt and no removals list.
  const std::string body =
      R"({"activeID":"A","profiles":[{"id":"A","profile":{"importedAt":5,"name":"Work","yaml":"proxies: []\n"}}]})";
  const Bytes salt = random_bytes(16);
  ByteWriter header;
  header.raw(std::string_view("CVPA"));
  header.u8(1);
  header.raw(salt);
  header.u64(kCheap.operations);
  header.u64(kCheap.memory_bytes);
  auto key = derive_password_key("correct horse", salt, kCheap);
  ASSERT_TRUE(key.ok());
  // Must equal the codec's own context, and must be built before the sealed body joins the header.
  const std::string context = "corvane profile archive v1 " + text_of(header.bytes());
  auto sealed = seal(*key, to_bytes(body), context);
  ASSERT_TRUE(sealed.ok());
  header.raw(*sealed);

  auto opened = PortableProfileArchiveCodec::open(header.bytes(), "correct horse");
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  ASSERT_EQ(opened->profiles.size(), 1u);
  EXPECT_EQ(opened->profiles[0].profile.name, "Work");
  // The missing modification date is filled from importedAt, hence 5.
  EXPECT_EQ(opened->profiles[0].profile.modifiedAt, date_from_unix_ms(5));
  EXPECT_TRUE(opened->removals.empty());
  EXPECT_EQ(opened->activeID, "A");
}

TEST(PortableArchive, RefusesCostsThatWouldExhaustTheMachine) {
  auto sealed = *PortableProfileArchiveCodec::seal(library(), "correct horse", kCheap);
  // Memory cost field: 1 TiB.
  ByteWriter huge;
  huge.u64(1ull << 40);
  // 4 + 1 + 16 + 8 = 29, where the memory cost starts. The writer produces the same eight-byte
  // form as the header, so the field is replaced exactly and the operations cost before it stays
  // as it was.
  std::copy(huge.bytes().begin(), huge.bytes().end(), sealed.begin() + 4 + 1 + 16 + 8);
  EXPECT_FALSE(PortableProfileArchiveCodec::open(sealed, "correct horse").ok());
}

}  // namespace
}  // namespace kit
