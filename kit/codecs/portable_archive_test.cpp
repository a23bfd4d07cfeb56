#include "kit/codecs/portable_archive.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

// The smallest Argon2id costs keep the tests fast; one test uses the
// defaults.
constexpr PasswordKdfParameters kCheap{1, 8192};

ProfileCatalog library() {
  ProfileCatalog c;
  c.profiles.push_back({"A", ActiveProfile{"Work", "proxies:\n  - password: p4ss-XYZ\n", date_from_unix_ms(5),
                                           std::nullopt, std::string("[]"), std::nullopt}});
  c.activeID = "A";
  return c;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(PortableArchive, OpensOnlyWithItsPassword) {
  auto sealed = PortableProfileArchiveCodec::seal(library(), "correct horse", kCheap);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(text_of(*sealed).find("p4ss-XYZ"), std::string::npos);
  EXPECT_EQ(text_of(*sealed).find("Work"), std::string::npos);
  EXPECT_EQ(*PortableProfileArchiveCodec::open(*sealed, "correct horse"), library());
  EXPECT_EQ(PortableProfileArchiveCodec::open(*sealed, "correct horsf").error().code, "wrongPassword");
  EXPECT_EQ(PortableProfileArchiveCodec::open(*sealed, "").error().code, "wrongPassword");

  // Any changed byte, header included, makes it unreadable.
  for (std::size_t i : {std::size_t{5}, std::size_t{30}, sealed->size() - 1}) {
    auto tampered = *sealed;
    tampered[i] ^= 1;
    EXPECT_FALSE(PortableProfileArchiveCodec::open(tampered, "correct horse").ok()) << i;
  }
  EXPECT_EQ(PortableProfileArchiveCodec::open(to_bytes("not an archive at all, no"), "x").error().code, "malformed");
  EXPECT_EQ(PortableProfileArchiveCodec::seal(library(), "short", kCheap).error().code, "weakPassword");
}

TEST(PortableArchive, DefaultCostsRoundTrip) {
  auto sealed = PortableProfileArchiveCodec::seal(library(), "p4ss-XYZ-long");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*PortableProfileArchiveCodec::open(*sealed, "p4ss-XYZ-long"), library());
}

TEST(PortableArchive, RefusesCostsThatWouldExhaustTheMachine) {
  auto sealed = *PortableProfileArchiveCodec::seal(library(), "correct horse", kCheap);
  // Memory cost field: 1 TiB.
  ByteWriter huge;
  huge.u64(1ull << 40);
  std::copy(huge.bytes().begin(), huge.bytes().end(), sealed.begin() + 4 + 1 + 16 + 8);
  EXPECT_FALSE(PortableProfileArchiveCodec::open(sealed, "correct horse").ok());
}

}  // namespace
}  // namespace kit
