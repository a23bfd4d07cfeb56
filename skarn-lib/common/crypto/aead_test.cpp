/*
 * Pins both ciphers to published vectors, then probes the rules around them. The AES-GCM tests
 * cover the cipher object and the one-shot functions, which take the key on each call; the
 * ChaCha20-Poly1305 test does the same job for its pair. Each round trip seals, opens and
 * compares, and the failure cases change one input at a time so the cause of a refusal is clear.
 */
#include "skarn-lib/common/crypto/aead.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::crypto {
namespace {

// Dereferences the decoded result without a check, so it is meant only for well-formed hex
// literals.
std::vector<uint8_t> hex(std::string_view text) { return *utils::decode_hex(text); }

// NIST SP 800-38D test case 4 (AES-128, 60-byte plaintext, 20-byte AAD)
// checks the cipher itself; our framing uses 16-byte AAD.
TEST(AeadTest, MatchesNistVector) {
  auto key = hex("feffe9928665731c6d6a8f9467308308");
  auto cipher = aes_gcm_cipher(key);
  ASSERT_TRUE(cipher.ok());
  auto nonce = hex("cafebabefacedbaddecaf888");
  auto pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = cipher->seal(nonce, pt, aad);
  ASSERT_TRUE(sealed.ok());
  // The last line of the expected text is the 16-byte tag; the two before it are the 60 bytes of
  // ciphertext.
  EXPECT_EQ(utils::encode_hex(*sealed),
            "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
            "ac84aa051ba30b396a0aac973d58e091"
            "5bc94fbc3221a5db94fae95ae7121a47");
  auto opened = cipher->open(nonce, *sealed, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);
}

TEST(AeadTest, SealIsSixteenLongerAndOpensWithoutAad) {
  std::vector<uint8_t> key(16, 7), nonce(12, 1), aad(16, 9);
  std::vector<uint8_t> pt = {'h', 'e', 'l', 'l', 'o'};

  auto with_aad = aead_encrypt(key, nonce, pt, aad);
  ASSERT_TRUE(with_aad.ok());
  EXPECT_EQ(with_aad->size(), pt.size() + 16);
  // Opening never binds associated data, so a tag made with some fails.
  EXPECT_FALSE(aead_decrypt(key, nonce, *with_aad).ok());

  auto without = aead_encrypt(key, nonce, pt, {});
  ASSERT_TRUE(without.ok());
  auto opened = aead_decrypt(key, nonce, *without);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);

  // A flipped ciphertext bit fails the tag check.
  auto tampered = *without;
  tampered[0] ^= 1;
  EXPECT_FALSE(aead_decrypt(key, nonce, tampered).ok());
}

TEST(AeadTest, EmptyPlaintextAndShortInput) {
  std::vector<uint8_t> key(16, 3), nonce(12, 4);
  auto sealed = aead_encrypt(key, nonce, {}, {});
  ASSERT_TRUE(sealed.ok());
  // With nothing to encrypt, the output is the tag alone.
  ASSERT_EQ(sealed->size(), 16u);
  auto opened = aead_decrypt(key, nonce, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());

  // One byte short of a tag, the longest input that must be refused on length alone.
  std::vector<uint8_t> fifteen(15, 0);
  EXPECT_FALSE(aead_decrypt(key, nonce, fifteen).ok());
}

TEST(AeadTest, KeyMustBeSixteenBytes) {
  std::vector<uint8_t> nonce(12, 0);
  // 32 bytes would be a valid AES-256 key, but these functions accept AES-128 only, so it is
  // refused like the others.
  for (size_t size : {0u, 15u, 17u, 32u}) {
    std::vector<uint8_t> key(size, 1);
    auto sealed = aead_encrypt(key, nonce, {}, {});
    ASSERT_FALSE(sealed.ok()) << size;
    EXPECT_EQ(sealed.error().display(), "crypto error: invalid key length");
    // The sealed input is a full tag long, so its length is not the reason for the failure.
    EXPECT_FALSE(aead_decrypt(key, nonce, std::vector<uint8_t>(16, 0)).ok());
  }
}

// RFC 8439 section 2.8.2: the sunscreen vector; a flipped bit or other
// associated data fails to open.
TEST(ChaCha20Poly1305Test, MatchesRfcVectorAndRejectsTampering) {
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  std::vector<uint8_t> pt(text.begin(), text.end());
  auto sealed = chacha20_poly1305_seal(key, nonce, pt, aad);
  ASSERT_TRUE(sealed.ok());
  const std::string out = utils::encode_hex(*sealed);
  // Only the first 16 ciphertext bytes and the tag are compared with the vector; the round trip
  // below covers the middle.
  EXPECT_EQ(out.substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(out.substr(out.size() - 32), "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = chacha20_poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);
  auto flipped = *sealed;
  // Byte 5 lies in the ciphertext, so the tag itself is untouched.
  flipped[5] ^= 0x01;
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, flipped, aad).ok());
  EXPECT_FALSE(chacha20_poly1305_open(key, nonce, *sealed, {}).ok());
}

}  // namespace
}  // namespace skarn::crypto
