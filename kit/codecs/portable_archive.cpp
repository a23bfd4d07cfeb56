/*
 * Seals a profile library under a password and opens it again. Sealing writes a plain header,
 * derives the key from the salt and costs in it, and binds the encrypted JSON to that header
 * through the context string. Opening reads the salt and costs back from the header, so the caller
 * supplies nothing but the password, and must rebuild the identical context before decryption can
 * succeed.
 */
#include "kit/codecs/portable_archive.h"

#include <nlohmann/json.hpp>

#include "kit/core/tagged.h"
#include "kit/stores/value_json.h"

namespace kit {
namespace {

constexpr std::string_view kArchiveMagic = "CVPA";
constexpr std::uint8_t kArchiveVersion = 1;
constexpr std::size_t kSaltSize = 16;
// 4 + 1 + 16 + 8 + 8 = 37 bytes: the salt starts at 5, the operations cost at 21, the memory cost
// at 29 and the sealed body at 37.
constexpr std::size_t kHeaderSize = 4 + 1 + kSaltSize + 8 + 8;

// Sealing and opening must produce the same string byte for byte, so a change to the prefix makes
// existing archives impossible to open.
std::string context_of(ByteView header) {
  return "corvane profile archive v1 " + std::string(header.begin(), header.end());
}

}  // namespace

Result<Bytes> PortableProfileArchiveCodec::seal(const ProfileCatalog& catalog, std::string_view password,
                                                PasswordKdfParameters parameters) {
  return seal(Contents{catalog, std::nullopt}, password, parameters);
}

Result<Bytes> PortableProfileArchiveCodec::seal(const Contents& contents, std::string_view password,
                                                PasswordKdfParameters parameters) {
  if (password.size() < kMinimumPasswordLength) {
    return make_error("weakPassword", "The archive password must have at least 8 characters.");
  }
  auto salt = random_bytes(kSaltSize);
  KIT_TRY(auto key, derive_password_key(password, salt, parameters));
  ByteWriter header;
  header.raw(kArchiveMagic);
  header.u8(kArchiveVersion);
  header.raw(salt);
  header.u64(parameters.operations);
  header.u64(parameters.memory_bytes);

  auto body = to_json(contents.catalog);
  if (contents.userRules) body["userRules"] = to_json(*contents.userRules);
  auto plain = to_bytes(body.dump());
  // The context is taken while header holds just its 37 bytes, before the sealed body is appended.
  // The kit:: prefix is needed because a plain seal would find this class's own overloads.
  auto sealed = kit::seal(key, plain, context_of(header.bytes()));
  // Both are wiped before the result is checked, so that a failed sealing clears them too.
  wipe(key);
  wipe(plain);
  if (!sealed.ok()) return std::move(sealed).error();
  header.raw(*sealed);
  return header.take();
}

Result<ProfileCatalog> PortableProfileArchiveCodec::open(ByteView archive, std::string_view password) {
  KIT_TRY(auto contents, openContents(archive, password));
  return std::move(contents.catalog);
}

Result<PortableProfileArchiveCodec::Contents> PortableProfileArchiveCodec::openContents(ByteView archive,
                                                                                      std::string_view password) {
  // The length test has to come first: it keeps the indexing here and the two unchecked u64 reads
  // below within the archive.
  if (archive.size() < kHeaderSize || to_string(archive.first(4)) != kArchiveMagic || archive[4] != kArchiveVersion) {
    return malformed("the file is not a profile archive");
  }
  ByteReader in(archive.subspan(5 + kSaltSize));
  // Braces evaluate from left to right, which matches the order in the file: operations, then
  // memory.
  PasswordKdfParameters parameters{*in.u64(), *in.u64()};
  auto header = archive.first(kHeaderSize);
  KIT_TRY(auto key, derive_password_key(password, archive.subspan(5, kSaltSize), parameters));
  auto plain = open_sealed(key, archive.subspan(kHeaderSize), context_of(header));
  wipe(key);
  if (!plain.ok()) return make_error("wrongPassword", "The password does not open this archive.");
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test below
  // refuses.
  auto body = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  wipe(*plain);
  if (!body.is_object()) return malformed("the archive's library");
  Contents contents;
  try {
    contents.catalog = profile_catalog_from_json(body);
  } catch (const nlohmann::json::exception&) {
    return malformed("the archive's library");
  }
  // Without this key userRules stays nullopt; if it is there but unreadable, the whole archive is
  // refused.
  if (body.contains("userRules")) {
    try {
      contents.userRules = cloud_sync_user_rules_from_json(body.at("userRules"));
    } catch (const nlohmann::json::exception&) {
      return malformed("the archive's rules");
    }
  }
  return contents;
}

}  // namespace kit
